import { describe, expect, it } from 'vitest';
import { QueryClient } from '@tanstack/react-query';
import { subscribeLive } from './live';
import type { Client } from './clients';

// A client that records channels and lets the test fire change events.
function fakeClient() {
  const channels: { name: string; filter: unknown; handler: () => void; removed: boolean }[] = [];
  const client = {
    channel(name: string) {
      const entry = { name, filter: null as unknown, handler: () => {}, removed: false };
      channels.push(entry);
      const ch = {
        on(_type: string, filter: unknown, handler: () => void) { entry.filter = filter; entry.handler = handler; return ch; },
        subscribe() { return ch; },
        entry,
      };
      return ch;
    },
    async removeChannel(ch: { entry: { removed: boolean } }) { ch.entry.removed = true; return 'ok'; },
  };
  return { client: client as unknown as Client, channels };
}

describe('subscribeLive', () => {
  it('gives two subscribers of one table two channels; both keep working after one leaves', () => {
    const { client, channels } = fakeClient();
    const qc = new QueryClient();
    const stopA = subscribeLive(client, 'live', 'contacts', [['contacts', 'w1']], qc);
    subscribeLive(client, 'live', 'contacts', [['contacts', 'w1']], qc);
    expect(channels).toHaveLength(2);
    expect(channels[0].name).toMatch(/^live-contacts-\d+$/);
    expect(channels[0].name).not.toBe(channels[1].name);
    expect(channels[0].filter).toEqual({ event: '*', schema: 'public', table: 'contacts' });
    stopA();
    expect(channels[0].removed).toBe(true);
    expect(channels[1].removed).toBe(false);
    qc.setQueryData(['contacts', 'w1'], []);
    channels[1].handler();
    expect(qc.getQueryState(['contacts', 'w1'])?.isInvalidated).toBe(true);
  });

  it('invalidates every listed key and keys below them, nothing else', () => {
    const { client, channels } = fakeClient();
    const qc = new QueryClient();
    for (const k of [['deals', 'w1'], ['deals', 'w1', { stage: 'x' }], ['pipelines', 'w1'], ['deals', 'w2'], ['contacts', 'w1']]) qc.setQueryData(k, 1);
    subscribeLive(client, 'live-multi', 'deals', [['deals', 'w1'], ['pipelines', 'w1']], qc);
    expect(channels[0].name).toMatch(/^live-multi-deals-\d+$/);
    channels[0].handler();
    const stale = (k: unknown[]) => qc.getQueryState(k)?.isInvalidated;
    expect(stale(['deals', 'w1'])).toBe(true);
    expect(stale(['deals', 'w1', { stage: 'x' }])).toBe(true);
    expect(stale(['pipelines', 'w1'])).toBe(true);
    expect(stale(['deals', 'w2'])).toBe(false);
    expect(stale(['contacts', 'w1'])).toBe(false);
  });
});
