// Access matrix: who reads and writes what, across two workspaces and every built-in role.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startInstance, buildWorld } from './harness.mjs';

let inst, world, A, B, boss, U, rA, rB, builtin;
const READERS = ['owner', 'admin', 'member', 'guest', 'bonly', 'outsider', 'anon'];
const TABLES = ['workspaces', 'workspace_members', 'roles', 'profiles', 'invitations', 'device_presence'];

function ok({ data, error, status }) {
  if (error) throw new Error(`unexpected error (HTTP ${status}): ${JSON.stringify(error)}`);
  return data;
}
const clientOf = (who) => (who === 'anon' ? world.anon : who === 'boss' ? boss.client : U[who].client);
const userIdOf = (who) => (who === 'boss' ? boss.user.id : U[who].user.id);
const wsOf = (who) => (who === 'anon' ? [] : who === 'boss' ? [world.A.id, world.B.id, world.C.id] : [U[who].workspace.id]);

// Reading a table as `who`: an anonymous caller may be refused outright (401) or see nothing.
async function readAll(who, table, columns = '*') {
  const r = await clientOf(who).from(table).select(columns);
  if (r.error) {
    assert.equal(who, 'anon', `${who} reading ${table}: ${JSON.stringify(r.error)}`);
    assert.ok(r.status === 401 || r.status === 403, `anon reading ${table}: HTTP ${r.status}`);
    return [];
  }
  return r.data;
}

before(async () => {
  inst = await startInstance();
  world = await buildWorld(inst);
  ({ A, B, boss, users: U } = world);
  builtin = Object.fromEntries(ok(await boss.client.from('roles').select('*').is('workspace_id', null)).map((r) => [r.key, r]));
  [rA] = ok(await boss.client.from('roles').insert({ workspace_id: A.id, key: 'rolle_a', name: 'Rolle A', permissions: { crm: ['view'] } }).select());
  [rB] = ok(await boss.client.from('roles').insert({ workspace_id: B.id, key: 'rolle_b', name: 'Rolle B', permissions: { crm: ['view'] } }).select());
  ok(await boss.client.from('invitations').insert([
    { workspace_id: A.id, email: 'einladung-a@firma.de', role_id: builtin.member.id },
    { workspace_id: B.id, email: 'einladung-b@firma.de', role_id: builtin.member.id },
  ]));
  for (const who of ['boss', ...Object.keys(U)]) {
    ok(await clientOf(who).rpc('melde_geraet', { p_device_key: `dev-${who}`, p_label: `Gerät ${who}` }));
    ok(await clientOf(who).rpc('set_ui_pref', { p_patch: { owner_of_prefs: who } }));
  }
});
after(async () => { await inst?.close(); });

describe('reads', () => {
  for (const who of READERS) {
    test(`${who}: workspaces are exactly its own`, async () => {
      const rows = await readAll(who, 'workspaces', 'id');
      assert.deepEqual(rows.map((r) => r.id).sort(), wsOf(who).sort());
    });

    test(`${who}: memberships only of its workspaces, all of them`, async () => {
      const rows = await readAll(who, 'workspace_members', 'workspace_id,user_id');
      for (const r of rows) assert.ok(wsOf(who).includes(r.workspace_id), `${who} sees membership of ${r.workspace_id}`);
      if (who === 'anon') return assert.deepEqual(rows, []);
      const mine = rows.filter((r) => r.workspace_id === U[who].workspace.id).map((r) => r.user_id).sort();
      const expected = [boss.user.id, ...Object.values(U).filter((u) => u.workspace.id === U[who].workspace.id).map((u) => u.user.id)].sort();
      assert.deepEqual(mine, expected);
    });

    test(`${who}: roles are built-in ones and those of its workspaces`, async () => {
      const rows = await readAll(who, 'roles', 'id,key,workspace_id');
      if (who === 'anon') return assert.deepEqual(rows, []);
      for (const r of rows) assert.ok(r.workspace_id === null || wsOf(who).includes(r.workspace_id), `${who} sees role ${r.key}`);
      assert.deepEqual(rows.filter((r) => r.workspace_id === null).map((r) => r.key).sort(), ['admin', 'guest', 'member', 'owner']);
      assert.equal(rows.some((r) => r.id === rA.id), wsOf(who).includes(A.id));
      assert.equal(rows.some((r) => r.id === rB.id), wsOf(who).includes(B.id));
    });

    test(`${who}: invitations never of foreign workspaces`, async () => {
      const rows = await readAll(who, 'invitations', 'workspace_id,email');
      for (const r of rows) assert.ok(wsOf(who).includes(r.workspace_id), `${who} sees invitation ${r.email}`);
      if (who === 'owner' || who === 'admin' || who === 'guest') assert.deepEqual(rows.map((r) => r.email), ['einladung-a@firma.de']);
      if (who === 'anon' || who === 'outsider') assert.deepEqual(rows, []);
      const hidden = await clientOf(who).from('invitations').select('*').limit(1);
      for (const r of hidden.data || []) assert.ok(!('token_hash' in r), 'token_hash is never readable');
    });

    test(`${who}: profiles only of itself and co-members`, async () => {
      const rows = await readAll(who, 'profiles', 'id,ui_prefs');
      if (who === 'anon') return assert.deepEqual(rows, []);
      const co = new Set([boss.user.id, ...Object.values(U).filter((u) => u.workspace.id === U[who].workspace.id).map((u) => u.user.id)]);
      for (const r of rows) assert.ok(co.has(r.id), `${who} sees a profile outside its workspaces`);
      const own = rows.find((r) => r.id === userIdOf(who));
      assert.ok(own, 'own profile is readable');
      assert.equal(own.ui_prefs.owner_of_prefs, who);
    });

    test(`${who}: device_presence only its own`, async () => {
      const rows = await readAll(who, 'device_presence', 'user_id,device_key');
      if (who === 'anon') return assert.deepEqual(rows, []);
      assert.deepEqual(rows, [{ user_id: userIdOf(who), device_key: `dev-${who}` }]);
    });
  }

  test('filters cannot widen access: asking for B by id as a member of A gives nothing', async () => {
    for (const who of ['owner', 'admin', 'member', 'guest']) {
      assert.deepEqual(ok(await clientOf(who).from('workspaces').select('id').eq('id', B.id)), []);
      assert.deepEqual(ok(await clientOf(who).from('invitations').select('id').eq('workspace_id', B.id)), []);
      assert.deepEqual(ok(await clientOf(who).from('roles').select('id').or(`id.eq.${rB.id},workspace_id.eq.${B.id}`)), []);
      // Embeds are filtered by the same policy: the built-in role "member" is also used in B.
      const emb = ok(await clientOf(who).from('roles').select('key, workspace_members(workspace_id,user_id)').is('workspace_id', null).eq('key', 'member'));
      assert.equal(emb.length, 1);
      for (const m of emb[0].workspace_members) assert.equal(m.workspace_id, A.id, `${who} sees a membership of another workspace through an embed`);
      assert.ok(!emb[0].workspace_members.some((m) => m.user_id === U.bonly.user.id));
    }
  });

  test('HEAD count counts only visible rows', async () => {
    const r = await clientOf('bonly').from('invitations').select('*', { count: 'exact', head: true }).eq('workspace_id', A.id);
    assert.equal(r.error, null);
    assert.equal(r.count, 0);
  });
});

// A refused write either errors (401/403) or touches no row; `check` then proves nothing changed.
async function refused(builder, label) {
  const r = await builder;
  if (r.error) {
    assert.ok(r.status === 401 || r.status === 403 || r.status === 404, `${label}: expected 401/403, got ${r.status} ${JSON.stringify(r.error)}`);
    assert.equal(typeof r.error.message, 'string');
    return;
  }
  assert.deepEqual(r.data, [], `${label}: write went through: ${JSON.stringify(r.data)}`);
}
async function refusedInsert(builder, label) {
  const r = await builder;
  assert.ok(r.error, `${label}: insert went through`);
  assert.ok(r.status === 401 || r.status === 403, `${label}: expected 401/403, got ${r.status} ${JSON.stringify(r.error)}`);
  assert.equal(r.error.code, '42501');
}

describe('writes', () => {
  const inviteA = (email) => ({ workspace_id: A.id, email, role_id: builtin.guest.id });

  test('admin may write settings tables of A (control case)', async () => {
    const adm = clientOf('admin');
    const inv = ok(await adm.from('invitations').insert(inviteA('durch-admin@firma.de')).select('id'));
    assert.equal(inv.length, 1);
    const role = ok(await adm.from('roles').insert({ workspace_id: A.id, key: 'von_admin', name: 'Von Admin', permissions: {} }).select('id'));
    assert.equal(role.length, 1);
    ok(await adm.from('roles').delete().eq('id', role[0].id));
    ok(await adm.from('invitations').delete().eq('id', inv[0].id));
    const ws = ok(await adm.from('workspaces').update({ accent_color: '#112233' }).eq('id', A.id).select('accent_color'));
    assert.deepEqual(ws, [{ accent_color: '#112233' }]);
  });

  for (const who of ['member', 'guest', 'bonly', 'outsider', 'anon']) {
    test(`${who}: cannot create invitations or roles in A`, async () => {
      await refusedInsert(clientOf(who).from('invitations').insert(inviteA(`von-${who}@firma.de`)).select(), `${who} invitation`);
      await refusedInsert(clientOf(who).from('roles').insert({ workspace_id: A.id, key: `k_${who}`, name: `R ${who}`, permissions: {} }).select(), `${who} role`);
      const seen = ok(await boss.client.from('invitations').select('email').eq('workspace_id', A.id));
      assert.deepEqual(seen.map((r) => r.email), ['einladung-a@firma.de']);
    });

    test(`${who}: cannot change or delete settings rows of A`, async () => {
      await refused(clientOf(who).from('workspaces').update({ name: 'Gekapert' }).eq('id', A.id).select(), `${who} rename workspace`);
      await refused(clientOf(who).from('roles').update({ name: 'Gekapert' }).eq('id', rA.id).select(), `${who} rename role`);
      await refused(clientOf(who).from('roles').delete().eq('id', rA.id).select(), `${who} delete role`);
      await refused(clientOf(who).from('invitations').delete().eq('workspace_id', A.id).select(), `${who} delete invitations`);
      await refused(clientOf(who).from('workspace_members').update({ role_id: builtin.admin.id }).eq('user_id', U.guest.user.id).select(), `${who} promote guest`);
      await refused(clientOf(who).from('workspace_members').delete().eq('user_id', U.guest.user.id).select(), `${who} remove guest`);
      assert.equal(ok(await boss.client.from('workspaces').select('name').eq('id', A.id).single()).name, 'Bereich A');
      assert.equal(ok(await boss.client.from('roles').select('name').eq('id', rA.id).single()).name, 'Rolle A');
      assert.equal(ok(await boss.client.from('invitations').select('id').eq('workspace_id', A.id)).length, 1);
      const g = ok(await boss.client.from('workspace_members').select('roles(key)').eq('workspace_id', A.id).eq('user_id', U.guest.user.id).single());
      assert.equal(g.roles.key, 'guest');
    });
  }

  test('a member of A cannot write into B, even as admin', async () => {
    for (const who of ['owner', 'admin']) {
      await refusedInsert(clientOf(who).from('invitations').insert({ workspace_id: B.id, email: `x-${who}@firma.de`, role_id: builtin.guest.id }).select(), `${who} invite into B`);
      await refused(clientOf(who).from('workspaces').update({ name: 'Gekapert' }).eq('id', B.id).select(), `${who} rename B`);
      await refused(clientOf(who).from('roles').delete().eq('id', rB.id).select(), `${who} delete B role`);
      // Moving an own row into B is a write into B too.
      await refused(clientOf(who).from('roles').update({ workspace_id: B.id }).eq('id', rA.id).select(), `${who} move role into B`);
    }
    assert.equal(ok(await boss.client.from('workspaces').select('name').eq('id', B.id).single()).name, 'Bereich B');
    assert.equal(ok(await boss.client.from('roles').select('workspace_id').eq('id', rA.id).single()).workspace_id, A.id);
    assert.equal(ok(await boss.client.from('invitations').select('id').eq('workspace_id', B.id)).length, 1);
  });

  test('a member cannot join B by inserting a membership', async () => {
    await refusedInsert(clientOf('admin').from('workspace_members').insert({ workspace_id: B.id, user_id: U.admin.user.id, role_id: builtin.owner.id }).select(), 'admin joins B');
    await refusedInsert(clientOf('member').from('workspace_members').insert({ workspace_id: A.id, user_id: U.outsider.user.id, role_id: builtin.admin.id }).select(), 'member adds outsider');
    assert.deepEqual(ok(await clientOf('admin').from('workspaces').select('id')).map((r) => r.id), [A.id]);
  });

  test('the owner membership cannot be changed or removed', async () => {
    for (const who of ['admin', 'owner']) {
      await refused(clientOf(who).from('workspace_members').update({ role_id: builtin.member.id }).eq('workspace_id', A.id).eq('user_id', boss.user.id).select(), `${who} demotes boss`);
      await refused(clientOf(who).from('workspace_members').delete().eq('workspace_id', A.id).eq('user_id', boss.user.id).select(), `${who} removes boss`);
    }
    await refused(clientOf('admin').from('workspace_members').update({ role_id: builtin.member.id }).eq('workspace_id', A.id).eq('user_id', U.owner.user.id).select(), 'admin demotes owner');
    await refused(clientOf('admin').from('workspace_members').delete().eq('workspace_id', A.id).eq('user_id', U.owner.user.id).select(), 'admin removes owner');
    await refused(boss.client.from('workspace_members').update({ role_id: builtin.admin.id }).eq('workspace_id', A.id).eq('user_id', boss.user.id).select(), 'boss demotes itself');
    const owners = ok(await boss.client.from('workspace_members').select('user_id, roles!inner(key)').eq('workspace_id', A.id).eq('roles.key', 'owner'));
    assert.deepEqual(owners.map((r) => r.user_id).sort(), [boss.user.id, U.owner.user.id].sort());
  });

  test('an admin cannot hand out the owner role', async () => {
    const r = await clientOf('admin').from('workspace_members').update({ role_id: builtin.owner.id }).eq('workspace_id', A.id).eq('user_id', U.member.user.id).select();
    assert.ok(r.error || r.data.length === 0, 'admin made someone owner');
    const m = ok(await boss.client.from('workspace_members').select('roles(key)').eq('workspace_id', A.id).eq('user_id', U.member.user.id).single());
    assert.equal(m.roles.key, 'member');
  });

  test('built-in roles cannot be edited or deleted, nor new ones made', async () => {
    for (const who of ['boss', 'owner', 'admin']) {
      await refused(clientOf(who).from('roles').update({ permissions: { '*': ['*'] } }).eq('id', builtin.guest.id).select(), `${who} edits guest role`);
      await refused(clientOf(who).from('roles').update({ name: 'Chef' }).eq('key', 'owner').is('workspace_id', null).select(), `${who} renames owner role`);
      await refused(clientOf(who).from('roles').delete().eq('id', builtin.member.id).select(), `${who} deletes member role`);
      const fake = await clientOf(who).from('roles').insert({ workspace_id: null, key: 'super', name: 'Super', permissions: { '*': ['*'] }, is_system: true }).select();
      assert.ok(fake.error, `${who} created a built-in role`);
      assert.ok(fake.status >= 400 && fake.status < 500, String(fake.status));
      // Taking over an own role as system role is refused as well.
      await refused(clientOf(who).from('roles').update({ is_system: true, workspace_id: null }).eq('id', rA.id).select(), `${who} turns own role into built-in`);
    }
    const now = Object.fromEntries(ok(await boss.client.from('roles').select('*').is('workspace_id', null)).map((r) => [r.key, r]));
    assert.deepEqual(now, builtin);
    assert.equal(ok(await boss.client.from('roles').select('is_system,workspace_id').eq('id', rA.id).single()).is_system, false);
  });

  test('own rows: nobody writes another user\'s profile or devices', async () => {
    await refused(clientOf('member').from('profiles').update({ full_name: 'Gekapert' }).eq('id', U.admin.user.id).select(), 'member edits admin profile');
    await refusedInsert(clientOf('member').from('device_presence').insert({ user_id: U.admin.user.id, device_key: 'fremd', label: 'x' }).select(), 'member inserts device for admin');
    await refused(clientOf('member').from('device_presence').update({ label: 'Gekapert' }).eq('user_id', U.admin.user.id).select(), 'member edits admin device');
    await refused(clientOf('member').from('device_presence').delete().eq('user_id', U.admin.user.id).select(), 'member deletes admin device');
    const p = ok(await boss.client.from('profiles').select('full_name').eq('id', U.admin.user.id).single());
    assert.notEqual(p.full_name, 'Gekapert');
    const d = ok(await clientOf('admin').from('device_presence').select('device_key,label'));
    assert.deepEqual(d, [{ device_key: 'dev-admin', label: 'Gerät admin' }]);
    // Own row: allowed.
    const mine = ok(await clientOf('member').from('profiles').update({ full_name: 'Mia Mitarbeiterin' }).eq('id', U.member.user.id).select('full_name'));
    assert.deepEqual(mine, [{ full_name: 'Mia Mitarbeiterin' }]);
  });
});

describe('procedures', () => {
  test('anonymous callers are refused by every procedure that writes', async () => {
    const calls = [
      ['create_workspace', { p_name: 'Anonym', p_slug: 'anonym-1', p_kind: 'blank' }],
      ['set_ui_pref', { p_patch: { a: 1 } }],
      ['melde_geraet', { p_device_key: 'anon', p_label: 'anon' }],
    ];
    for (const [fn, args] of calls) {
      const r = await world.anon.rpc(fn, args);
      assert.ok(r.error, `${fn} worked anonymously`);
      assert.ok(r.status === 401 || r.status === 403, `${fn}: ${r.status}`);
    }
    const may = await world.anon.rpc('darf_bereich_anlegen');
    assert.ok(may.error || may.data === false, 'anonymous may create workspaces');
    assert.equal(ok(await boss.client.from('workspaces').select('id').eq('name', 'Anonym')).length, 0);
  });

  test('set_ui_pref and melde_geraet touch only the caller\'s rows', async () => {
    ok(await clientOf('guest').rpc('set_ui_pref', { p_patch: { nur: 'gast' } }));
    ok(await clientOf('guest').rpc('melde_geraet', { p_device_key: 'dev-member', p_label: 'gleicher Schlüssel' }));
    const memberProfile = ok(await clientOf('member').from('profiles').select('ui_prefs').eq('id', U.member.user.id).single());
    assert.equal(memberProfile.ui_prefs.nur, undefined);
    assert.deepEqual(ok(await clientOf('member').from('device_presence').select('device_key,label')), [{ device_key: 'dev-member', label: 'Gerät member' }]);
    const guestDevices = ok(await clientOf('guest').from('device_presence').select('device_key').order('device_key'));
    assert.deepEqual(guestDevices.map((r) => r.device_key), ['dev-guest', 'dev-member']);
  });

  test('create_workspace: whoever may not, cannot; the new workspace is only the creator\'s', async () => {
    for (const who of ['owner', 'admin', 'member', 'guest', 'outsider']) {
      const may = ok(await clientOf(who).rpc('darf_bereich_anlegen'));
      assert.equal(typeof may, 'boolean');
      const r = await clientOf(who).rpc('create_workspace', { p_name: `Neu ${who}`, p_slug: `neu-${who}-${Date.now()}`, p_kind: 'blank' });
      assert.equal(!r.error, may, `${who}: darf=${may}, error=${JSON.stringify(r.error)}`);
      if (r.error) assert.ok(r.status === 403 || r.status === 401, `${who}: ${r.status}`);
      else {
        const row = Array.isArray(r.data) ? r.data[0] : r.data;
        assert.deepEqual(ok(await clientOf('bonly').from('workspaces').select('id').eq('id', row.id)), []);
      }
    }
    assert.equal(ok(await clientOf('guest').rpc('darf_bereich_anlegen')), false, 'a guest may not create workspaces');
  });
});
