import { beforeEach, describe, expect, it } from 'vitest';
import { initRegistry, type Client } from '../../core/clients';
import { attachFiles } from './files';
import { signedUrl } from './storage';

const WS = '0b6f3c1e-2d4a-4f7b-9c8d-1e2f3a4b5c6d';
const GUEST_WS = '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d';

/** A client that records storage and table calls; inserts fail for names listed in `refuse`. */
function fakeClient(name: string, log: string[], refuse: Set<string>) {
  const bucket = {
    upload: async (key: string) => { log.push(`${name} upload ${key}`); return { error: null }; },
    remove: async (keys: string[]) => { log.push(`${name} remove ${keys.join(',')}`); return { error: null }; },
    createSignedUrl: async (key: string, secs: number) => ({ data: { signedUrl: `${name}/${key}?${secs}` }, error: null }),
  };
  return {
    storage: { from: () => bucket },
    from: () => ({
      insert: async (row: { name: string }) => {
        log.push(`${name} insert ${row.name}`);
        return { error: refuse.has(row.name) ? { message: 'new row violates row-level security policy' } : null };
      },
    }),
  } as unknown as Client;
}

let log: string[];
let refuse: Set<string>;

beforeEach(() => {
  log = [];
  refuse = new Set();
  const r = initRegistry({ url: 'https://haupt.example', anonKey: 'k' }, (url) => fakeClient(url.includes('gast') ? 'gast' : 'haupt', log, refuse));
  r.register({ workspace_id: GUEST_WS, instanz_url: 'https://gast.example', anon_key: 'g' });
});

const file = (name: string) => new File(['x'], name, { type: '' });

describe('attachFiles', () => {
  it('uploads and inserts in order; a failed insert removes its object and stops the batch', async () => {
    refuse.add('b.pdf');
    const done: number[] = [];
    await expect(attachFiles(WS, [file('a.pdf'), file('b.pdf'), file('c.pdf')], undefined, (n) => done.push(n)))
      .rejects.toThrow('new row violates row-level security policy');
    const bKey = log.find((l) => l.includes('upload') && l.endsWith('-b.pdf'))!.split(' ')[2];
    expect(log.map((l) => l.replace(/\/[0-9a-f]{8}-/, '/*-'))).toEqual([
      `haupt upload ${WS}/*-a.pdf`, 'haupt insert a.pdf',
      `haupt upload ${WS}/*-b.pdf`, 'haupt insert b.pdf', `haupt remove ${WS}/*-b.pdf`,
    ]);
    expect(log.at(-1)).toBe(`haupt remove ${bKey}`);
    expect(done).toEqual([1]);
  });

  it('stores files of a guest workspace on that workspace\'s instance', async () => {
    await attachFiles(GUEST_WS, [file('x.txt')]);
    expect(log.map((l) => l.split(' ')[0])).toEqual(['gast', 'gast']);
  });
});

describe('signedUrl', () => {
  it('reads keys by their first segment: a workspace id picks its instance, anything else the default', async () => {
    expect(await signedUrl(`${GUEST_WS}/abcd1234-x.pdf`, 60)).toBe(`gast/${GUEST_WS}/abcd1234-x.pdf?60`);
    expect(await signedUrl('archiv/abcd1234-x.pdf', 60)).toBe('haupt/archiv/abcd1234-x.pdf?60');
    expect(await signedUrl(`${WS}/abcd1234-x.pdf`)).toBe(`haupt/${WS}/abcd1234-x.pdf?3600`);
  });
});
