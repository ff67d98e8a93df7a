// Where the default instance lives. A build may name it (VITE_KONTORRA_URL / _ANON_KEY);
// otherwise the page belongs to the server that serves it and asks that server for its key.

export interface InstanceInfo {
  url: string;
  anonKey: string;
}

function trimUrl(u: string): string {
  return u.trim().replace(/\/+$/, '');
}

export async function loadDefaultInstance(
  origin: string = location.origin,
  fetchFn: typeof fetch = fetch,
): Promise<InstanceInfo> {
  const builtUrl = import.meta.env.VITE_KONTORRA_URL;
  const builtKey = import.meta.env.VITE_KONTORRA_ANON_KEY;
  if (builtKey) return { url: trimUrl(builtUrl || origin), anonKey: builtKey };
  const res = await fetchFn(`${origin}/kontorra-config.json`, { cache: 'no-store' });
  if (!res.ok) throw new Error(`kontorra-config.json: HTTP ${res.status}`);
  const cfg = (await res.json()) as { url?: unknown; anon_key?: unknown };
  if (typeof cfg.anon_key !== 'string' || !cfg.anon_key) throw new Error('kontorra-config.json ohne anon_key');
  const url = typeof cfg.url === 'string' && cfg.url ? cfg.url : builtUrl || origin;
  return { url: trimUrl(url), anonKey: cfg.anon_key };
}

// FNV-1a, 32 bit: short and stable; only has to tell instances apart, not resist attack.
function shortHash(s: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return (h >>> 0).toString(36);
}

/**
 * Session storage key of a guest instance. The first host label alone would let
 * api.firm-a.de and api.firm-b.de overwrite each other's session, so the full origin's hash follows.
 */
export function guestStorageKey(instanceUrl: string): string {
  const u = new URL(instanceUrl);
  const label = u.hostname.split('.')[0] || 'instanz';
  return `kr-gast-${label}-${shortHash(u.origin)}`;
}
