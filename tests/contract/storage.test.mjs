// File storage through the official client: uploads without overwrite, signed links with a
// lifetime, downloads inline and as attachment, removal, and the workspace boundary.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startInstance, buildWorld } from './harness.mjs';

let inst, world, A, B, U;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const bucket = (who) => U[who].client.storage.from('documents');
const keyIn = (ws, name) => `${ws.id}/${Math.random().toString(16).slice(2, 10)}-${name}`;

before(async () => {
  inst = await startInstance();
  world = await buildWorld(inst);
  ({ A, B, users: U } = world);
});
after(async () => { await inst?.close(); });

test('a File upload (multipart) keeps its type; a second upload of the key is refused', async () => {
  const key = keyIn(A, 'Rechnung_Marz__final_.pdf');
  const file = new File(['%PDF-1.7 Rechnung'], 'Rechnung März (final).pdf', { type: 'application/pdf' });
  const up = await bucket('member').upload(key, file, { cacheControl: '3600', upsert: false });
  assert.equal(up.error, null, JSON.stringify(up.error));
  assert.equal(up.data.path, key);
  assert.equal(up.data.fullPath, `documents/${key}`);

  const again = await bucket('member').upload(key, new Blob(['other'], { type: 'text/plain' }));
  assert.ok(again.error, 'duplicate upload must fail');
  assert.equal(again.error.message, 'The resource already exists');
  assert.equal(String(again.error.statusCode), '409');

  const link = await bucket('member').createSignedUrl(key, 60);
  assert.equal(link.error, null);
  const res = await fetch(link.data.signedUrl);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'application/pdf');
  assert.match(res.headers.get('content-disposition'), /^inline/);
  assert.equal(await res.text(), '%PDF-1.7 Rechnung');  // the first upload stays
});

test('a raw upload with a name needing encoding, downloads inline and as attachment', async () => {
  const key = `${A.id}/0a1b2c3d-Beleg Nr 1.txt`;
  const up = await bucket('member').upload(key, new TextEncoder().encode('hallo welt'), { contentType: 'text/plain' });
  assert.equal(up.error, null, JSON.stringify(up.error));

  const plain = await bucket('guest').createSignedUrl(key, 60);  // a guest may view
  assert.equal(plain.error, null);
  const inline = await fetch(plain.data.signedUrl);
  assert.equal(inline.status, 200);
  assert.equal(await inline.text(), 'hallo welt');
  assert.equal(inline.headers.get('content-type'), 'text/plain');

  const own = await fetch((await bucket('member').createSignedUrl(key, 60, { download: true })).data.signedUrl);
  assert.equal(own.status, 200);
  assert.match(own.headers.get('content-disposition'), /^attachment; filename="0a1b2c3d-Beleg Nr 1.txt"/);

  const named = await bucket('member').createSignedUrl(key, 60, { download: 'Rechnung März.txt' });
  const res = await fetch(named.data.signedUrl);
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-disposition'), /^attachment; .*filename\*=UTF-8''Rechnung%20M%C3%A4rz\.txt$/);
});

test('links expire, and tampered or transplanted tokens are refused', async () => {
  const key = keyIn(A, 'a.txt');
  const other = keyIn(A, 'b.txt');
  assert.equal((await bucket('member').upload(key, 'a', { contentType: 'text/plain' })).error, null);
  assert.equal((await bucket('member').upload(other, 'b', { contentType: 'text/plain' })).error, null);

  const short = await bucket('member').createSignedUrl(key, 1);
  const long = await bucket('member').createSignedUrl(key, 600);
  const token = new URL(long.data.signedUrl).searchParams.get('token');
  const last = token.at(-1) === 'A' ? 'B' : 'A';
  const base = new URL(long.data.signedUrl);

  const tampered = new URL(base); tampered.searchParams.set('token', token.slice(0, -1) + last);
  const moved = new URL(base); moved.pathname = moved.pathname.replace(/[^/]+$/, encodeURIComponent(other.split('/')[1]));
  const noToken = new URL(base); noToken.search = '';
  for (const [what, url] of [['tampered', tampered], ['other key', moved], ['no token', noToken]]) {
    const r = await fetch(url);
    assert.equal(r.status, 400, what);
    assert.equal((await r.json()).error, 'InvalidJWT', what);
  }
  assert.equal((await fetch(base)).status, 200);
  await sleep(2100);
  const expired = await fetch(short.data.signedUrl);
  assert.equal(expired.status, 400);
  assert.match((await expired.json()).message, /expired/);
});

test('another workspace\'s keys are refused for upload, links and removal', async () => {
  const key = keyIn(A, 'intern.pdf');
  assert.equal((await bucket('member').upload(key, 'A-intern', { contentType: 'application/pdf' })).error, null);

  const intrude = await bucket('bonly').upload(keyIn(A, 'x.pdf'), 'x');
  assert.ok(intrude.error);
  assert.equal(intrude.error.status, 403);
  const peek = await bucket('bonly').createSignedUrl(key, 60);
  assert.ok(peek.error, 'a member of B got a link to an object of A');
  const guestUpload = await bucket('guest').upload(keyIn(A, 'g.pdf'), 'g');
  assert.equal(guestUpload.error?.status, 403);
  const anonUpload = await world.anon.storage.from('documents').upload(keyIn(A, 'anon.pdf'), 'x');
  assert.ok(anonUpload.error);

  const rm = await bucket('bonly').remove([key]);
  assert.deepEqual(rm.data, []);
  const still = await bucket('member').createSignedUrl(key, 60);
  assert.equal(still.error, null);

  // B's own area works for B.
  assert.equal((await bucket('bonly').upload(keyIn(B, 'b.pdf'), 'b')).error, null);
});

test('unsafe keys are refused with 400', async () => {
  const paths = [
    `/storage/v1/object/documents/${A.id}/%2E%2E/${B.id}/x.pdf`,
    `/storage/v1/object/documents/${A.id}//x.pdf`,
    `/storage/v1/object/documents/${A.id}/a%5Cb.pdf`,
    `/storage/v1/object/documents/only-a-name.pdf`,
  ];
  // node:http sends the path as written (fetch would resolve the dot segments first).
  const post = (p) => new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: inst.port, path: p, method: 'POST',
      headers: { apikey: inst.anonKey, authorization: `Bearer ${U.member.session.access_token}`, 'content-type': 'text/plain' },
    }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end('x');
  });
  for (const p of [...paths, `/storage/v1/object/documents/${A.id}/../${B.id}/y.pdf`]) {
    const r = await post(p);
    assert.equal(r.status, 400, `${p}: ${r.body}`);
    assert.equal(JSON.parse(r.body).statusCode, '400');
  }
});

test('batch links and removal', async () => {
  const k1 = keyIn(A, 'eins.txt');
  assert.equal((await bucket('member').upload(k1, 'eins', { contentType: 'text/plain' })).error, null);
  const many = await bucket('member').createSignedUrls([k1, `${A.id}/fehlt.txt`], 60);
  assert.equal(many.error, null);
  assert.equal(many.data.length, 2);
  assert.equal(many.data[0].error, null);
  assert.equal(await (await fetch(many.data[0].signedUrl)).text(), 'eins');
  assert.ok(many.data[1].error);
  assert.equal(many.data[1].signedUrl, null);

  const rm = await bucket('member').remove([k1]);
  assert.equal(rm.error, null);
  assert.deepEqual(rm.data.map((o) => o.name), [k1]);
  assert.equal((await fetch(many.data[0].signedUrl)).status, 404);
  assert.ok((await bucket('member').createSignedUrl(k1, 60)).error);
  // The key is free again after removal.
  assert.equal((await bucket('member').upload(k1, 'neu', { contentType: 'text/plain' })).error, null);
});
