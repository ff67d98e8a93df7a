import { describe, expect, it } from 'vitest';
import { parseCentsOrNull } from '../../lib/money';
import {
  amountSearchForms, matchRecipients, assistantContext, checkNewKind, customFieldRows, deriveKey, dueText, headerLine, kindList, matchesSearch, moveField,
  offeredCategories, overlaps, parseCounter, parseDiscount, parsePrice, parseQuantity, passesFilter, previewNumber, statusOf, STATUS,
  taxGroupLabel, validKindPref, withCustomValue, type Doc, type DocType, type FieldDef, type Item, type RecipientOption,
} from './logic';

describe('item input rules', () => {
  it.each([
    ['2', 2], ['1,5', 1.5], [' 0,25 ', 0.25], ['0', null], ['-1', null], ['', null], ['drei', null], ['1,2,3', null],
  ])('quantity %j → %j', (t, v) => expect(parseQuantity(t)).toBe(v));

  it.each([
    ['150', 100], ['-5', 0], ['12,5', 12.5], ['0', 0], ['', null], ['zehn', null],
  ])('discount %j → %j (clamped 0–100)', (t, v) => expect(parseDiscount(t)).toBe(v));

  it.each([
    ['1.234,5', 123450], ['12.5', 12500], ['1,234', null], ['-0,50', -50], ['', null], ['-', null], ['abc', null],
  ])('unit price %j → %j cents', (t, v) => expect(parsePrice(t)).toBe(v));
});

describe('number preview', () => {
  it.each([
    ['RE-{YY}/{NNN}', 2026, 42, 'RE-26/042'],
    ['RE-{YY}/{NNN}', 2026, 1234, 'RE-26/1234'],
    ['RE-{YYYY}-{NNNN}', 2026, 7, 'RE-2026-0007'],
    ['{NNNNN}', 2026, 3, '00003'],
    ['{NNNN}-{NNNN}', 2026, 5, '0005-{NNNN}'],
    ['{YYYY}{YY}', 2026, 1, '202626'],
  ])('%s, %d, %d → %s', (p, y, c, out) => expect(previewNumber(p, y, c)).toBe(out));

  it('counter input: empty is 0, only digits', () => {
    expect(parseCounter('')).toBe(0);
    expect(parseCounter(' 41 ')).toBe(41);
    expect(parseCounter('4a')).toBeNull();
    expect(parseCounter('-3')).toBeNull();
  });
});

describe('status and filters', () => {
  it('labels and missing status', () => {
    expect(statusOf(null)).toBe('draft');
    expect(statusOf('nonsense')).toBe('draft');
    expect(Object.values(STATUS).map((s) => s.label)).toEqual(['Entwurf', 'Offen', 'Teilzahlung', 'Bezahlt', 'Überfällig', 'Storniert']);
  });

  it.each([
    ['open', 'open', true], ['partial', 'open', true], ['overdue', 'open', false], ['overdue', 'overdue', true],
    ['draft', 'draft', true], [null, 'draft', true], ['paid', 'open', false], ['cancelled', 'all', true],
  ] as const)('%s under %s → %s', (s, f, v) => expect(passesFilter(s, f)).toBe(v));

  it('header line counts open, partial and overdue and sums what is open', () => {
    const docs = [
      { effective_status: 'open', open_cents: 119000 }, { effective_status: 'partial', open_cents: 5000 },
      { effective_status: 'overdue', open_cents: 100 }, { effective_status: 'paid', open_cents: 0 }, { effective_status: 'draft', open_cents: 999 },
    ];
    expect(headerLine('invoice', docs)).toEqual({ text: '3 offen · 1.241,00\u00a0€ ausstehend', overdue: ' · 1 überfällig' });
    expect(headerLine('invoice', docs.slice(0, 2)).overdue).toBeNull();
    expect(headerLine('quote', docs.slice(0, 1)).text).toBe('1 Angebot');
    expect(headerLine('quote', docs).text).toBe('5 Angebote');
  });

  it('due text', () => {
    expect(dueText({ due_date: null, effective_status: 'open' })).toBeNull();
    expect(dueText({ due_date: '2026-01-15', effective_status: 'open' })).toEqual({ text: ' · fällig 15.01.2026', overdue: false });
    expect(dueText({ due_date: '2026-01-15', effective_status: 'overdue' })).toEqual({ text: ' · überfällig seit 15.01.2026', overdue: true });
  });
});

describe('search', () => {
  it('amount forms are distinct', () => {
    expect(amountSearchForms(123456)).toBe('1.234,56 1234,56 1234.56');
    expect(amountSearchForms(5950)).toBe('59,50 59.50');
    expect(amountSearchForms(null)).toBe('0,00 0.00');
  });

  const d = { number: 'RE-2026-0007', recipient: { company: '', name: 'Hanna Hafen' }, total_gross_cents: 159105, issue_date: '2026-03-09' };
  it.each([
    ['re-2026-0007', true], ['hanna', true], ['1.591,05', true], ['1591,05', true], ['1591.05', true], ['09.03.2026', true],
    ['  HAFEN ', true], ['', true], ['1.591.05', false], ['Müller', false],
  ])('%j → %s', (q, v) => expect(matchesSearch(d, q)).toBe(v));

  it('company before person', () => {
    expect(matchesSearch({ ...d, recipient: { company: 'Hafenbau AG', name: 'Hanna' } }, 'hafenbau')).toBe(true);
  });
});

describe('kinds, keys and fields', () => {
  it.each([
    ['Rechnung', 'rechnung'], ['Invoice', 'invoice'], ['Größe & Gewicht', 'groesse_gewicht'], ['  __Ölwechsel__ ', 'oelwechsel'],
    ['2. Mahnung', 'x2_mahnung'], ['a'.repeat(50), 'a'.repeat(39)],
  ])('key of %j is %j', (n, k) => expect(deriveKey(n)).toBe(k));

  it('new kind checks', () => {
    expect(checkNewKind('Rechnung', '', [])).toEqual({ ok: true, key: 'rechnung', pattern: 'RE-{YYYY}-{NNNN}' });
    expect(checkNewKind('Invoice', '', [])).toEqual({ ok: false, error: 'Diesen Typ gibt es schon.' });
    expect(checkNewKind('Storno', '', [])).toEqual({ ok: true, key: 'storno', pattern: 'ST-{YYYY}-{NNNN}' });
    expect(checkNewKind('cancellation', '', [])).toEqual({ ok: false, error: 'Diesen Typ gibt es schon.' });
    expect(checkNewKind('Nachweis', '', ['nachweis'])).toEqual({ ok: false, error: 'Diesen Typ gibt es schon.' });
    expect(checkNewKind('X', '', [])).toEqual({ ok: false, error: 'Bitte einen Namen mit mindestens 2 Buchstaben.' });
    expect(checkNewKind('Nachweis', 'NW-{YYYY}-{NN}', [])).toEqual({ ok: false, error: 'Das Nummernmuster braucht einen Zähler wie {NNNN}.' });
  });

  it('kind list: five tab kinds, then active own kinds by sort and label', () => {
    const t = (key: string, label: string, sort: number, active = true): DocType =>
      ({ id: key, workspace_id: 'w', key, label, plural: null, number_pattern: null, sort, active });
    const list = kindList([t('zeta', 'Zeta', 0), t('alpha', 'Alpha', 0), t('first', 'First', -1), t('off', 'Aus', 0, false)]);
    expect(list.map((k) => k.key)).toEqual(['invoice', 'quote', 'order_confirmation', 'delivery_note', 'credit_note', 'first', 'alpha', 'zeta']);
    expect(validKindPref('invoice')).toBe(true);
    expect(validKindPref('Invoice')).toBe(false);
    expect(validKindPref('x')).toBe(false);
  });

  const def = (key: string, label: string, field_type: FieldDef['field_type'] = 'text', active = true): FieldDef =>
    ({ id: key, workspace_id: 'w', doc_type: 'invoice', key, label, field_type, options: [], required: false, sort: 0, active });

  it('custom field values: blank removes the key', () => {
    expect(withCustomValue({ a: '1', b: '2' }, 'a', '  ')).toEqual({ b: '2' });
    expect(withCustomValue(null, 'a', 'x')).toEqual({ a: 'x' });
  });

  it('display rows: defined first, dates German, arrays joined, leftover keys with the key as label', () => {
    const rows = customFieldRows(
      [def('datum', 'Termin', 'date'), def('kz', 'Kennzeichen'), def('alt', 'Alt', 'text', false), def('leer', 'Leer')],
      { alt: 'bleibt', kz: 'HH-K 1', datum: '2026-02-30', extra: ['a', 'b'], leer: ' ' },
    );
    expect(rows).toEqual([
      { key: 'datum', label: 'Termin', value: '2026-02-30' },
      { key: 'kz', label: 'Kennzeichen', value: 'HH-K 1' },
      { key: 'alt', label: 'alt', value: 'bleibt' },
      { key: 'extra', label: 'extra', value: 'a, b' },
    ]);
    expect(customFieldRows([def('d', 'D', 'date')], { d: '2026-02-03' })[0].value).toBe('03.02.2026');
  });

  it('moving a field rewrites only the sorts that change', () => {
    const f = [{ id: 'a', sort: 0 }, { id: 'b', sort: 1 }, { id: 'c', sort: 5 }];
    expect(moveField(f, 1, 1)).toEqual([{ id: 'c', sort: 1 }, { id: 'b', sort: 2 }]);
    expect(moveField(f, 0, -1)).toEqual([]);
  });
});

describe('taxes', () => {
  it('offered categories', () => {
    expect(offeredCategories(true)).toEqual(['small_business', 'reverse_charge', 'intra_community', 'exempt']);
    expect(offeredCategories(false)[0]).toBe('standard');
    expect(offeredCategories(false)).not.toContain('small_business');
  });

  it('group labels show the rate only above 0', () => {
    expect(taxGroupLabel({ tax_category: 'standard', rate: '19' })).toBe('Regelsteuersatz 19 %');
    expect(taxGroupLabel({ tax_category: 'reduced', rate: 5.5 })).toBe('Ermäßigt 5,5 %');
    expect(taxGroupLabel({ tax_category: 'reverse_charge', rate: '0' })).toBe('Reverse Charge (§13b)');
  });

  const open = { category: 'standard', valid_from: '2021-01-01', valid_to: null };
  it.each([
    [[open], { category: 'standard', valid_from: '2027-01-01', valid_to: null }, true],
    [[open], { category: 'reduced', valid_from: '2027-01-01', valid_to: null }, false],
    [[{ ...open, valid_to: '2026-12-31' }], { category: 'standard', valid_from: '2027-01-01', valid_to: null }, false],
    [[{ ...open, valid_to: '2026-12-31' }], { category: 'standard', valid_from: '2026-12-31', valid_to: null }, true],
    [[{ ...open, valid_from: '2030-01-01' }], { category: 'standard', valid_from: '2027-01-01', valid_to: '2029-12-31' }, false],
  ])('overlap %#', (rows, n, v) => expect(overlaps(rows, n)).toBe(v));
});

describe('assistant context', () => {
  it('label and lines, empty ones left out', () => {
    const d = { doc_type: 'invoice', number: null, effective_status: 'draft', issue_date: '2026-01-02', due_date: null,
      total_gross_cents: 11900, intro: null, outro: 'Danke' } as unknown as Doc;
    const items = [{ description: 'Beratung', quantity: 2, unit_price_net_cents: 5000 }] as unknown as Item[];
    expect(assistantContext(d, items)).toEqual({
      label: 'Rechnung (Entwurf)',
      text: 'Rechnung (Entwurf)\nStatus: draft\nDatum: 2026-01-02\nBrutto: 119.00 €\nPositionen:\n- Beratung ×2 à 50.00 €\nSchlusstext: Danke',
    });
  });
});

it('the strict parser used by prices and payments refuses three decimals', () => {
  expect(parseCentsOrNull('1,234')).toBeNull();
});

describe('recipient search', () => {
  const c = (first: string, last: string, company: string | null, email: string | null, legal: string | null = null): RecipientOption => ({
    id: `${first}-${last}`, first_name: first, last_name: last, email, address: null, company_id: company ? 'co' : null,
    companies: company ? { name: company, legal_name: legal, vat_id: null, address: null } : null,
  });
  const book = [
    c('Hanna', 'Hafen', 'Hafenbau', 'hanna@hafenbau.de', 'Hafenbau AG'),
    c('Jörg', 'Öztürk', null, 'joerg@example.de'),
    c('Anna', 'Müller', 'Müller & Söhne', null),
    c('', '', 'Übersee Handel', 'info@uebersee.de'),
  ];
  it.each([
    ['', 4],
    ['hafen', 1],
    ['HANNA hafenbau', 1],
    ['ag', 1], // the company's legal name
    ['öztürk', 1],
    ['ÖZTÜRK', 1],
    ['müller söhne', 1],
    ['uebersee', 1], // e-mail
    ['übersee', 1],
    ['hanna müller', 0], // every word must match the same contact
    ['xyz', 0],
  ])('"%s" finds %i', (q, n) => {
    expect(matchRecipients(book, q).shown).toHaveLength(n);
  });
  it('shows at most the limit and says how many more there are', () => {
    const many = Array.from({ length: 120 }, (_, i) => c(`Vorname${i}`, 'Muster', null, null));
    expect(matchRecipients(many, 'muster')).toMatchObject({ more: 70 });
    expect(matchRecipients(many, 'muster').shown).toHaveLength(50);
    expect(matchRecipients(many, 'vorname7').shown.map((x) => x.first_name)).toEqual(
      ['Vorname7', ...Array.from({ length: 10 }, (_, i) => `Vorname${70 + i}`)]);
  });
});
