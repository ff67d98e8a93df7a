// Server functions through the official client and the page's direct-request form: who may
// call, the error body, content types, size limit, and the page's error-text rules applied to
// real answers of the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createClient } from '@supabase/supabase-js';
import { WebSocket } from 'ws';
import { Instance, buildWorld } from './harness.mjs';

const BODY_LIMIT = 256 * 1024;

// The diagnostic functions exist only when the instance is started with the test setting.
class DiagnosticInstance extends Instance {
  async start() {
    fs.writeFileSync(path.join(this.dataDir, 'config.json'), JSON.stringify({ diagnostics: true, body_limit: BODY_LIMIT }));
    return super.start();
  }
}

let inst, world, U;

before(async () => {
  inst = new DiagnosticInstance();
  try {
    await inst.init();
  } catch (e) {
    await inst.close().catch(() => {});
    throw e;
  }
  world = await buildWorld(inst);
  U = world.users;
});
after(async () => { await inst?.close(); });

// The page's rules for the message of a failed server-function call.
async function errorText(error, fallback) {
  const res = error?.context instanceof Response ? error.context : null;
  if (res) {
    let text = '';
    try { text = await res.text(); } catch { text = ''; }
    try {
      const body = JSON.parse(text);
      if (body && typeof body.error === 'string' && body.error) return body.error;
      if (body && typeof body.message === 'string' && body.message) return body.message;
    } catch { /* not JSON */ }
    const trimmed = text.trim();
    if (trimmed && !trimmed.startsWith('<')) return trimmed.slice(0, 300);
    if (res.status === 401 || res.status === 403) return 'Keine Berechtigung für diese Aktion.';
    if (res.status === 429) return 'Zu viele Anfragen — bitte einen Moment warten.';
    if (res.status >= 500) return `${fallback} (Server ${res.status})`;
  }
  const own = error?.message ?? '';
  if (!own || /non-2xx/i.test(own)) return fallback;
  return own;
}

// The direct-request form: POST with bearer token, public key and JSON; body read as JSON.
async function direct(name, body, token) {
  const headers = { apikey: inst.anonKey, 'content-type': 'application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(`${inst.url}/functions/v1/${name}`, { method: 'POST', headers, body: JSON.stringify(body) });
  let json = {};
  try { json = await res.json(); } catch { json = {}; }
  return { ok: res.ok, status: res.status, json };
}

test('the error-text rules give the expected message for real answers', async () => {
  const cases = [
    [{ status: 403, kind: 'html', text: 'Forbidden' }, 'Keine Berechtigung für diese Aktion.'],
    [{ status: 401, kind: 'empty' }, 'Keine Berechtigung für diese Aktion.'],
    [{ status: 429, kind: 'empty' }, 'Zu viele Anfragen — bitte einen Moment warten.'],
    [{ status: 502, kind: 'empty' }, 'Aktion fehlgeschlagen (Server 502)'],
    [{ status: 503, kind: 'html', text: 'down' }, 'Aktion fehlgeschlagen (Server 503)'],
    [{ status: 422, kind: 'json', text: 'Die Rechnung ist schon festgeschrieben.' }, 'Die Rechnung ist schon festgeschrieben.'],
    [{ status: 400, kind: 'message', text: 'Nur message' }, 'Nur message'],
    [{ status: 500, kind: 'text', text: '  Kaputt im Text  ' }, 'Kaputt im Text'],
    [{ status: 400, kind: 'empty' }, 'Aktion fehlgeschlagen'],
  ];
  for (const [body, expected] of cases) {
    const { data, error } = await world.anon.functions.invoke('diag-respond', { body });
    assert.equal(data, null, JSON.stringify(body));
    assert.equal(error?.name, 'FunctionsHttpError', JSON.stringify(body));
    assert.equal(error.context.status, body.status);
    assert.equal(await errorText(error, 'Aktion fehlgeschlagen'), expected, JSON.stringify(body));
  }
  // No response at all: the client's own message.
  const dead = createClient('http://127.0.0.1:9', inst.anonKey, { auth: { persistSession: false }, realtime: { transport: WebSocket } });
  const { error } = await dead.functions.invoke('diag-respond', { body: {} });
  assert.equal(await errorText(error, 'Aktion fehlgeschlagen'), error.message);
  assert.ok(error.message);
});

test('signed-in callers reach user functions; anonymous callers get 401 "Nicht angemeldet."', async () => {
  const me = await U.member.client.functions.invoke('diag-echo', { body: { workspace_id: world.A.id } });
  assert.equal(me.error, null);
  assert.equal(me.data.user_id, U.member.user.id);
  assert.deepEqual(me.data.body, { workspace_id: world.A.id });
  assert.equal(me.data.content_type, 'application/json');

  const anon = await world.anon.functions.invoke('diag-echo', { body: {} });
  assert.equal(anon.error?.name, 'FunctionsHttpError');
  assert.equal(anon.error.context.status, 401);
  assert.deepEqual(await anon.error.context.json(), { error: 'Nicht angemeldet.' });

  const forged = await direct('diag-echo', {}, 'eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.AAAA');
  assert.equal(forged.status, 401);
  assert.equal(forged.json.error, 'Nicht angemeldet.');
  const noBearer = await direct('diag-echo', {}, null);
  assert.equal(noBearer.status, 401);
  const allowed = await direct('diag-respond', { status: 200, kind: 'json', text: 'x' }, null);
  assert.equal(allowed.status, 200);
  assert.deepEqual(allowed.json, { error: 'x' });
  const missing = await direct('gibt-es-nicht', {}, U.member.session.access_token);
  assert.equal(missing.status, 404);
  assert.equal(typeof missing.json.error, 'string');
});

test('answers carry their content type, never a relay error, and hide internal failures', async () => {
  const text = await world.anon.functions.invoke('diag-respond', { body: { status: 200, kind: 'text', text: 'hallo' } });
  assert.equal(text.data, 'hallo');
  const pdf = await world.anon.functions.invoke('diag-respond', { body: { status: 200, kind: 'pdf', text: 'x' } });
  assert.ok(pdf.data instanceof Blob);
  assert.equal(pdf.data.type, 'application/pdf');
  const relay = await world.anon.functions.invoke('diag-respond', { body: { status: 502, kind: 'relay' } });
  assert.equal(relay.error?.name, 'FunctionsHttpError');
  const boom = await U.member.client.functions.invoke('diag-throw', { body: {} });
  assert.equal(boom.error.context.status, 500);
  const body = await boom.error.context.text();
  assert.deepEqual(JSON.parse(body), { error: 'Interner Fehler.' });
  assert.ok(!body.includes('secret'));
});

test('bodies above the size limit are refused with 413, bad JSON with 400', async () => {
  const big = await U.member.client.functions.invoke('diag-echo', { body: { pad: 'x'.repeat(BODY_LIMIT + 10) } });
  assert.equal(big.error?.context?.status, 413);
  const bad = await fetch(`${inst.url}/functions/v1/diag-respond`, {
    method: 'POST', headers: { apikey: inst.anonKey, 'content-type': 'application/json' }, body: '{nope',
  });
  assert.equal(bad.status, 400);
  assert.equal(typeof (await bad.json()).error, 'string');
});
