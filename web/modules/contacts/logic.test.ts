import { describe, expect, test } from 'vitest';
import {
  cleanAddress, contactCountText, deleteMessage, displayName, duplicateIds, duplicateOf, initials, isNewCompany,
  matchesFilter, pickerOpen, sortContacts, suggest, websiteHref, websiteText, type Contact,
} from './logic';

let seq = 0;
function c(p: Partial<Contact>): Contact {
  seq += 1;
  return {
    id: p.id ?? `c${seq}`, workspace_id: 'w', first_name: null, last_name: null, email: null, phone: null, mobile: null,
    position: null, address: {}, notes: null, company_id: null, custom: {}, source: null,
    created_at: p.created_at ?? `2025-01-${String(seq % 28 + 1).padStart(2, '0')}T00:00:00+00:00`, ...p,
  };
}

describe('names', () => {
  test.each([
    [{ first_name: 'Anna', last_name: 'Muster' }, 'Anna Muster', 'AM'],
    [{ first_name: ' ', last_name: 'Muster', email: 'x@y.de' }, 'Muster', 'M'],
    [{ email: 'info@firma.de' }, 'info@firma.de', 'I'],
    [{}, 'Ohne Namen', 'ON'],
    [{ first_name: 'Ölaf Jan', last_name: 'Berg' }, 'Ölaf Jan Berg', 'ÖJ'],
  ])('%j → %s', (p, name, ini) => {
    expect(displayName(c(p))).toBe(name);
    expect(initials(displayName(c(p)))).toBe(ini);
  });
});

describe('sorting', () => {
  const list = [
    c({ id: 'none', created_at: '2025-03-01T00:00:00+00:00' }),
    c({ id: 'zoe', first_name: 'Zoe', last_name: 'Adler', companies: { name: 'Zeta' }, created_at: '2025-01-01T00:00:00+00:00' }),
    c({ id: 'oe', last_name: 'Öztürk', companies: { name: 'Äpfel AG' }, created_at: '2025-02-01T00:00:00+00:00' }),
    c({ id: 'mail', email: 'b@x.de', created_at: '2025-01-15T00:00:00+00:00' }),
    c({ id: 'o', last_name: 'Otto', companies: { name: 'apfel' }, created_at: '2025-01-20T00:00:00+00:00' }),
  ];
  test('name: German collation, e-mail as fallback, nameless last', () => {
    expect(sortContacts(list, 'name').map((x) => x.id)).toEqual(['zoe', 'mail', 'o', 'oe', 'none']);
  });
  test('company: German collation, without company last', () => {
    const ids = sortContacts(list, 'company').map((x) => x.id);
    expect(ids.slice(0, 3)).toEqual(['o', 'oe', 'zoe']);
    expect(new Set(ids.slice(3))).toEqual(new Set(['none', 'mail']));
  });
  test('recent: newest first', () => {
    expect(sortContacts(list, 'recent').map((x) => x.id)).toEqual(['none', 'oe', 'o', 'mail', 'zoe']);
  });
});

describe('filter and duplicates', () => {
  const a = c({ first_name: 'Anna', email: ' Anna@X.de ', companies: { name: 'Kontor GmbH' } });
  const b = c({ last_name: 'Berg', email: 'anna@x.de' });
  const d = c({ last_name: 'Dora', email: 'dora@x.de', phone: '0221 123' });
  test('filter over name, e-mail, phones and company', () => {
    expect([a, b, d].filter((x) => matchesFilter(x, '  KONTOR ')).map((x) => x.id)).toEqual([a.id]);
    expect([a, b, d].filter((x) => matchesFilter(x, '0221')).map((x) => x.id)).toEqual([d.id]);
    expect([a, b, d].filter((x) => matchesFilter(x, '')).length).toBe(3);
  });
  test('addresses differing in case and blanks count as duplicates', () => {
    expect(duplicateIds([a, b, d])).toEqual(new Set([a.id, b.id]));
    expect(duplicateOf([a, b, d], 'ANNA@x.de ', a.id)?.id).toBe(b.id);
    expect(duplicateOf([a, b, d], 'dora@x.de', d.id)).toBeNull();
    expect(duplicateOf([a, b, d], '  ', null)).toBeNull();
  });
});

describe('companies', () => {
  const cos = [{ name: 'Acme' }, { name: 'Acme Nord' }, { name: 'Beta' }];
  test('picker suggestions, opening and the new-company hint', () => {
    expect(suggest(cos, 'acme')).toEqual(['Acme', 'Acme Nord']);
    expect(pickerOpen(suggest(cos, 'beta'), 'BETA')).toBe(false);
    expect(pickerOpen(suggest(cos, 'acme'), 'acme')).toBe(true);
    expect(isNewCompany(cos, 'ACME ')).toBe(false);
    expect(isNewCompany(cos, 'Acme Süd')).toBe(true);
    expect(isNewCompany(cos, '  ')).toBe(false);
  });
  test('texts', () => {
    expect(cleanAddress({ street: ' ', zip: ' 1 ', city: '' })).toEqual({ zip: '1' });
    expect(contactCountText(0)).toBe('keine Kontakte');
    expect(contactCountText(1)).toBe('1 Kontakt');
    expect(contactCountText(3)).toBe('3 Kontakte');
    expect(websiteText('https://muster.de')).toBe('muster.de');
    expect(websiteHref('muster.de')).toBe('https://muster.de');
    expect(websiteHref('http://a.de')).toBe('http://a.de');
    expect(deleteMessage({ contacts: 2, orders: 1, threads: 3 })).toBe(
      'Die Firma wird von 2 Kontakt(e), 1 Auftrag, 3 Mail-Verläufe gelöst (die bleiben erhalten). Aufträge und Rechnungen behalten ihre eingefrorenen Firmendaten. Wiederherstellbar.');
    expect(deleteMessage({ contacts: 0, orders: 0, threads: 0 })).toBe('Aufträge und Rechnungen behalten ihre eingefrorenen Firmendaten. Wiederherstellbar.');
  });
});
