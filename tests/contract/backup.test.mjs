// `kontorra-server backup FILE` while the server runs: a consistent copy that starts as it is.
// Restored into a fresh data folder (the database file, the stored files and the secrets), a
// server shows the same rows and opens the same files. On PostgreSQL the stored files live in the
// database and the backup writes them beside the file, as FILE.storage.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Instance, buildWorld, freePort } from './harness.mjs';

let src, restored, world;
const files = {};

before(async () => {
  src = new Instance();
  await src.init();
  world = await buildWorld(src);
  const docs = world.users.member.client.storage.from('documents');
  files[`${world.A.id}/angebot.pdf`] = new TextEncoder().encode('%PDF-1.7 Angebot Müller');
  files[`${world.A.id}/bild.bin`] = Uint8Array.from({ length: 40_000 }, (_, i) => (i * 7) & 255);
  for (const [key, bytes] of Object.entries(files)) {
    const r = await docs.upload(key, bytes, { contentType: 'application/octet-stream' });
    assert.equal(r.error, null, JSON.stringify(r.error));
  }
});

after(async () => {
  await restored?.close();
  await src?.close();
});

async function roles(client) {
  const r = await client.from('roles').select('id,key,name,workspace_id').order('id');
  assert.equal(r.error, null, JSON.stringify(r.error));
  return r.data;
}

test('a backup taken while the server writes restores rows and files into a fresh data folder', async () => {
  const boss = world.boss.client;
  const ins = await boss.from('roles').insert({ workspace_id: world.A.id, key: 'vor-sicherung', name: 'Vor der Sicherung' });
  assert.equal(ins.error, null, JSON.stringify(ins.error));

  // Writes keep going during the backup; the copy must still open as one consistent state.
  let writing = true;
  const writer = (async () => {
    for (let i = 0; writing && i < 200; i++)
      await boss.from('roles').insert({ workspace_id: world.B.id, key: `w${i}`, name: `Während ${i}` });
  })();
  const file = path.join(src.root, 'sicherung.db');
  const out = await src.admin('backup', '--data', src.dataDir, file);
  writing = false;
  await writer;
  assert.ok(fs.statSync(file).size > 0);
  assert.match(out, /sicherung\.db/);
  const before_ = await roles(boss);

  // Restore: database file, stored files and secrets into a new folder; a SQLite server on it.
  restored = new Instance({ database: '' });
  const dir = restored.dataDir;
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(file, path.join(dir, 'kontorra.db'));
  fs.cpSync(path.join(src.dataDir, 'secrets'), path.join(dir, 'secrets'), { recursive: true });
  const stored = src.pgBase ? `${file}.storage` : path.join(src.dataDir, 'storage');
  if (src.pgBase) assert.ok(fs.existsSync(stored), `no ${stored} beside the backup`);
  fs.cpSync(stored, path.join(dir, 'storage'), { recursive: true });
  restored.owner = src.owner;
  restored.anonKey = src.anonKey;
  restored.port = await freePort();
  restored.url = `http://127.0.0.1:${restored.port}`;
  await restored.start();

  const boss2 = await restored.signIn(src.owner.email, src.owner.password);
  const after_ = await roles(boss2.client);
  // Everything written before the backup is there; rows written during it form a prefix.
  assert.ok(after_.some((r) => r.key === 'vor-sicherung'));
  const during = (rows) => rows.filter((r) => /^w\d+$/.test(r.key)).map((r) => Number(r.key.slice(1))).sort((a, b) => a - b);
  const got = during(after_);
  assert.deepEqual(got, [...Array(got.length).keys()], 'the copy is one consistent state');
  assert.ok(got.length <= during(before_).length);

  const member = await restored.signIn(world.users.member.email, world.users.member.password);
  const docs = member.client.storage.from('documents');
  for (const [key, bytes] of Object.entries(files)) {
    const l = await docs.createSignedUrl(key, 60);
    assert.equal(l.error, null, `${key}: ${JSON.stringify(l.error)}`);
    const res = await fetch(l.data.signedUrl);
    assert.equal(res.status, 200, key);
    assert.deepEqual(new Uint8Array(await res.arrayBuffer()), bytes, key);
  }
});

test('a backup does not overwrite an existing file unless asked to', async () => {
  const file = path.join(src.root, 'vorhanden.db');
  fs.writeFileSync(file, 'alt');
  await assert.rejects(src.admin('backup', '--data', src.dataDir, file), /exists already/);
  assert.equal(fs.readFileSync(file, 'utf8'), 'alt');
  await src.admin('backup', '--data', src.dataDir, '--overwrite', file);
  assert.notEqual(fs.readFileSync(file, 'utf8').slice(0, 3), 'alt');
});
