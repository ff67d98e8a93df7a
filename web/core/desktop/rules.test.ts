import { describe, expect, it } from 'vitest';
import { closeAction, closeChoice, deviceKey, deviceLabel, DEVICE_KEY, externalTarget, presenceLine } from './rules';

class MemStorage {
  m = new Map<string, string>();
  getItem(k: string) { return this.m.get(k) ?? null; }
  setItem(k: string, v: string) { this.m.set(k, v); }
}

describe('close behaviour', () => {
  it.each([
    ['hintergrund', 'hintergrund', 'hide'],
    ['beenden', 'beenden', 'exit'],
    ['fragen', 'fragen', 'ask'],
    [undefined, 'fragen', 'ask'],
    ['Beenden', 'fragen', 'ask'],
    [1, 'fragen', 'ask'],
    [null, 'fragen', 'ask'],
  ])('stored %j reads as %s → %s', (stored, choice, action) => {
    expect(closeChoice(stored)).toBe(choice);
    expect(closeAction(stored)).toBe(action);
  });
});

describe('device key', () => {
  it('is created once and then read back', () => {
    const s = new MemStorage();
    let n = 0;
    const uuid = () => `uuid-${++n}`;
    expect(deviceKey(() => s as unknown as Storage, uuid)).toBe('uuid-1');
    expect(s.getItem(DEVICE_KEY)).toBe('uuid-1');
    expect(deviceKey(() => s as unknown as Storage, uuid)).toBe('uuid-1');
  });
  it('falls back to a one-run key when storage is missing or throws', () => {
    const throwing = { getItem() { throw new Error('SecurityError'); }, setItem() { throw new Error('x'); } };
    for (const storage of [() => null, () => throwing as unknown as Storage, () => { throw new Error('denied'); }]) {
      const k = deviceKey(storage, () => 'never', () => 0.123456);
      expect(k).toMatch(/^fluechtig-[0-9a-z]+$/);
    }
  });
  it('labels the device by host name or as the program', () => {
    expect(deviceLabel('pc1')).toBe('Kontorra auf pc1');
    expect(deviceLabel('')).toBe('Kontorra (Programm)');
    expect(deviceLabel(null)).toBe('Kontorra (Programm)');
  });
});

describe('external links', () => {
  it.each([
    ['https://example.org/x', 'https://example.org/x'],
    ['HTTP://Example.org', 'HTTP://Example.org'],
    ['https://app/settings', null],   // own host stays in the window
    ['http://[::1', null],            // unparsable: default click handling
    ['mailto:a@b.de', null],
    ['/relative', null],
    [null, null],
  ])('%s → %s', (href, want) => {
    expect(externalTarget(href, 'app')).toBe(want);
  });
});

describe('presence line', () => {
  const now = Date.parse('2026-07-01T12:00:00Z');
  it('lists devices of the last 180 s newest first, a missing label as "Programm"', () => {
    const rows = [
      { device_key: 'a', label: 'Kontorra auf alt', last_seen_at: '2026-07-01T11:56:00Z' },
      { device_key: 'b', label: 'Kontorra auf pc1', last_seen_at: '2026-07-01T11:58:30Z' },
      { device_key: 'c', label: null, last_seen_at: '2026-07-01T11:59:50Z' },
      { device_key: 'd', label: 'Kontorra auf grenze', last_seen_at: '2026-07-01T11:57:00Z' },
    ];
    expect(presenceLine(rows, now)).toBe('Läuft gerade: Programm, Kontorra auf pc1, Kontorra auf grenze');
  });
  it('is empty without a recent device', () => {
    expect(presenceLine([], now)).toBeNull();
    expect(presenceLine([{ device_key: 'a', label: 'x', last_seen_at: '2026-07-01T11:00:00Z' }], now)).toBeNull();
  });
});
