import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PrefStore } from './store';

function memoryStorage(): Storage {
  const m = new Map<string, string>();
  return {
    getItem: (k) => m.get(k) ?? null,
    setItem: (k, v) => void m.set(k, v),
    removeItem: (k) => void m.delete(k),
    clear: () => m.clear(),
    key: () => null,
    get length() { return m.size; },
  };
}

describe('PrefStore', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('twenty writes within 400 ms make one call with the last values', async () => {
    const s = new PrefStore(memoryStorage());
    const sent: Record<string, unknown>[] = [];
    s.load('u1', {}, async (p) => void sent.push(p));
    for (let i = 0; i < 20; i++) {
      s.write('zahl', i);
      s.write(`k${i % 3}`, i);
      vi.advanceTimersByTime(15);
    }
    expect(sent).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(400);
    expect(sent).toEqual([{ zahl: 19, k0: 18, k1: 19, k2: 17 }]);
  });

  it('an equal value is no write', async () => {
    const s = new PrefStore(memoryStorage());
    const sender = vi.fn(async () => {});
    s.load('u1', { a: 1 }, sender);
    s.write('a', 1);
    await vi.advanceTimersByTimeAsync(500);
    expect(sender).not.toHaveBeenCalled();
  });

  it('a failed flush is merged under newer values and sent next time', async () => {
    const s = new PrefStore(memoryStorage());
    const sent: Record<string, unknown>[] = [];
    let fail = true;
    s.load('u1', {}, async (p) => {
      if (fail) throw new Error('offline');
      sent.push(p);
    });
    s.write('a', 1);
    s.write('b', 1);
    await vi.advanceTimersByTimeAsync(400);
    fail = false;
    s.write('b', 2);
    await vi.advanceTimersByTimeAsync(400);
    expect(sent).toEqual([{ a: 1, b: 2 }]);
    expect(s.read('b', 0)).toBe(2);
  });

  it('writes before the server load stay local', async () => {
    const s = new PrefStore(memoryStorage());
    s.write('a', 1);
    const sender = vi.fn(async () => {});
    s.load('u1', {}, sender);
    await vi.advanceTimersByTimeAsync(500);
    expect(sender).not.toHaveBeenCalled();
    expect(s.read('a', 0)).toBe(1);
  });

  it('another user’s stored values are dropped; invalid values read as the default', () => {
    const storage = memoryStorage();
    const s1 = new PrefStore(storage);
    s1.load('u1', { 'nav.hidden': true }, async () => {});
    const s2 = new PrefStore(storage);
    s2.load('u2', ['not', 'an', 'object'], async () => {});
    expect(s2.read('nav.hidden', false)).toBe(false);
    s2.write('nav.hidden', 'ja');
    expect(s2.read('nav.hidden', false, (v) => typeof v === 'boolean')).toBe(false);
  });
});
