import { describe, expect, it } from 'vitest';
import { isDirty, missingItems, parsePaymentDays, profileOf, profileUpdate, type Profile } from './profile';
import { legacyStep, rateInput, rateSetting, readSetting } from './workspace-setting';
import { mbText, ruleDays, ruleTitle, usageLevel, CATEGORIES, type Rule } from './data';

const MB = 1_048_576;

describe('readSetting', () => {
  it.each([
    [{ profil: 'Webdesign' }, 'Webdesign'],
    [{ profil: '' }, ''],
    [{ profil: 42 }, 'def'],
    [{}, 'def'],
    [null, 'def'],
    [['profil'], 'def'],
  ])('%j → %j', (settings, value) => expect(readSetting(settings, 'profil', 'def')).toBe(value));
});

describe('legacyStep', () => {
  it.each([
    ['stored wins, local dropped', 'a', 'b', { write: null, dropLocal: true }],
    ['empty setting takes the local value', '', 'b', { write: 'b', dropLocal: true }],
    ['nothing local, nothing to do', '', null, { write: null, dropLocal: false }],
    ['empty local value is not written', '', '', { write: null, dropLocal: false }],
  ])('%s', (_, stored, local, step) => expect(legacyStep(stored, local)).toEqual(step));
});

describe('hourly rate', () => {
  it.each([
    ['95', '9500'], ['95,5', '9550'], ['95.55', '9555'], ['', ''], ['  ', ''], ['0', '0'], ['abc', null], ['-5', null], ['1,2,3', null],
  ])('input %j stores %j', (input, stored) => expect(rateSetting(input)).toBe(stored));

  it.each([['9500', '95'], ['9550', '96'], ['', ''], ['x', '']])('setting %j shows %j', (cents, shown) => expect(rateInput(cents)).toBe(shown));
});

const base = (patch: Partial<Profile> = {}, company: Record<string, string> = {}): Profile =>
  ({ ...profileOf({ name: 'Bereich' }), ...patch, company: { ...company } });

describe('missingItems', () => {
  const full = { name: 'Muster GmbH', street: 'Hauptstr. 1', city: 'Köln', tax_number: '12/345/67890' };

  it('lists what a sole proprietor lacks', () => {
    expect(missingItems(base())).toEqual(['Firmenname', 'Straße', 'Ort', 'Steuernummer oder USt-IdNr.']);
    expect(missingItems(base({}, { ...full, tax_number: '', vat_id: 'DE123456789' }))).toEqual([]);
  });

  it('adds register number and managing director for forms with a register, and drops them again', () => {
    expect(missingItems(base({ legal_form: 'gmbh' }, full))).toEqual(['Handelsregisternummer', 'Geschäftsführer']);
    expect(missingItems(base({ legal_form: 'sole_proprietor' }, full))).toEqual([]);
    expect(missingItems(base({ legal_form: 'gmbh' }, { ...full, register_number: 'HRB 1', representatives: 'Erika' }))).toEqual([]);
  });

  it('counts whitespace as empty', () => expect(missingItems(base({}, { ...full, city: '  ' }))).toEqual(['Ort']));
});

describe('working copy', () => {
  const stored = profileOf({ name: 'A', company: { name: 'Firma', email: 'a@b.de' }, default_payment_days: 14 });

  it.each([
    ['an identical copy', { ...stored, company: { ...stored.company } }, false],
    ['an emptied field that was absent', { ...stored, company: { ...stored.company, phone: '' } }, false],
    ['other key order', { ...stored, company: { email: 'a@b.de', name: 'Firma' } }, false],
    ['a changed company field', { ...stored, company: { ...stored.company, name: 'Neu' } }, true],
    ['a changed legal form', { ...stored, legal_form: 'gmbh' }, true],
    ['a changed colour', { ...stored, accent_color: '#123456' }, true],
  ])('%s → dirty %s', (_, draft, dirty) => expect(isDirty(draft as Profile, stored)).toBe(dirty));

  it('saves an invalid colour as none and trims the name', () => {
    expect(profileUpdate({ ...stored, accent_color: 'lila', name: ' B ' })).toMatchObject({ accent_color: null, name: 'B' });
    expect(profileUpdate({ ...stored, accent_color: '#AbCdEf' })).toMatchObject({ accent_color: '#AbCdEf' });
  });

  it.each([['14', 14], ['0', 0], ['365', 365], ['', null], ['366', undefined], ['-1', undefined], ['1.5', undefined]])(
    'payment days %j → %j', (text, days) => expect(parsePaymentDays(text)).toBe(days));
});

describe('database usage and retention', () => {
  it.each([[0, '0 MB'], [12.4 * MB, '12 MB'], [1023.4 * MB, '1.023 MB'], [1024 * MB, '1,00 GB'], [1536 * MB, '1,50 GB']])(
    '%d bytes → %s', (bytes, text) => expect(mbText(bytes)).toBe(text));

  it.each([[0, 'ok', 0], [374 * MB, 'ok', 100 * 374 / 500], [375 * MB, 'warn', 75], [450 * MB, 'danger', 90], [1000 * MB, 'danger', 100]])(
    '%d bytes → %s', (bytes, level, bar) => {
      const u = usageLevel(bytes);
      expect(u.level).toBe(level);
      expect(u.bar).toBeCloseTo(bar);
    });

  it.each([['0', 1], ['-4', 1], ['', 1], ['abc', 1], ['30', 30], ['7,9', 7]])('days %j → %d', (input, days) => expect(ruleDays(input)).toBe(days));

  it('names the read filter only where the category offers it', () => {
    const rule = { tage: 30, nur_gelesene: true } as Rule;
    const [trash, , , bell] = CATEGORIES;
    expect(ruleTitle(trash, rule)).toBe('Mail-Papierkorb — älter als 30 Tage');
    expect(ruleTitle(bell, rule)).toBe('Benachrichtigungen — älter als 30 Tage, nur gelesene');
    expect(ruleTitle(bell, { ...rule, nur_gelesene: false })).toBe('Benachrichtigungen — älter als 30 Tage, auch ungelesene');
  });
});
