import { describe, expect, it, vi } from 'vitest';
import { ClientRegistry, type Client } from './clients';
import { guestStorageKey } from './config';

function fakeFactory() {
  const made: { url: string; guest: boolean; client: Client }[] = [];
  const factory = (url: string, _key: string, guest: boolean) => {
    const client = { url } as unknown as Client;
    made.push({ url, guest, client });
    return client;
  };
  return { made, factory };
}

const DEF = { url: 'https://haupt.example', anonKey: 'k0' };

describe('ClientRegistry', () => {
  it('reads unregistered workspaces from the default instance, registered ones from theirs', () => {
    const { factory } = fakeFactory();
    const r = new ClientRegistry(DEF, factory);
    expect(r.clientFor('w1')).toBe(r.default);
    expect(r.isRemote('w1')).toBe(false);
    const c = r.register({ workspace_id: 'w1', instanz_url: 'https://b.example/', anon_key: 'kb' });
    expect(r.clientFor('w1')).toBe(c);
    expect(c).not.toBe(r.default);
    expect(r.functionUrl('w1', 'einladung')).toBe('https://b.example/functions/v1/einladung');
    expect(r.publicKeyFor('w1')).toBe('kb');
    r.unregister('w1');
    expect(r.clientFor('w1')).toBe(r.default);
    expect(r.functionUrl('w1', 'ai')).toBe('https://haupt.example/functions/v1/ai');
    expect(r.publicKeyFor(null)).toBe('k0');
  });

  it('shares one client between two workspaces of one instance', () => {
    const { made, factory } = fakeFactory();
    const r = new ClientRegistry(DEF, factory);
    const a = r.register({ workspace_id: 'w1', instanz_url: 'https://b.example', anon_key: 'kb' });
    const b = r.register({ workspace_id: 'w2', instanz_url: 'https://b.example/', anon_key: 'kb' });
    expect(a).toBe(b);
    expect(made.filter((m) => m.guest)).toHaveLength(1);
  });

  it('groups by instance in order of first appearance', () => {
    const { factory } = fakeFactory();
    const r = new ClientRegistry(DEF, factory);
    const b = r.register({ workspace_id: 'b1', instanz_url: 'https://b.example', anon_key: 'kb' });
    r.register({ workspace_id: 'b2', instanz_url: 'https://b.example', anon_key: 'kb' });
    const groups = r.groupByInstance(['b1', 'd1', 'b2', 'd2']);
    expect(groups.map((g) => g.ids)).toEqual([['b1', 'b2'], ['d1', 'd2']]);
    expect(groups[0].client).toBe(b);
    expect(groups[1].client).toBe(r.default);
  });

  it('fan-out keeps the rows of healthy instances when one fails', async () => {
    const { factory } = fakeFactory();
    const r = new ClientRegistry(DEF, factory);
    r.register({ workspace_id: 'b1', instanz_url: 'https://b.example', anon_key: 'kb' });
    r.register({ workspace_id: 'c1', instanz_url: 'https://c.example', anon_key: 'kc' });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const calls: string[][] = [];
    const rows = await r.fanOut(['d1', 'b1', 'c1', 'd2'], async (client, ids) => {
      calls.push(ids);
      if ((client as unknown as { url: string }).url === 'https://b.example') throw new Error('unreachable');
      return ids.map((id) => ({ id }));
    });
    expect(calls).toHaveLength(3);
    expect(rows).toEqual([{ id: 'd1' }, { id: 'd2' }, { id: 'c1' }]);
    expect(warn).toHaveBeenCalledWith('Abfrage in einer Instanz fehlgeschlagen:', 'unreachable');
    warn.mockRestore();
  });
});

describe('guestStorageKey', () => {
  it('differs for instances whose host names share the first label', () => {
    const a = guestStorageKey('https://api.firm-a.de');
    const b = guestStorageKey('https://api.firm-b.de');
    expect(a).toMatch(/^kr-gast-api-[a-z0-9]+$/);
    expect(b).toMatch(/^kr-gast-api-[a-z0-9]+$/);
    expect(a).not.toBe(b);
  });
  it('is stable for one instance regardless of path or trailing slash', () => {
    expect(guestStorageKey('https://api.firm-a.de/')).toBe(guestStorageKey('https://api.firm-a.de'));
  });
  it('tells ports apart', () => {
    expect(guestStorageKey('http://127.0.0.1:8001')).not.toBe(guestStorageKey('http://127.0.0.1:8002'));
  });
});
