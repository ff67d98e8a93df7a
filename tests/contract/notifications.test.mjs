// notifications: each user reaches only their own rows (and only of workspaces they belong to);
// a new row is delivered live only to its user.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startInstance, buildWorld } from './harness.mjs';

let inst, world, U, A, B;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  inst = await startInstance();
  world = await buildWorld(inst);
  ({ users: U, A, B } = world);
});
after(async () => {
  for (const who of Object.values(U)) await who.client.removeAllChannels().catch(() => {});
  await inst?.close();
});

async function add(who, row) {
  return who.client.from('notifications').insert({ user_id: who.user.id, ...row }).select().single();
}

test('own rows only: others are neither read nor written, and a left workspace hides its rows', async () => {
  const mine = await add(U.member, { title: 'Rechnung überfällig', body: 'RE-1', workspace_id: A.id });
  assert.equal(mine.error, null, JSON.stringify(mine.error));
  assert.equal(mine.data.priority, 'normal');
  assert.equal(mine.data.read_at, null);
  const personal = await add(U.member, { title: 'Ohne Bereich' });
  assert.equal(personal.error, null);
  const other = await add(U.admin, { title: 'Für Admin', workspace_id: A.id });
  assert.equal(other.error, null);

  const seen = await U.member.client.from('notifications').select('title').order('created_at');
  assert.deepEqual(seen.data.map((r) => r.title), ['Rechnung überfällig', 'Ohne Bereich']);

  // Writing for someone else, or into a workspace one is not a member of, is refused.
  const forOther = await U.member.client.from('notifications').insert({ user_id: U.admin.user.id, title: 'x' });
  assert.equal(forOther.error?.code, '42501');
  const foreignWs = await add(U.member, { title: 'x', workspace_id: B.id });
  assert.equal(foreignWs.error?.code, '42501');
  const badPriority = await add(U.member, { title: 'x', priority: 'dringend' });
  assert.equal(badPriority.error?.code, '23514');

  // Marking read works; rewriting the text does not; another user's row is not touched.
  const read = await U.member.client.from('notifications').update({ read_at: new Date().toISOString() }).eq('id', mine.data.id).select();
  assert.equal(read.error, null);
  assert.ok(read.data[0].read_at);
  const rewrite = await U.member.client.from('notifications').update({ title: 'anders' }).eq('id', mine.data.id);
  assert.equal(rewrite.error?.code, '42501');
  const stranger = await U.member.client.from('notifications').update({ read_at: new Date().toISOString() }).eq('id', other.data.id).select();
  assert.deepEqual(stranger.data, []);
  const anon = await world.anon.from('notifications').select('id');
  assert.deepEqual(anon.data ?? [], []);

  // Leaving a workspace hides the rows about it; personal rows stay.
  assert.equal((await add(U.guest, { title: 'Aus Bereich A', workspace_id: A.id })).error, null);
  assert.equal((await add(U.guest, { title: 'Persönlich' })).error, null);
  const gone = await world.boss.client.from('workspace_members').delete().eq('workspace_id', A.id).eq('user_id', U.guest.user.id).select();
  assert.equal(gone.error, null, JSON.stringify(gone.error));
  assert.equal(gone.data.length, 1);
  const left = await U.guest.client.from('notifications').select('title');
  assert.deepEqual(left.data.map((r) => r.title), ['Persönlich']);
});

test('a new row reaches only its user through the feed with the user filter', async () => {
  const events = { member: [], admin: [] };
  const channels = [];
  for (const name of ['member', 'admin']) {
    const who = U[name];
    const ch = who.client.channel('desktop-benachrichtigungen')
      .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'notifications', filter: `user_id=eq.${who.user.id}` },
        (p) => events[name].push(p.new));
    await new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('subscribe timed out')), 10_000);
      ch.subscribe((status, err) => {
        if (status === 'SUBSCRIBED') { clearTimeout(t); resolve(); }
        else if (status === 'CHANNEL_ERROR') { clearTimeout(t); reject(err ?? new Error(status)); }
      });
    });
    channels.push([who, ch]);
  }
  // The admin, unfiltered, must not see the member's rows either.
  const peek = [];
  const wide = U.admin.client.channel('live-notifications-wide').on('postgres_changes', { event: '*', schema: 'public', table: 'notifications' }, (p) => peek.push(p.new));
  await new Promise((resolve) => wide.subscribe((s) => { if (s === 'SUBSCRIBED') resolve(); }));

  assert.equal((await add(U.member, { title: 'Termin in 15 Minuten', body: 'Kundentermin' })).error, null);
  const end = Date.now() + 5000;
  while (events.member.length === 0 && Date.now() < end) await sleep(25);
  await sleep(300);
  assert.deepEqual(events.member.map((r) => [r.title, r.body]), [['Termin in 15 Minuten', 'Kundentermin']]);
  assert.deepEqual(events.admin, []);
  assert.deepEqual(peek, []);
  for (const [who, ch] of channels) await who.client.removeChannel(ch);
  await U.admin.client.removeChannel(wide);
});
