// Several servers on one PostgreSQL database: a change written through one server reaches a
// client connected to another, the job schedule runs on one server at a time, and another
// server takes the schedule over when the one holding it dies. Stored files live in the database:
// servers with data folders of their own (sharing only the secrets) serve each other's files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Instance, buildWorld } from './harness.mjs';

const pgBase = process.env.KT_DATABASE || process.env.KT_PG_CONNINFO || '';
const skip = pgBase ? false : 'needs PostgreSQL: set KT_PG_CONNINFO (scripts/pg.sh does)';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The diagnostic job "diag-count" records every run with the process id of the server.
class DiagnosticInstance extends Instance {
  async start() {
    fs.writeFileSync(path.join(this.dataDir, 'config.json'), JSON.stringify({ diagnostics: true }));
    return super.start();
  }
}

let A, B, world;
let startedAt = 0; // before the first server started: no job can have run earlier

before(async () => {
  if (skip) return;
  A = new DiagnosticInstance({ database: pgBase });
  startedAt = Date.now();
  try {
    await A.init();
    B = await A.startPeer();
  } catch (e) {
    await A.close().catch(() => {});
    throw e;
  }
  world = await buildWorld(A);
});
after(async () => {
  if (skip) return;
  for (const who of Object.values(world?.users ?? {})) await who.client.removeAllChannels().catch(() => {});
  await B?.close();
  await A?.close();
});

async function waitFor(pred, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await pred()) return;
    await sleep(50);
  }
  throw new Error(`no ${what} within ${ms} ms`);
}

async function subscribe(client, table) {
  const events = [];
  const ch = client.channel(`multi-${table}-${Math.random()}`)
    .on('postgres_changes', { event: '*', schema: 'public', table }, (p) => events.push(p));
  await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`subscribe to ${table} timed out`)), 10_000);
    ch.subscribe((status, err) => {
      if (status === 'SUBSCRIBED') { clearTimeout(t); resolve(); }
      else if (status === 'CHANNEL_ERROR') { clearTimeout(t); reject(err ?? new Error(status)); }
    });
  });
  return { ch, events };
}

// Runs of the diagnostic job per server process id, read through the given server.
async function jobRuns(server) {
  const r = await server.fetch('/functions/v1/diag-job-runs', { method: 'POST', body: {}, token: world.users.owner.session.access_token });
  assert.equal(r.status, 200, r.text);
  return { pid: String(r.json.pid), runs: r.json.runs };
}

test('a client on server A receives changes written through server B, within its workspace only', { skip }, async () => {
  const U = world.users;
  const onA = await subscribe(U.member.client, 'roles');       // member of A, connected to A
  const outsider = await subscribe(U.bonly.client, 'roles');   // member of B only, also on A
  const viaB = await B.signIn(U.admin.email, U.admin.password); // admin of A, connected to B

  const ins = await viaB.client.from('roles')
    .insert({ workspace_id: world.A.id, key: 'lager', name: 'Lager' }).select('id').single();
  assert.equal(ins.error, null, JSON.stringify(ins.error));
  const upd = await viaB.client.from('roles').update({ name: 'Lager & Versand' }).eq('id', ins.data.id);
  assert.equal(upd.error, null, JSON.stringify(upd.error));
  const del = await viaB.client.from('roles').delete().eq('id', ins.data.id);
  assert.equal(del.error, null, JSON.stringify(del.error));

  await waitFor(() => onA.events.length >= 3, 5000, 'three events on server A');
  assert.deepEqual(onA.events.map((e) => e.eventType), ['INSERT', 'UPDATE', 'DELETE']);
  assert.equal(onA.events[0].new.name, 'Lager');
  assert.equal(onA.events[1].new.name, 'Lager & Versand');
  assert.equal(onA.events[2].old.id, ins.data.id);
  await sleep(300);
  assert.equal(onA.events.length, 3, 'each change arrives once');
  assert.equal(outsider.events.length, 0, 'a member of another workspace sees none of it');

  // And the other way round: written through A, seen by a client on B.
  const onB = await subscribe(viaB.client, 'workspaces');
  const ren = await world.boss.client.from('workspaces').update({ name: 'Bereich A (über A)' }).eq('id', world.A.id);
  assert.equal(ren.error, null, JSON.stringify(ren.error));
  await waitFor(() => onB.events.length === 1, 5000, 'event on server B');
  assert.equal(onB.events[0].new.name, 'Bereich A (über A)');
  await viaB.client.removeAllChannels();
});

test('the job schedule runs on one server at a time, once per turn; another takes over when it dies', { skip }, async () => {
  const a = await jobRuns(A);
  const b = await jobRuns(B);
  assert.notEqual(a.pid, b.pid);
  await sleep(4000);
  const mid = (await jobRuns(A)).runs;
  const ranA = (mid[a.pid] ?? 0) - (a.runs[a.pid] ?? 0);
  const ranB = (mid[b.pid] ?? 0) - (a.runs[b.pid] ?? 0);
  assert.ok(ranA + ranB >= 2, `the job ran ${ranA + ranB} times in 4 s`);
  assert.ok(ranA === 0 || ranB === 0, `both servers ran the job: A ${ranA}, B ${ranB}`);
  const total = Object.values(mid).reduce((x, y) => x + y, 0);
  const seconds = (Date.now() - startedAt) / 1000;
  assert.ok(total <= seconds + 1, `${total} runs in ${seconds} s is more than one per second`);

  // Kill the holder without a chance to clean up; the other must take over.
  const [holder, other, otherPid] = ranA > 0 ? [A, B, b.pid] : [B, A, a.pid];
  const before = mid[otherPid] ?? 0;
  await holder.kill9();
  await waitFor(async () => ((await jobRuns(other)).runs[otherPid] ?? 0) >= before + 2, 15_000, 'takeover by the other server');
  await holder.restart(); // after() stops it normally
});

// Last: a third server must not hold the jobs lock while the schedule test runs.
test('a file uploaded through one server opens through a link signed by a server with another data folder', { skip }, async () => {
  const C = new Instance({ peerOf: A });
  C.dataDir = path.join(C.root, 'data');
  fs.cpSync(path.join(A.dataDir, 'secrets'), path.join(C.dataDir, 'secrets'), { recursive: true });
  C.port = await new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
  C.url = `http://127.0.0.1:${C.port}`;
  try {
    await C.start();
    const U = world.users;
    const onA = U.member.client.storage.from('documents');
    const onC = (await C.signIn(U.member.email, U.member.password)).client.storage.from('documents');
    const bytes = Uint8Array.from({ length: 100_000 }, (_, i) => (i * 7 + (i >> 8)) & 255);
    const key = `${world.A.id}/quer-${Date.now()}.bin`;
    const up = await onA.upload(key, bytes, { contentType: 'application/x-test' });
    assert.equal(up.error, null, JSON.stringify(up.error));

    const l = await onC.createSignedUrl(key, 60, { download: 'Bericht.bin' });
    assert.equal(l.error, null, JSON.stringify(l.error));
    assert.ok(l.data.signedUrl.startsWith(C.url), l.data.signedUrl);
    const res = await fetch(l.data.signedUrl);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/x-test');
    assert.match(res.headers.get('content-disposition') ?? '', /attachment.*Bericht\.bin/);
    assert.deepEqual(new Uint8Array(await res.arrayBuffer()), bytes);

    // Overwritten through C, the new bytes open through A; no overwrite without upsert.
    const dup = await onC.upload(key, 'zweite Fassung', { contentType: 'text/plain' });
    assert.ok(dup.error, 'an existing key is not overwritten without upsert');
    const over = await onC.upload(key, 'zweite Fassung', { contentType: 'text/plain', upsert: true });
    assert.equal(over.error, null, JSON.stringify(over.error));
    const viaA = await onA.createSignedUrl(key, 60);
    assert.equal(viaA.error, null, JSON.stringify(viaA.error));
    assert.equal(await (await fetch(viaA.data.signedUrl)).text(), 'zweite Fassung');

    // Removed through A, gone for C too; neither server wrote a file.
    const rm = await onA.remove([key]);
    assert.equal(rm.error, null, JSON.stringify(rm.error));
    assert.equal(rm.data.length, 1);
    assert.equal((await fetch(l.data.signedUrl)).status, 404);
    assert.equal(fs.existsSync(path.join(A.dataDir, 'storage')), false);
    assert.equal(fs.existsSync(path.join(C.dataDir, 'storage')), false);
  } finally {
    await C.close();
  }
});
