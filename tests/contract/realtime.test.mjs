// Change feeds through the official client and raw sockets: delivery, filters, the workspace
// boundary, several channels, both frame formats and reconnection after a server restart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { WebSocket } from 'ws';
import { startInstance, buildWorld } from './harness.mjs';

let inst, world, A, B, U, boss;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let channelSeq = 0;

before(async () => {
  inst = await startInstance();
  world = await buildWorld(inst);
  ({ A, B, users: U, boss } = world);
});
after(async () => {
  for (const who of Object.values(U)) await who.client.removeAllChannels().catch(() => {});
  await boss?.client.removeAllChannels().catch(() => {});
  await inst?.close();
});

// Subscribes a channel and resolves once it is joined; events land in the returned list.
async function subscribe(client, table, filter) {
  const events = [];
  const binding = { event: '*', schema: 'public', table, ...(filter ? { filter } : {}) };
  const ch = client.channel(`live-${table}-${++channelSeq}`).on('postgres_changes', binding, (p) => events.push(p));
  await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`subscribe to ${table} timed out`)), 10_000);
    ch.subscribe((status, err) => {
      if (status === 'SUBSCRIBED') { clearTimeout(t); resolve(); }
      else if (status === 'CHANNEL_ERROR') { clearTimeout(t); reject(err ?? new Error(status)); }
    });
  });
  return { ch, events };
}

async function waitFor(pred, ms = 5000, what = 'event') {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (pred()) return;
    await sleep(25);
  }
  throw new Error(`no ${what} within ${ms} ms`);
}

async function rename(ws, name) {
  const { error } = await boss.client.from('workspaces').update({ name }).eq('id', ws.id);
  assert.equal(error, null, JSON.stringify(error));
}

test('a member of A receives A\'s changes and never B\'s', async () => {
  const a = await subscribe(U.member.client, 'workspaces');
  const b = await subscribe(U.bonly.client, 'workspaces');
  await rename(B, 'Bereich B neu');
  await waitFor(() => b.events.length === 1, 5000, 'B update');
  assert.equal(b.events[0].eventType, 'UPDATE');
  assert.equal(b.events[0].new.name, 'Bereich B neu');
  assert.equal(b.events[0].table, 'workspaces');
  await rename(A, 'Bereich A neu');
  await waitFor(() => a.events.length === 1, 5000, 'A update');
  await sleep(300);
  assert.deepEqual(a.events.map((e) => e.new.id), [A.id]);
  assert.deepEqual(b.events.map((e) => e.new.id), [B.id]);
  await U.member.client.removeChannel(a.ch);
  await U.bonly.client.removeChannel(b.ch);
});

test('two channels on one table both receive, and the other keeps working after one leaves', async () => {
  const one = await subscribe(U.admin.client, 'workspaces');
  const two = await subscribe(U.admin.client, 'workspaces');
  await rename(A, 'Bereich A zwei');
  await waitFor(() => one.events.length === 1 && two.events.length === 1, 5000, 'events on both channels');
  assert.equal(await U.admin.client.removeChannel(one.ch), 'ok');
  await rename(A, 'Bereich A drei');
  await waitFor(() => two.events.length === 2, 5000, 'event after leave');
  await sleep(200);
  assert.equal(one.events.length, 1);
  await U.admin.client.removeChannel(two.ch);
});

test('a filter on user_id delivers only that user\'s rows', async () => {
  const me = U.guest.user.id;
  const mine = await subscribe(U.guest.client, 'device_presence', `user_id=eq.${me}`);
  const others = await subscribe(U.guest.client, 'device_presence', `user_id=eq.${U.owner.user.id}`);
  const { error } = await U.guest.client.rpc('melde_geraet', { p_device_key: 'rt-dev', p_label: 'Laptop' });
  assert.equal(error, null, JSON.stringify(error));
  await U.owner.client.rpc('melde_geraet', { p_device_key: 'rt-dev-owner', p_label: 'PC' });
  await waitFor(() => mine.events.length >= 1, 5000, 'own device');
  await sleep(300);
  assert.ok(mine.events.every((e) => e.new.user_id === me));
  assert.equal(others.events.length, 0, 'the owner\'s rows are not the guest\'s to read, and the own row does not match');
  await U.guest.client.removeChannel(mine.ch);
  await U.guest.client.removeChannel(others.ch);
});

test('after a server restart the client reconnects and receives again', async () => {
  const sub = await subscribe(U.owner.client, 'workspaces');
  await inst.stop();
  await sleep(300);
  await inst.restart();
  // The client rejoins on its own (1 s, 2 s, 5 s … back-off); keep changing until an event arrives.
  const end = Date.now() + 25_000;
  let n = 0;
  while (sub.events.length === 0 && Date.now() < end) {
    await rename(A, `Bereich A nach Neustart ${++n}`);
    await sleep(500);
  }
  assert.ok(sub.events.length > 0, 'no event after restart');
  await U.owner.client.removeChannel(sub.ch);
});

// ---- raw sockets ----------------------------------------------------------------------------

function rawSocket(vsn) {
  const q = `apikey=${encodeURIComponent(inst.anonKey)}` + (vsn ? `&vsn=${vsn}` : '');
  const ws = new WebSocket(`${inst.url.replace('http', 'ws')}/realtime/v1/websocket?${q}`);
  const frames = [];
  ws.on('message', (m) => frames.push(JSON.parse(m.toString())));
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve({ ws, frames }));
    ws.once('error', reject);
  });
}

test('vsn 1.0.0 (and no vsn) speaks JSON objects', async () => {
  for (const vsn of ['1.0.0', null]) {
    const { ws, frames } = await rawSocket(vsn);
    ws.send(JSON.stringify({ topic: 'phoenix', event: 'heartbeat', payload: {}, ref: '1' }));
    const binding = { event: '*', schema: 'public', table: 'workspaces' };
    ws.send(JSON.stringify({
      topic: 'realtime:raw-1', event: 'phx_join', ref: '2', join_ref: '2',
      payload: { config: { postgres_changes: [binding] }, access_token: U.owner.session.access_token },
    }));
    await waitFor(() => frames.length >= 2, 5000, 'replies');
    assert.deepEqual(frames[0], { join_ref: null, ref: '1', topic: 'phoenix', event: 'phx_reply', payload: { status: 'ok', response: {} } });
    const reply = frames[1];
    assert.equal(reply.event, 'phx_reply');
    assert.equal(reply.ref, '2');
    assert.equal(reply.payload.status, 'ok');
    const [echo] = reply.payload.response.postgres_changes;
    assert.equal(typeof echo.id, 'number');
    assert.deepEqual({ ...echo, id: undefined }, { ...binding, id: undefined });

    await rename(A, `Bereich A roh ${vsn}`);
    await waitFor(() => frames.some((f) => f.event === 'postgres_changes'), 5000, 'object change event');
    const ev = frames.find((f) => f.event === 'postgres_changes');
    assert.deepEqual(ev.payload.ids, [echo.id]);
    assert.equal(ev.payload.data.type, 'UPDATE');
    assert.deepEqual(ev.payload.data.old_record, { id: A.id });
    assert.ok(ev.payload.data.columns.some((c) => c.name === 'name' && c.type === 'text'));
    ws.close();
  }
});

test('vsn 2.0.0: a forged token is refused, the public key joins as anonymous, leave closes', async () => {
  const { ws, frames } = await rawSocket('2.0.0');
  const binding = { event: '*', schema: 'public', table: 'workspaces' };
  ws.send(JSON.stringify(['1', '1', 'realtime:bad', 'phx_join', { config: { postgres_changes: [binding] }, access_token: 'eyJhbGciOiJIUzI1NiJ9.e30.AAAA' }]));
  ws.send(JSON.stringify(['2', '2', 'realtime:anon', 'phx_join', { config: { postgres_changes: [binding] }, access_token: inst.anonKey }]));
  ws.send(JSON.stringify(['3', '3', 'realtime:x', 'phx_join', { config: { postgres_changes: [{ ...binding, table: 'auth_users' }] } }]));
  await waitFor(() => frames.filter((f) => f[3] === 'phx_reply').length >= 3, 5000, 'join replies');
  const bad = frames.find((f) => f[2] === 'realtime:bad' && f[3] === 'phx_reply');
  assert.equal(bad[4].status, 'error');
  assert.match(bad[4].response.reason, /^Unauthorized: /);
  const x = frames.find((f) => f[2] === 'realtime:x' && f[3] === 'phx_reply');
  assert.equal(x[4].status, 'error');
  const anon = frames.find((f) => f[2] === 'realtime:anon' && f[3] === 'phx_reply');
  assert.equal(anon[4].status, 'ok');

  await rename(A, 'Bereich A anonym');
  await sleep(500);
  assert.ok(!frames.some((f) => f[3] === 'postgres_changes'), 'an anonymous channel received a workspace row');

  ws.send(JSON.stringify(['2', '9', 'realtime:anon', 'phx_leave', {}]));
  await waitFor(() => frames.some((f) => f[3] === 'phx_close'), 5000, 'phx_close');
  assert.deepEqual(frames.find((f) => f[1] === '9'), ['2', '9', 'realtime:anon', 'phx_reply', { status: 'ok', response: {} }]);
  assert.deepEqual(frames.find((f) => f[3] === 'phx_close'), ['2', '2', 'realtime:anon', 'phx_close', {}]);
  ws.close();
});

test('a socket without the public key is refused', async () => {
  const ws = new WebSocket(`${inst.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=falsch&vsn=2.0.0`);
  const outcome = await new Promise((resolve) => {
    ws.once('open', () => resolve('open'));
    ws.once('error', () => resolve('refused'));
    ws.once('unexpected-response', () => resolve('refused'));
  });
  assert.equal(outcome, 'refused');
  ws.terminate();
});
