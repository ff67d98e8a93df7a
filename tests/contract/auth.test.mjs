// Auth contract: sign-in, refresh, user, password change, reset mail and link, one-time tokens, sign-out.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startInstance, createWorkspace, randomPassword } from './harness.mjs';

let inst, W;
const users = {};

function decodeJwt(token) {
  const parts = token.split('.');
  assert.equal(parts.length, 3, 'JWT has three parts');
  for (const p of parts) assert.match(p, /^[A-Za-z0-9_-]+$/, 'unpadded base64url');
  return JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
}

// Mail bodies may be quoted-printable or base64; return every readable form of the file.
function mailTexts(file) {
  const raw = fs.readFileSync(file, 'utf8');
  const texts = [raw];
  texts.push(raw.replace(/=\r?\n/g, '').replace(/=([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))));
  for (const m of raw.matchAll(/\r?\n\r?\n([A-Za-z0-9+/=\r\n]{40,})/g)) {
    try { texts.push(Buffer.from(m[1].replace(/\s+/g, ''), 'base64').toString('utf8')); } catch { /* not base64 */ }
  }
  return texts;
}

function recoveryLinkFor(email) {
  for (const f of inst.outboxFiles()) {
    const texts = mailTexts(f);
    if (!texts.some((t) => t.toLowerCase().includes(email.toLowerCase()))) continue;
    for (const t of texts) {
      const m = t.match(/https?:\/\/[^\s"'<>]*\/auth\/v1\/verify\?[^\s"'<>]+/);
      if (m) return { file: f, link: new URL(m[0].replace(/&amp;/g, '&')) };
    }
  }
  return null;
}

async function follow(link) {
  return fetch(inst.url + link.pathname + link.search, { redirect: 'manual' });
}

before(async () => {
  inst = await startInstance();
  const boss = await inst.signIn(inst.owner.email, inst.owner.password);
  W = await createWorkspace(boss.client, 'Auth GmbH');
  for (const name of ['anna', 'bernd', 'carla', 'dora']) {
    users[name] = { email: `${name}@kontorra.test`, password: randomPassword() };
    await inst.addMember(W.id, users[name].email, 'member', users[name].password);
  }
});
after(async () => { await inst?.close(); });

describe('sign-in', () => {
  test('password sign-in gives a full session with user and a well-formed token', async () => {
    const c = inst.client();
    const before = Math.floor(Date.now() / 1000);
    const { data, error } = await c.auth.signInWithPassword(users.anna);
    assert.equal(error, null);
    const s = data.session;
    assert.ok(s.access_token && s.refresh_token);
    assert.equal(s.token_type, 'bearer');
    assert.ok(s.expires_in > 120, String(s.expires_in));
    assert.ok(Math.abs(s.expires_at - (before + s.expires_in)) <= 5, `expires_at ${s.expires_at}`);
    assert.equal(data.user.email, users.anna.email);
    assert.match(data.user.id, /^[0-9a-f-]{36}$/);
    assert.equal(data.user.aud, 'authenticated');
    assert.equal(typeof data.user.app_metadata, 'object');
    assert.equal(typeof data.user.user_metadata, 'object');
    assert.ok(!Number.isNaN(Date.parse(data.user.created_at)));
    const claims = decodeJwt(s.access_token);
    assert.equal(claims.sub, data.user.id);
    assert.equal(claims.role, 'authenticated');
    assert.equal(claims.exp, s.expires_at);
    assert.ok(claims.session_id);
    assert.equal(decodeJwt(inst.anonKey).role, 'anon');
  });

  const wrong = [
    ['wrong password', () => ({ email: users.anna.email, password: 'falsch-123456' })],
    ['unknown e-mail', () => ({ email: 'niemand@kontorra.test', password: 'falsch-123456' })],
    ['e-mail in other case with wrong password', () => ({ email: users.anna.email.toUpperCase(), password: 'falsch-123456' })],
  ];
  for (const [name, creds] of wrong) {
    test(`${name}: Invalid login credentials`, async () => {
      const { data, error } = await inst.client().auth.signInWithPassword(creds());
      assert.equal(data.session, null);
      assert.equal(error?.message, 'Invalid login credentials');
      assert.equal(error.status, 400);
      assert.equal(error.code, 'invalid_credentials');
    });
  }

  test('the error body carries the versioned code and is JSON', async () => {
    const r = await inst.fetch('/auth/v1/token?grant_type=password', { method: 'POST', body: { email: users.anna.email, password: 'falsch-123456', gotrue_meta_security: {} } });
    assert.equal(r.status, 400);
    assert.equal(r.json.code, 'invalid_credentials');
    assert.equal(r.json.error_code, 'invalid_credentials');
    assert.ok(r.headers.get('x-supabase-api-version'));
    assert.ok(!r.text.includes(users.anna.password));
  });

  test('signUp is refused', async () => {
    const { data, error } = await inst.client().auth.signUp({ email: 'neu@kontorra.test', password: randomPassword() });
    assert.equal(error?.message, 'Signups not allowed for this instance');
    assert.equal(data.session, null);
    assert.ok(error.status >= 400 && error.status < 500);
    const again = await inst.client().auth.signInWithPassword({ email: 'neu@kontorra.test', password: 'x-123456' });
    assert.equal(again.error?.message, 'Invalid login credentials');
  });
});

describe('session', () => {
  test('refresh rotates; the just-rotated token still works once more', async () => {
    const { client, session } = await inst.signIn(users.bernd.email, users.bernd.password);
    const r1 = await client.auth.refreshSession();
    assert.equal(r1.error, null);
    assert.ok(r1.data.session.access_token);
    assert.notEqual(r1.data.session.refresh_token, session.refresh_token);
    assert.equal(r1.data.user.id, session.user.id);
    // A second tab still holding the parent token gets a valid session, not an error.
    const other = inst.client();
    const r2 = await other.auth.refreshSession({ refresh_token: session.refresh_token });
    assert.equal(r2.error, null, JSON.stringify(r2.error));
    assert.equal(r2.data.user.id, session.user.id);
    const u = await other.auth.getUser();
    assert.equal(u.data.user?.id, session.user.id);
  });

  test('unknown refresh token is refused with a 4xx', async () => {
    const r = await inst.client().auth.refreshSession({ refresh_token: 'gibtsnicht0123456789' });
    assert.ok(r.error);
    assert.ok(r.error.status >= 400 && r.error.status < 500, String(r.error.status));
    assert.equal(r.data.session, null);
  });

  test('getUser returns the user at top level; without a valid token it fails', async () => {
    const { client, user, session } = await inst.signIn(users.carla.email, users.carla.password);
    const { data, error } = await client.auth.getUser();
    assert.equal(error, null);
    assert.equal(data.user.id, user.id);
    assert.equal(data.user.email, users.carla.email);
    const raw = await inst.fetch('/auth/v1/user', { token: session.access_token });
    assert.equal(raw.status, 200);
    assert.equal(raw.json.id, user.id);
    for (const token of [inst.anonKey, 'kein.gueltiges.token', session.access_token.slice(0, -4) + 'AAAA']) {
      const bad = await inst.fetch('/auth/v1/user', { token });
      assert.ok(bad.status === 401 || bad.status === 403, `token ${token.slice(0, 12)}…: ${bad.status}`);
      assert.equal(typeof (bad.json?.message ?? bad.json?.msg), 'string');
    }
    const none = await inst.client().auth.getUser();
    assert.equal(none.error?.message, 'Auth session missing!');
  });

  test('signOut ends the session server-side', async () => {
    const { client, session } = await inst.signIn(users.carla.email, users.carla.password);
    const out = await inst.fetch('/auth/v1/logout?scope=global', { method: 'POST', token: session.access_token });
    assert.ok(out.status === 204 || out.status === 200, String(out.status));
    const r = await inst.client().auth.refreshSession({ refresh_token: session.refresh_token });
    assert.ok(r.error, 'refresh after logout must fail');
    const u = await inst.fetch('/auth/v1/user', { token: session.access_token });
    assert.ok(u.status === 401 || u.status === 403, `user after logout: ${u.status}`);
    // The client's own signOut clears its state.
    const again = await inst.signIn(users.carla.email, users.carla.password);
    const so = await again.client.auth.signOut();
    assert.equal(so.error, null);
    assert.equal((await again.client.auth.getSession()).data.session, null);
    void client;
  });
});

describe('password change', () => {
  test('same password, short password, then a real change', async () => {
    const { client } = await inst.signIn(users.dora.email, users.dora.password);
    const same = await client.auth.updateUser({ password: users.dora.password });
    assert.equal(same.error?.message, 'New password should be different from the old password.');
    assert.equal(same.error.code, 'same_password');
    const short = await client.auth.updateUser({ password: 'abc' });
    assert.equal(short.error?.message, 'Password should be at least 6 characters.');
    assert.equal(short.error.code, 'weak_password');
    const neu = randomPassword();
    const ok = await client.auth.updateUser({ password: neu });
    assert.equal(ok.error, null, JSON.stringify(ok.error));
    assert.equal(ok.data.user.email, users.dora.email);
    // The session stays valid.
    assert.equal((await client.auth.getUser()).data.user?.email, users.dora.email);
    const old = await inst.client().auth.signInWithPassword(users.dora);
    assert.equal(old.error?.message, 'Invalid login credentials');
    users.dora.password = neu;
    const fresh = await inst.client().auth.signInWithPassword(users.dora);
    assert.equal(fresh.error, null);
  });
});

describe('password reset', () => {
  test('reset mail lands in the outbox; its link redirects with a recovery session', async () => {
    const redirectTo = `${inst.url}/`;
    const { data, error } = await inst.client().auth.resetPasswordForEmail(users.anna.email, { redirectTo });
    assert.equal(error, null);
    assert.deepEqual(data, {});
    const found = recoveryLinkFor(users.anna.email);
    assert.ok(found, `no .eml with a verify link for ${users.anna.email} in ${inst.outboxFiles().join(', ')}`);
    assert.equal(fs.statSync(found.file).mode & 0o077, 0, 'outbox mail is private to the server');
    assert.equal(found.link.searchParams.get('type'), 'recovery');
    assert.ok(found.link.searchParams.get('token'));
    assert.equal(found.link.searchParams.get('redirect_to'), redirectTo);
    const res = await follow(found.link);
    assert.ok(res.status >= 300 && res.status < 400, `status ${res.status}`);
    const loc = res.headers.get('location');
    assert.ok(loc.startsWith(redirectTo + '#'), loc);
    const frag = new URLSearchParams(loc.slice(loc.indexOf('#') + 1));
    for (const k of ['access_token', 'refresh_token', 'expires_in', 'token_type']) assert.ok(frag.get(k), `fragment lacks ${k}`);
    assert.equal(frag.get('type'), 'recovery');
    assert.equal(frag.get('token_type'), 'bearer');
    // The fragment session is a real one: it reads the user and may set a new password.
    const me = await inst.fetch('/auth/v1/user', { token: frag.get('access_token') });
    assert.equal(me.json?.email, users.anna.email);
    const neu = randomPassword();
    const put = await inst.fetch('/auth/v1/user', { method: 'PUT', token: frag.get('access_token'), body: { password: neu } });
    assert.equal(put.status, 200, put.text);
    users.anna.password = neu;
    assert.equal((await inst.client().auth.signInWithPassword(users.anna)).error, null);
    // One-time: the same link gives no second session.
    const again = await follow(found.link);
    const loc2 = again.headers.get('location') || '';
    assert.ok(!loc2.includes('access_token='), `link worked twice: ${again.status} ${loc2}`);
    assert.ok(again.status < 500);
  });

  test('a foreign redirect_to never receives the session', async () => {
    const evil = 'https://boese.example/fang';
    const { error } = await inst.client().auth.resetPasswordForEmail(users.carla.email, { redirectTo: evil });
    assert.equal(error, null);
    const found = recoveryLinkFor(users.carla.email);
    assert.ok(found, 'no reset mail for carla');
    assert.ok(!(found.link.searchParams.get('redirect_to') || '').startsWith('https://boese.example'), 'mail link points at the foreign site');
    const forged = new URL(found.link);
    forged.searchParams.set('redirect_to', evil);
    const res = await follow(forged);
    const loc = res.headers.get('location') || '';
    assert.ok(!loc.startsWith('https://boese.example'), `session sent to ${loc.split('#')[0]}`);
  });

  test('reset for an unknown address answers the same and sends nothing', async () => {
    const before = inst.outboxFiles().length;
    const { data, error } = await inst.client().auth.resetPasswordForEmail('niemand@kontorra.test', { redirectTo: `${inst.url}/` });
    assert.equal(error, null);
    assert.deepEqual(data, {});
    assert.equal(inst.outboxFiles().length, before);
  });

  test('admin outbox lists the mails', async () => {
    const out = await inst.admin('admin', 'outbox', '--data', inst.dataDir);
    const names = inst.outboxFiles().map((f) => f.split('/').pop());
    assert.ok(names.length > 0);
    for (const n of names) assert.ok(out.includes(n), `outbox listing lacks ${n}`);
  });

  test('verifyOtp with a recovery token hash from a mail signs in once', async () => {
    await inst.client().auth.resetPasswordForEmail(users.bernd.email, { redirectTo: `${inst.url}/` });
    const found = recoveryLinkFor(users.bernd.email);
    assert.ok(found);
    const c = inst.client();
    const r = await c.auth.verifyOtp({ token_hash: found.link.searchParams.get('token'), type: 'recovery' });
    assert.equal(r.error, null, JSON.stringify(r.error));
    assert.equal(r.data.user?.email, users.bernd.email);
    assert.ok(r.data.session?.access_token && r.data.session?.refresh_token);
    const twice = await inst.client().auth.verifyOtp({ token_hash: found.link.searchParams.get('token'), type: 'recovery' });
    assert.ok(twice.error, 'a one-time token works only once');
  });

  const bogus = [
    ['magiclink', 'abcdef0123456789abcdef0123456789abcdef0123456789abcdef01'],
    ['magiclink', ''],
    ['recovery', 'x'],
  ];
  for (const [type, hash] of bogus) {
    test(`verifyOtp with a made-up ${type} hash "${hash.slice(0, 8)}" fails cleanly`, async () => {
      const r = await inst.client().auth.verifyOtp({ token_hash: hash, type });
      assert.ok(r.error);
      assert.ok(r.error.status >= 400 && r.error.status < 500, String(r.error.status));
      assert.equal(r.data.session, null);
    });
  }
});
