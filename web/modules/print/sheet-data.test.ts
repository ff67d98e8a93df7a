import { describe, expect, test } from 'vitest';
import { quantityText, rateText, sampleSheet, sheetDate, sheetFromDocument, type DocLike } from './sheet-data';
import { dispositionName } from './download';

const doc = (patch: Partial<DocLike> = {}): DocLike => ({
  doc_type: 'invoice', number: null, status: 'draft', issue_date: '2026-03-05', delivery_date: null, due_date: '2026-03-19',
  recipient: { company: 'Gespeichert AG', name: 'Alt', address: { street: 'Altweg 1', zip: '11111', city: 'Alt' } },
  issuer: { name: 'Eingefroren GmbH', iban: 'DE00' },
  intro: null, outro: null, payment_terms: null, legal_notes: ['', 'Hinweis'],
  total_net_cents: 10000, total_gross_cents: 11900, tax_groups: [{ rate: '19', tax: 1900 }, { rate: 0, tax: 0, note: '§ 19 UStG' }],
  ...patch,
});
const ws = { name: 'Bereich', company: { name: 'Live GmbH', street: 'Neu 2', iban: 'DE11' } };
const live = { first_name: 'Ina', last_name: 'Neu', address: null, companies: { name: 'Kontakt AG', address: { street: 'Firmenweg 3', zip: '22222', city: 'Hamburg' } } };

describe('sheetFromDocument', () => {
  test('a draft shows the live contact and the workspace profile', () => {
    const s = sheetFromDocument(doc(), [], ws, 'Rechnung', [], live);
    expect(s.recipient).toEqual({ company: 'Kontakt AG', name: 'Ina Neu', street: 'Firmenweg 3', zip: '22222', city: 'Hamburg' });
    expect(s.seller.name).toBe('Live GmbH');
    expect(s.draft).toBe(true);
    expect(s.legal).toEqual(['Hinweis']);
    expect(s.taxes.map((t) => t.label)).toEqual(['zzgl. 19% USt', 'zzgl. 0% USt']);
    expect(s.taxes[1].note).toBe('§ 19 UStG');
    expect([s.issueDate, s.deliveryDate, s.dueDate]).toEqual(['05.03.2026', null, '19.03.2026']);
  });
  test('a finalised document shows the stored recipient and the frozen issuer', () => {
    const s = sheetFromDocument(doc({ status: 'finalized', number: 'RE-1' }), [], ws, 'Rechnung', [], live);
    expect(s.recipient.company).toBe('Gespeichert AG');
    expect(s.seller).toMatchObject({ name: 'Eingefroren GmbH', iban: 'DE00' });
    // The logo is always the workspace's.
    const withLogo = sheetFromDocument(doc({ status: 'finalized' }), [], { ...ws, company: { ...ws.company, logo: 'data:image/png;base64,AA' } }, 'Rechnung', []);
    expect(withLogo.seller.logo).toBe('data:image/png;base64,AA');
  });
  test('an empty issuer falls back to the profile, a nameless profile to the workspace name', () => {
    const s = sheetFromDocument(doc({ status: 'finalized', issuer: {} }), [], { name: 'Bereich', company: {} }, 'Rechnung', []);
    expect(s.seller.name).toBe('Bereich');
  });
  test('items', () => {
    const s = sheetFromDocument(doc(), [{ description: 'A\nB', quantity: '2.5', unit: 'h', unit_price_net_cents: 4000, line_net_cents: 10000 }], ws, 'Rechnung', []);
    expect(s.lines[0].description).toBe('A\nB');
    expect(s.lines[0].quantity).toBe('2,5 h');
    expect(s.lines[0].amount.replace(/\s/g, ' ')).toBe('100,00 €');
  });
});

test.each([[3, 'h', '3 h'], [1.005, 'Stück', '1 Stück'], [2.456, '', '2,46'], ['x', 'kg', '0 kg'], [-1.5, 'm', '-1,5 m']])('quantity %j %j', (q, u, want) => {
  expect(quantityText(q, u)).toBe(want);
});

test('rates and dates', () => {
  expect(rateText('7.50')).toBe('7,5');
  expect(rateText(19)).toBe('19');
  expect(sheetDate(null)).toBe('—');
  expect(sheetDate('2026-12-31T10:00:00Z')).toBe('31.12.2026');
});

test('sample sheet: quote number, workspace kinds are "Beleg"', () => {
  expect(sampleSheet('quote', ws).number).toBe('AN-2026-0001');
  expect(sampleSheet('invoice', ws).kindLabel).toBe('Rechnung');
  const own = sampleSheet('werkvertrag', ws);
  expect([own.kindLabel, own.number, own.recipient.company]).toEqual(['Beleg', 'RE-2026-0001', 'Muster GmbH']);
});

describe('dispositionName', () => {
  test.each([
    ['attachment; filename="RE-2026-0001.pdf"', 'RE-2026-0001.pdf'],
    ["attachment; filename=\"Entwurf-Rechnung-0a1b.pdf\"; filename*=UTF-8''Entwurf-Gutschrift-%C3%84.pdf", 'Entwurf-Gutschrift-Ä.pdf'],
    ['attachment; filename=plain.xml', 'plain.xml'],
    ['attachment; filename="../../etc/passwd"', 'passwd'],
    ["attachment; filename*=UTF-8''..%2F..%2Fx.pdf", 'x.pdf'],
    ["attachment; filename*=UTF-8''%E0%A4%A", 'fallback.pdf'],
    ['attachment; filename=".."', 'fallback.pdf'],
    ['inline', 'fallback.pdf'],
    [null, 'fallback.pdf'],
  ])('%j → %j', (h, want) => {
    expect(dispositionName(h, 'fallback.pdf')).toBe(want);
  });
});
