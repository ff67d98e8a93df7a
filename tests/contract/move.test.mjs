// Moving an instance from SQLite to PostgreSQL: accounts, workspaces, rows of several tables and
// stored files arrive; clients sign in against the server on PostgreSQL and see the same data and
// files from a data folder of its own (only the secrets come along); a target that is not empty
// is refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { Instance, buildWorld, serverBin } from './harness.mjs';

const execFileP = promisify(execFile);
const pgBase = process.env.KT_DATABASE || process.env.KT_PG_CONNINFO || '';
const skip = pgBase ? false : 'needs PostgreSQL: set KT_PG_CONNINFO (scripts/pg.sh does)';
const target = `kt_move_${process.pid}_${Math.random().toString(36).slice(2, 8)}`;

let src, moved, world;
const files = {};   // key → bytes
let signedBefore;   // a link issued by the SQLite server

async function move(to) {
  try {
    const { stdout } = await execFileP(serverBin, ['move-to-postgres', '--from', src.dataDir, '--to', to], { timeout: 120_000 });
    return { ok: true, out: stdout };
  } catch (e) {
    return { ok: false, out: `${e.stdout}\n${e.stderr}` };
  }
}

// Everything a user sees of the instance, in a stable order.
async function snapshot(client) {
  const read = async (table, select, ...order) => {
    let q = client.from(table).select(select);
    for (const col of order) q = q.order(col);
    const r = await q;
    assert.equal(r.error, null, `${table}: ${JSON.stringify(r.error)}`);
    return r.data;
  };
  return {
    workspaces: await read('workspaces', 'id,name,slug', 'id'),
    roles: await read('roles', 'id,key,name,permissions,workspace_id', 'id'),
    invitations: await read('invitations', 'id,email,expires_at,role:roles(key)', 'id'),
    members: await read('workspace_members', 'workspace_id,user_id', 'user_id', 'workspace_id'),
  };
}

let before_;

before(async () => {
  if (skip) return;
  src = new Instance({ database: '' }); // the source is always SQLite
  await src.init();
  world = await buildWorld(src);
  const { boss, A, B } = world;
  const ok = (r) => { assert.equal(r.error, null, JSON.stringify(r.error)); return r.data; };
  const roles = ok(await boss.client.from('roles').insert([
    { workspace_id: A.id, key: 'vertrieb', name: 'Vertrieb', permissions: { crm: ['view', 'edit'] } },
    { workspace_id: B.id, key: 'lager', name: 'Lager „Süd“', permissions: {} },
  ]).select('id,key'));
  ok(await boss.client.from('invitations').insert([
    { workspace_id: A.id, email: 'anna@firma.de', role_id: roles[0].id, expires_at: '2030-01-01T00:00:00Z' },
    { workspace_id: B.id, email: 'bernd@firma.de', role_id: roles[1].id, expires_at: '2030-06-01T12:00:00.000Z' },
  ]));
  const docs = world.users.member.client.storage.from('documents');
  files[`${A.id}/rechnung.pdf`] = new TextEncoder().encode('%PDF-1.7 Rechnung März');
  files[`${A.id}/binär.bin`] = Uint8Array.from({ length: 70_000 }, (_, i) => (i * 31) & 255);
  for (const [key, bytes] of Object.entries(files)) ok(await docs.upload(key, bytes, { contentType: 'application/octet-stream' }));
  signedBefore = ok(await docs.createSignedUrl(`${A.id}/rechnung.pdf`, 600)).signedUrl;
  before_ = {
    boss: await snapshot(boss.client),
    member: await snapshot(world.users.member.client),
  };
  await src.stop();
  await execFileP('psql', [pgBase, '-qc', `CREATE DATABASE ${target}`]);
});

after(async () => {
  if (skip) return;
  await moved?.close();
  await src?.close();
  await execFileP('psql', [pgBase, '-qc', `DROP DATABASE IF EXISTS ${target} WITH (FORCE)`]).catch(() => {});
});

test('the instance moves; clients on PostgreSQL see the same data and open the same files', { skip }, async () => {
  const r = await move(`${pgBase} dbname=${target}`);
  assert.ok(r.ok, r.out);
  assert.match(r.out, /^workspaces [1-9]/m);
  assert.match(r.out, /^storage_objects 2$/m);
  assert.match(r.out, /^objects 2$/m);
  const blobs = (await execFileP('psql', [`${pgBase} dbname=${target}`, '-Atc',
    'SELECT count(*), sum(length(data)) FROM storage_blobs'])).stdout.trim();
  assert.equal(blobs, `2|${Object.values(files).reduce((n, b) => n + b.length, 0)}`);

  // The server on PostgreSQL gets a fresh data folder: the files must come from the database.
  // The secrets (token and link keys) are all it shares with the old folder.
  moved = new Instance({ peerOf: src, database: pgBase });
  moved.dataDir = path.join(moved.root, 'data');
  fs.cpSync(path.join(src.dataDir, 'secrets'), path.join(moved.dataDir, 'secrets'), { recursive: true });
  moved.pgName = target;
  moved.port = src.port;
  moved.url = src.url;
  await moved.start();

  // The same accounts with the same passwords, the same rows.
  const boss = await moved.signIn(src.owner.email, src.owner.password);
  const member = await moved.signIn(world.users.member.email, world.users.member.password);
  assert.deepEqual(await snapshot(boss.client), before_.boss);
  assert.deepEqual(await snapshot(member.client), before_.member);
  assert.equal(before_.boss.invitations.length, 2);
  assert.equal(before_.member.roles.some((x) => x.key === 'lager'), false, 'member of A sees only A');

  // The same files, byte for byte, and a link issued before the move still opens.
  const docs = member.client.storage.from('documents');
  for (const [key, bytes] of Object.entries(files)) {
    const l = await docs.createSignedUrl(key, 60);
    assert.equal(l.error, null, `${key}: ${JSON.stringify(l.error)}`);
    const res = await fetch(l.data.signedUrl);
    assert.equal(res.status, 200, key);
    assert.deepEqual(new Uint8Array(await res.arrayBuffer()), bytes, key);
  }
  const link = await fetch(signedBefore);
  assert.equal(link.status, 200);
  assert.equal(await link.text(), '%PDF-1.7 Rechnung März');

  // The server on PostgreSQL keeps working: a new row and a new file.
  const ins = await boss.client.from('roles').insert({ workspace_id: world.A.id, key: 'neu', name: 'Neu' }).select('key').single();
  assert.equal(ins.error, null, JSON.stringify(ins.error));
  const up = await docs.upload(`${world.A.id}/nach-umzug.txt`, 'nach dem Umzug', { contentType: 'text/plain' });
  assert.equal(up.error, null, JSON.stringify(up.error));
  const back = await docs.createSignedUrl(`${world.A.id}/nach-umzug.txt`, 60);
  assert.equal(back.error, null, JSON.stringify(back.error));
  const res = await fetch(back.data.signedUrl);
  assert.equal(res.headers.get('content-type'), 'text/plain');
  assert.equal(await res.text(), 'nach dem Umzug');
  assert.equal(fs.existsSync(path.join(moved.dataDir, 'storage')), false, 'no file written to the data folder');

  // Removing deletes the bytes with the key.
  const gone = await docs.remove([`${world.A.id}/nach-umzug.txt`]);
  assert.equal(gone.error, null, JSON.stringify(gone.error));
  assert.equal((await fetch(back.data.signedUrl)).status, 404);
  const left = (await execFileP('psql', [`${pgBase} dbname=${target}`, '-Atc', 'SELECT count(*) FROM storage_blobs'])).stdout.trim();
  assert.equal(left, '2');
});

test('a stored file missing from the source folder stops the move and leaves the target empty', { skip }, async () => {
  const other = `${target}_gap`;
  await execFileP('psql', [pgBase, '-qc', `CREATE DATABASE ${other}`]);
  try {
    const stored = findFile(path.join(src.dataDir, 'storage'));
    const aside = `${stored}.aside`;
    fs.renameSync(stored, aside);
    try {
      const r = await move(`${pgBase} dbname=${other}`);
      assert.equal(r.ok, false, r.out);
      assert.match(r.out, /missing/);
    } finally {
      fs.renameSync(aside, stored);
    }
    // All or nothing: no row of the instance arrived.
    const n = (await execFileP('psql', [`${pgBase} dbname=${other}`, '-Atc',
      "SELECT (SELECT count(*) FROM workspaces) + (SELECT count(*) FROM storage_objects) + (SELECT count(*) FROM storage_blobs)"])).stdout.trim();
    assert.equal(n, '0');
  } finally {
    await execFileP('psql', [pgBase, '-qc', `DROP DATABASE IF EXISTS ${other} WITH (FORCE)`]).catch(() => {});
  }
});

function findFile(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isFile()) return p;
    const f = findFile(p);
    if (f) return f;
  }
  return null;
}

test('a target that already holds tables is refused and left as it was', { skip }, async () => {
  const count = async () => (await execFileP('psql', [`${pgBase} dbname=${target}`, '-Atc', 'SELECT count(*) FROM roles'])).stdout.trim();
  const rolesBefore = await count();
  const r = await move(`${pgBase} dbname=${target}`);
  assert.equal(r.ok, false, 'a second move into the same database must fail');
  assert.match(r.out, /not empty|nicht leer/i);
  assert.equal(await count(), rolesBefore);
});
