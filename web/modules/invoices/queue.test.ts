import { describe, expect, it } from 'vitest';
import { serialized } from './queue';

const later = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe('serialized writes', () => {
  it('a later write of the same document starts only after the earlier one settled', async () => {
    const log: string[] = [];
    const slow = serialized('doc-a', async () => { log.push('100 start'); await later(30); log.push('100 end'); return 100; });
    const fast = serialized('doc-a', async () => { log.push('10 start'); log.push('10 end'); return 10; });
    expect(await Promise.all([slow, fast])).toEqual([100, 10]);
    expect(log).toEqual(['100 start', '100 end', '10 start', '10 end']);
  });

  it('a failed write does not block the next one, and its error reaches its caller', async () => {
    const failed = serialized('doc-b', async () => { await later(5); throw new Error('refused'); });
    const next = serialized('doc-b', async () => 'ok');
    await expect(failed).rejects.toThrow('refused');
    await expect(next).resolves.toBe('ok');
  });

  it('other documents do not wait', async () => {
    const log: string[] = [];
    const a = serialized('doc-c', async () => { await later(30); log.push('c'); });
    const b = serialized('doc-d', async () => { log.push('d'); });
    await Promise.all([a, b]);
    expect(log).toEqual(['d', 'c']);
  });
});
