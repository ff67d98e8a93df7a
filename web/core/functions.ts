// Server-function calls (client invocation and direct request) and the German error text of a failure.
import { reg } from './clients';

interface WithResponse {
  context?: unknown;
  response?: unknown;
  message?: string;
}

function responseOf(err: unknown): Response | null {
  const e = err as WithResponse | null;
  for (const r of [e?.context, e?.response]) {
    if (r && typeof r === 'object' && typeof (r as Response).status === 'number' && typeof (r as Response).text === 'function')
      return r as Response;
  }
  return null;
}

/** German message for a failed server-function call; the body's own error text wins over the status. */
export async function functionErrorText(err: unknown, fallback: string): Promise<string> {
  const res = responseOf(err);
  if (res) {
    let body = '';
    try {
      body = await res.clone().text();
    } catch {
      body = '';
    }
    try {
      const j = JSON.parse(body) as { error?: unknown; message?: unknown };
      if (j && typeof j === 'object') {
        if (typeof j.error === 'string' && j.error) return j.error;
        if (typeof j.message === 'string' && j.message) return j.message;
      }
    } catch {
      /* not JSON */
    }
    const t = body.trim();
    if (t && !t.startsWith('<')) return t.slice(0, 300);
    if (res.status === 401 || res.status === 403) return 'Keine Berechtigung für diese Aktion.';
    if (res.status === 429) return 'Zu viele Anfragen — bitte einen Moment warten.';
    if (res.status >= 500) return `${fallback} (Server ${res.status})`;
  }
  const msg = (err as WithResponse | null)?.message ?? '';
  if (!msg || /non-2xx/i.test(msg)) return fallback;
  return msg;
}

/** Client invocation form: the workspace's client adds token and key. */
export async function invokeFunction<T = unknown>(
  workspaceId: string | null,
  name: string,
  body: unknown,
  fallback: string,
): Promise<T> {
  const { data, error } = await reg().clientFor(workspaceId).functions.invoke(name, { body: body as Record<string, unknown> });
  if (error) throw new Error(await functionErrorText(error, fallback));
  return data as T;
}

export interface DirectOptions {
  /** Calls made before anyone is signed in (invitation info/accept) send only the public key. */
  anonymous?: boolean;
  fetchFn?: typeof fetch;
}

/** Direct request form: POST to the function URL; unreadable bodies count as {}. */
export async function callFunctionDirect<T extends object = Record<string, unknown>>(
  workspaceId: string | null,
  name: string,
  body: unknown,
  fallback: string,
  opts: DirectOptions = {},
): Promise<T> {
  const r = reg();
  const headers: Record<string, string> = {
    apikey: r.publicKeyFor(workspaceId),
    'content-type': 'application/json',
  };
  if (!opts.anonymous) {
    const { data } = await r.clientFor(workspaceId).auth.getSession();
    const token = data.session?.access_token;
    if (!token) throw new Error('Nicht angemeldet.');
    headers.Authorization = `Bearer ${token}`;
  }
  const res = await (opts.fetchFn ?? fetch)(r.functionUrl(workspaceId, name), {
    method: 'POST',
    headers,
    body: JSON.stringify(body ?? {}),
  });
  let json: unknown = {};
  try {
    json = await res.json();
  } catch {
    json = {};
  }
  if (json === null || typeof json !== 'object') json = {};
  if (!res.ok) {
    const e = (json as { error?: unknown }).error;
    throw new Error(typeof e === 'string' && e ? e : fallback);
  }
  return json as T;
}
