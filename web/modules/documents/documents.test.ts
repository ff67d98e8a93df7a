import { describe, expect, it } from 'vitest';
import { keyWorkspace, objectKeyFor, sanitiseName, sizeText } from './storage';
import { fileKind, folderDeleteText, isLocked } from './files';
import { purgeDays, trashLine, trashTable } from './trash';

const WS = '0b6f3c1e-2d4a-4f7b-9c8d-1e2f3a4b5c6d';

describe('sanitiseName', () => {
  it.each([
    ['Rechnung März (final).pdf', 'Rechnung_Marz__final_.pdf'],
    ['Größe ß.txt', 'Gro_e__.txt'],
    ['Café Crème.png', 'Cafe_Creme.png'],
    ['a/b\\c..d', 'a_b_c..d'],
    ['Ångström_2024-01.csv', 'Angstrom_2024-01.csv'],
    ['日本.pdf', '__.pdf'],
  ])('%j → %j', (name, key) => expect(sanitiseName(name)).toBe(key));

  it('cuts to 100 characters', () => expect(sanitiseName('ä'.repeat(150))).toBe('a'.repeat(100)));
});

describe('objectKeyFor', () => {
  it('is workspace / eight hex digits - sanitised name', () => {
    expect(objectKeyFor(WS, 'Rechnung März (final).pdf', () => 'deadbeef-0000-4000-8000-000000000000'))
      .toBe(`${WS}/deadbeef-Rechnung_Marz__final_.pdf`);
    expect(objectKeyFor(WS, 'x.pdf')).toMatch(new RegExp(`^${WS}/[0-9a-f]{8}-x\\.pdf$`));
  });

  it('gives two uploads of the same name different keys', () => {
    expect(objectKeyFor(WS, 'a.pdf')).not.toBe(objectKeyFor(WS, 'a.pdf'));
  });
});

describe('keyWorkspace', () => {
  it.each([
    [`${WS}/abcd1234-a.pdf`, WS],
    ['archiv/abcd1234-a.pdf', null],
    ['0b6f3c1e-2d4a-4f7b-9c8d/abcd.pdf', null],
    ['a.pdf', null],
  ])('%j → %j', (key, ws) => expect(keyWorkspace(key)).toBe(ws));
});

describe('sizeText', () => {
  it.each([
    [0, '—'], [null, '—'], [undefined, '—'], [1, '1 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'], [1024 * 1024, '1.0 MB'], [3.25 * 1024 ** 3, '3.3 GB'], [5 * 1024 ** 4, '5120.0 GB'],
  ])('%j → %j', (bytes, text) => expect(sizeText(bytes)).toBe(text));
});

describe('isLocked', () => {
  const day = '2030-06-15';
  it.each([
    ['the day before', '2030-06-14T12:00:00Z', true],
    ['one millisecond before midnight UTC', '2030-06-14T23:59:59.999Z', true],
    ['at 00:00 UTC of the day', '2030-06-15T00:00:00Z', false],
    ['later', '2031-01-01T00:00:00Z', false],
  ])('%s', (_, now, locked) => expect(isLocked(day, new Date(now))).toBe(locked));

  it('no date means no lock', () => {
    expect(isLocked(null)).toBe(false);
    expect(isLocked('')).toBe(false);
  });
});

describe('fileKind', () => {
  it.each([
    ['a.bin', 'image/heic', 'image'],
    ['Foto.JPG', null, 'image'],
    ['logo.svg', '', 'image'],
    ['t.bin', 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'sheet'],
    ['daten.csv', null, 'sheet'],
    ['x', 'application/x-7z-compressed', 'archive'],
    ['paket.rar', null, 'archive'],
    ['r.PDF', null, 'pdf'],
    ['r', 'application/pdf', 'pdf'],
    ['brief.docx', 'application/msword', 'doc'],
    ['ohne', null, 'doc'],
  ])('%j %j → %s', (name, mime, kind) => expect(fileKind(name, mime)).toBe(kind));
});

describe('folderDeleteText', () => {
  it.each([
    [0, 'Der Ordner ist leer.'],
    [1, '1 Datei bleibt erhalten und landet unter „Ohne Ordner". Nur die Schublade wird entfernt.'],
    [3, '3 Dateien bleiben erhalten und landen unter „Ohne Ordner". Nur die Schublade wird entfernt.'],
  ])('%d files', (n, text) => expect(folderDeleteText(n)).toBe(text));
});

describe('trash', () => {
  it('maps types to tables and refuses unknown ones', () => {
    expect(trashTable('folder')).toBe('folders');
    expect(trashTable('company')).toBe('companies');
    expect(() => trashTable('mail_thread')).toThrow('Unbekannter Papierkorb-Typ: mail_thread');
  });

  it('builds the entry line with label or raw type, optional subtitle and date', () => {
    const fmt = (iso: string) => `D(${iso})`;
    expect(trashLine({ entity_type: 'file', entity_id: '1', title: 'a', subtitle: '12 KB', deleted_at: 'x' }, fmt)).toBe('Datei · 12 KB · gelöscht am D(x)');
    expect(trashLine({ entity_type: 'gadget', entity_id: '1', title: 'a', subtitle: null, deleted_at: 'y' }, fmt)).toBe('gadget · gelöscht am D(y)');
  });
});

describe('purgeDays', () => {
  it.each([[undefined, 30], ['', 30], ['7', 7], [' 90 ', 90], ['0', 30], ['3650', 3650], ['3651', 30], ['1.5', 30], ['abc', 30]])(
    '%j → %d', (setting, days) => expect(purgeDays(setting)).toBe(days));
});
