import { expect, test } from 'vitest';
import { BEGRIFFE, alleBegriffe, begriff, glossarText, sieheNamen, sucheBegriffe } from './kennzahlen';
import { panelWidth, placePanel } from './place';

test('22 entries with unique keys whose related keys all exist', () => {
  expect(BEGRIFFE).toHaveLength(22);
  const keys = new Set(BEGRIFFE.map((b) => b.key));
  expect(keys.size).toBe(22);
  for (const b of BEGRIFFE) for (const k of b.siehe) expect(keys.has(k), `${b.key} → ${k}`).toBe(true);
  expect(sieheNamen(begriff('acos')!)).toEqual(['ROAS', 'Break-even-ACOS', 'Deckungsbeitrag']);
});

test('lookup by key; an unknown key gives nothing', () => {
  expect(begriff('zahllast')?.formel).toBe('Umsatzsteuer − Vorsteuer');
  expect(begriff('offene_posten')?.formel).toBeUndefined();
  expect(begriff('gibtsnicht')).toBeUndefined();
});

test('search for "÷" finds every entry with a formula that divides', () => {
  const withDiv = BEGRIFFE.filter((b) => (b.formel ?? '').includes('÷')).map((b) => b.key).sort();
  expect(sucheBegriffe('÷').map((b) => b.key).sort()).toEqual(withDiv);
  expect(withDiv.length).toBeGreaterThan(10);
});

test('search covers name, explanation, formula and pitfall, case-insensitively', () => {
  expect(sucheBegriffe('WARENEINSATZ').map((b) => b.key).sort()).toEqual(['deckungsbeitrag', 'rohertrag']);
  expect(sucheBegriffe('Ist-Versteuerung').map((b) => b.key)).toEqual(['zahlungsziel']); // pitfall only
  expect(sucheBegriffe('xyzzy')).toEqual([]);
  expect(sucheBegriffe('  ')).toHaveLength(22);
});

test('sorted by German collation', () => {
  const names = alleBegriffe().map((b) => b.name);
  expect(names[0]).toBe('ACOS');
  expect(names.indexOf('Kaufrate')).toBeLessThan(names.indexOf('Klickpreis (CPC)'));
  expect(names.at(-1)).toBe('Zahlungsziel');
});

test('the assistant text holds every name and every pitfall', () => {
  const t = glossarText();
  for (const b of BEGRIFFE) {
    expect(t).toContain(b.name);
    if (b.falle) expect(t).toContain(`Achtung: ${b.falle}`);
  }
});

test.each([
  ['centred below', { left: 500, top: 100, width: 40, height: 20 }, { left: 344, top: 126, above: false }],
  ['kept 8 px from the left edge', { left: 0, top: 100, width: 40, height: 20 }, { left: 8, top: 126, above: false }],
  ['kept 8 px from the right edge', { left: 1000, top: 100, width: 20, height: 20 }, { left: 664, top: 126, above: false }],
  ['above when no room below', { left: 500, top: 700, width: 40, height: 20 }, { left: 344, top: 494, above: true }],
])('panel %s', (_n, btn, want) => {
  expect(placePanel(btn, { width: 352, height: 200 }, 1024, 768)).toEqual(want);
});

test('panel width is 22rem or the viewport less 1rem', () => {
  expect(panelWidth(1024)).toBe(352);
  expect(panelWidth(300)).toBe(284);
});
