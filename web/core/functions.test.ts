import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FunctionsFetchError, FunctionsHttpError } from '@supabase/supabase-js';
import { callFunctionDirect, functionErrorText } from './functions';
import { initRegistry, type Client } from './clients';

const httpError = (status: number, body: string, type = 'text/html') =>
  new FunctionsHttpError(new Response(body || null, { status, headers: { 'content-type': type } }));

describe('functionErrorText', () => {
  it.each([
    ['403 with an HTML page', httpError(403, '<html><body>Forbidden</body></html>'), 'Keine Berechtigung für diese Aktion.'],
    ['401 with empty body', httpError(401, ''), 'Keine Berechtigung für diese Aktion.'],
    ['429 with empty body', httpError(429, ''), 'Zu viele Anfragen — bitte einen Moment warten.'],
    ['502 with empty body', httpError(502, ''), 'Senden fehlgeschlagen (Server 502)'],
    ['500 with HTML', httpError(500, '<!doctype html><p>x</p>'), 'Senden fehlgeschlagen (Server 500)'],
    ['JSON error field', httpError(400, '{"error":"Postfach voll"}', 'application/json'), 'Postfach voll'],
    ['JSON message field', httpError(500, '{"message":"kaputt"}', 'application/json'), 'kaputt'],
    ['plain text body', httpError(500, '  Zeitüberschreitung beim Abruf  ', 'text/plain'), 'Zeitüberschreitung beim Abruf'],
    ['404 with HTML and no rule', httpError(404, '<html/>'), 'Senden fehlgeschlagen'],
    ['network failure', new FunctionsFetchError(new Error('offline')), 'Failed to send a request to the Edge Function'],
    ['plain error', new Error('Etwas ging schief'), 'Etwas ging schief'],
    ['empty message', new Error(''), 'Senden fehlgeschlagen'],
    ['NON-2XX in message', new Error('Function returned a NON-2XX code'), 'Senden fehlgeschlagen'],
  ])('%s', async (_name, err, expected) => {
    expect(await functionErrorText(err, 'Senden fehlgeschlagen')).toBe(expected);
  });

  it('cuts long text bodies to 300 characters', async () => {
    const text = await functionErrorText(httpError(500, 'x'.repeat(400), 'text/plain'), 'f');
    expect(text).toBe('x'.repeat(300));
  });
});

describe('callFunctionDirect', () => {
  let fakeSession: { access_token: string } | null;
  beforeEach(() => {
    fakeSession = { access_token: 'user-token' };
    const fake = { auth: { getSession: async () => ({ data: { session: fakeSession } }) } } as unknown as Client;
    initRegistry({ url: 'https://a.example', anonKey: 'anon-a' }, () => fake);
  });

  it('sends token, key and JSON body to the function URL', async () => {
    const fetchFn = vi.fn(async (_u: string, _i: RequestInit) => new Response('{"ok":true}', { status: 200 }));
    const out = await callFunctionDirect(null, 'mail-account', { a: 1 }, 'f', { fetchFn: fetchFn as unknown as typeof fetch });
    expect(out).toEqual({ ok: true });
    const [url, init] = fetchFn.mock.calls[0];
    expect(url).toBe('https://a.example/functions/v1/mail-account');
    expect(init.headers).toEqual({ apikey: 'anon-a', 'content-type': 'application/json', Authorization: 'Bearer user-token' });
    expect(init.body).toBe('{"a":1}');
  });

  it('anonymous calls carry only key and content type', async () => {
    fakeSession = null;
    const fetchFn = vi.fn(async () => new Response('not json', { status: 200 }));
    const out = await callFunctionDirect(null, 'einladung', { action: 'info' }, 'f', { anonymous: true, fetchFn: fetchFn as unknown as typeof fetch });
    expect(out).toEqual({});
    expect((fetchFn.mock.calls[0] as unknown as [string, RequestInit])[1].headers).toEqual({ apikey: 'anon-a', 'content-type': 'application/json' });
  });

  it('fails before sending when a session is needed and missing', async () => {
    fakeSession = null;
    const fetchFn = vi.fn();
    await expect(callFunctionDirect(null, 'ai', {}, 'f', { fetchFn: fetchFn as unknown as typeof fetch })).rejects.toThrow('Nicht angemeldet.');
    expect(fetchFn).not.toHaveBeenCalled();
  });

  it.each([
    ['error field', 400, '{"error":"Token abgelaufen"}', 'Token abgelaufen'],
    ['unreadable body', 502, '', 'Fallback'],
    ['JSON without error', 500, '{"detail":"x"}', 'Fallback'],
  ])('non-OK answer with %s', async (_n, status, body, msg) => {
    const fetchFn = async () => new Response(body || null, { status });
    await expect(callFunctionDirect(null, 'x', {}, 'Fallback', { fetchFn: fetchFn as unknown as typeof fetch })).rejects.toThrow(msg);
  });
});
