// REST contract: the official client's query grammar, writes and error shapes against a live server.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startInstance, createWorkspace, randomPassword, pluck, uniq } from './harness.mjs';

let inst, boss, W1, W2, W3, W4, roleIds, builtin;
const ISO_WITH_OFFSET = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;

// Throws with the server's message instead of a confusing assertion later on.
function ok({ data, error, status }) {
  if (error) throw new Error(`unexpected error (HTTP ${status}): ${JSON.stringify(error)}`);
  return data;
}

before(async () => {
  inst = await startInstance();
  boss = await inst.signIn(inst.owner.email, inst.owner.password);
  W1 = await createWorkspace(boss.client, 'Bäckerei Müller');
  W2 = await createWorkspace(boss.client, 'Straße & Söhne');
  W3 = await createWorkspace(boss.client, 'Strasse Nord');
  W4 = await createWorkspace(boss.client, 'Kontor Ost');
  const own = ok(await boss.client.from('roles').insert([
    { workspace_id: W1.id, key: 'vertrieb', name: 'Vertrieb', permissions: { crm: ['view', 'edit'] } },
    { workspace_id: W1.id, key: 'lager', name: 'Lager, Versand', permissions: { commerce: ['view'] } },
    { workspace_id: W1.id, key: 'buchhaltung', name: 'Buchhaltung', permissions: { invoices: ['view', 'create'], expenses: ['view'] } },
  ]).select('id,key'));
  roleIds = Object.fromEntries(own.map((r) => [r.key, r.id]));
  builtin = Object.fromEntries(ok(await boss.client.from('roles').select('id,key').is('workspace_id', null)).map((r) => [r.key, r.id]));
  ok(await boss.client.from('invitations').insert([
    { workspace_id: W1.id, email: 'anna@firma.de', role_id: builtin.member, expires_at: '2030-01-01T00:00:00Z' },
    { workspace_id: W1.id, email: 'bernd@firma.de', role_id: roleIds.vertrieb, expires_at: '2030-06-01T12:00:00.000Z' },
    { workspace_id: W1.id, email: 'carla@beispiel.de', role_id: builtin.guest, expires_at: '2029-12-31T23:00:00-02:00' },
    { workspace_id: W2.id, email: 'dieter@beispiel.de', role_id: builtin.admin, expires_at: '2031-01-01T00:00:00+01:00' },
  ]));
});

after(async () => { await inst?.close(); });

const myWs = () => [W1.id, W2.id, W3.id, W4.id];

describe('select: columns, renames, embeds', () => {
  test('renames a column and embeds many-to-one as object or null', async () => {
    const rows = ok(await boss.client.from('roles')
      .select('schluessel:key, bereich:workspaces(name)')
      .or(`workspace_id.is.null,workspace_id.eq.${W1.id}`)
      .order('key'));
    assert.deepEqual(pluck(rows, 'schluessel'), ['admin', 'buchhaltung', 'guest', 'lager', 'member', 'owner', 'vertrieb']);
    for (const r of rows) {
      assert.deepEqual(Object.keys(r).sort(), ['bereich', 'schluessel']);
      if (['admin', 'guest', 'member', 'owner'].includes(r.schluessel)) assert.equal(r.bereich, null, r.schluessel);
      else assert.deepEqual(r.bereich, { name: 'Bäckerei Müller' });
    }
  });

  test('embeds one-to-many as array, [] when none', async () => {
    const rows = ok(await boss.client.from('workspaces').select('name, rollen:roles(key)').in('id', [W1.id, W2.id]).order('name'));
    assert.equal(rows.length, 2);
    assert.deepEqual(rows[0].rollen.map((r) => r.key).sort(), ['buchhaltung', 'lager', 'vertrieb']);
    assert.deepEqual(rows[1], { name: 'Straße & Söhne', rollen: [] });
  });

  test('!inner drops parents without a match; plain embed filters only shrink the list', async () => {
    const inner = ok(await boss.client.from('workspaces').select('id, roles!inner(key)').in('id', myWs()).eq('roles.key', 'lager'));
    assert.deepEqual(inner.map((r) => r.id), [W1.id]);
    assert.deepEqual(inner[0].roles, [{ key: 'lager' }]);
    const outer = ok(await boss.client.from('workspaces').select('id, roles(key)').in('id', myWs()).eq('roles.key', 'lager'));
    assert.equal(outer.length, 4);
    for (const r of outer) assert.deepEqual(r.roles, r.id === W1.id ? [{ key: 'lager' }] : []);
  });

  test('hint by constraint name picks the foreign key', async () => {
    const rows = ok(await boss.client.from('workspace_members')
      .select('user_id, rolle:roles!workspace_members_role_id_fkey(key), bereich:workspaces!workspace_members_workspace_id_fkey(name)')
      .eq('workspace_id', W1.id));
    assert.deepEqual(rows, [{ user_id: boss.user.id, rolle: { key: 'owner' }, bereich: { name: 'Bäckerei Müller' } }]);
  });

  test('member list embeds the profile and the role', async () => {
    const rows = ok(await boss.client.from('workspace_members').select('user_id, profiles(email), roles(key,name)').eq('workspace_id', W2.id));
    assert.deepEqual(rows, [{ user_id: boss.user.id, profiles: { email: inst.owner.email }, roles: { key: 'owner', name: 'Inhaber' } }]);
  });

  test('embedded order, limit and alias prefix', async () => {
    const { data, error } = await boss.client.from('workspaces').select('id, r:roles(name)')
      .eq('id', W1.id).order('name', { referencedTable: 'r', ascending: false }).limit(2, { referencedTable: 'r' });
    assert.equal(error, null);
    assert.deepEqual(data[0].r.map((x) => x.name), ['Vertrieb', 'Lager, Versand']);
  });

  test('embed on a write adds the relation to the representation', async () => {
    const rows = ok(await boss.client.from('invitations')
      .insert({ workspace_id: W3.id, email: 'emil@firma.de', role_id: builtin.member })
      .select('email, rolle:roles(key)'));
    assert.deepEqual(rows, [{ email: 'emil@firma.de', rolle: { key: 'member' } }]);
  });

  test('json nested, booleans as booleans, timestamps ISO with offset', async () => {
    const row = ok(await boss.client.from('workspaces').select('*').eq('id', W1.id).single());
    assert.equal(typeof row.modules, 'object');
    assert.equal(Array.isArray(row.modules), false);
    assert.equal(typeof row.settings, 'object');
    assert.equal(row.mail_auto_classify, false);
    assert.match(row.created_at, ISO_WITH_OFFSET);
    const role = ok(await boss.client.from('roles').select('permissions,is_system').eq('id', roleIds.buchhaltung).single());
    assert.deepEqual(role, { permissions: { invoices: ['view', 'create'], expenses: ['view'] }, is_system: false });
    const inv = ok(await boss.client.from('invitations').select('expires_at').eq('email', 'carla@beispiel.de').single());
    assert.match(inv.expires_at, ISO_WITH_OFFSET);
    assert.equal(Date.parse(inv.expires_at), Date.parse('2030-01-01T01:00:00Z'));
  });
});

describe('counts', () => {
  test('HEAD with exact count gives count and no data', async () => {
    const r = await boss.client.from('roles').select('*', { count: 'exact', head: true }).eq('workspace_id', W1.id);
    assert.equal(r.error, null);
    assert.equal(r.count, 3);
    assert.equal(r.data, null);
  });

  test('Content-Range carries the total, also on a partial page', async () => {
    const head = await inst.fetch(`/rest/v1/roles?select=*&workspace_id=eq.${W1.id}`, { method: 'HEAD', token: boss.session.access_token, headers: { prefer: 'count=exact' } });
    assert.ok(head.status >= 200 && head.status < 300, `HEAD status ${head.status}`);
    assert.match(head.headers.get('content-range') || '', /^(\d+-\d+|\*)\/3$/);
    const page = await inst.fetch(`/rest/v1/roles?select=key&workspace_id=eq.${W1.id}&order=key&limit=2`, { token: boss.session.access_token, headers: { prefer: 'count=exact' } });
    assert.equal(page.headers.get('content-range'), '0-1/3');
    assert.equal(page.json.length, 2);
    const none = await inst.fetch(`/rest/v1/roles?select=key&workspace_id=eq.${W4.id}`, { token: boss.session.access_token, headers: { prefer: 'count=exact' } });
    assert.match(none.headers.get('content-range') || '', /^\*\/0$/);
  });

  test('CORS exposes Content-Range and allows the client headers', async () => {
    const r = await fetch(`${inst.url}/rest/v1/roles`, {
      method: 'OPTIONS',
      headers: { origin: 'http://localhost:5173', 'access-control-request-method': 'PATCH', 'access-control-request-headers': 'authorization,apikey,x-client-info,prefer,x-retry-count,content-type' },
    });
    assert.ok(r.status >= 200 && r.status < 300, `preflight status ${r.status}`);
    const allowH = (r.headers.get('access-control-allow-headers') || '').toLowerCase();
    for (const h of ['authorization', 'apikey', 'x-client-info', 'prefer', 'x-retry-count', 'content-type', 'accept-profile', 'content-profile']) assert.ok(allowH.includes(h), `allow-headers lacks ${h}`);
    const allowM = (r.headers.get('access-control-allow-methods') || '').toUpperCase();
    for (const m of ['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE']) assert.ok(allowM.includes(m), `allow-methods lacks ${m}`);
    const get = await fetch(`${inst.url}/rest/v1/roles?select=key&limit=1`, { headers: { origin: 'http://localhost:5173', apikey: inst.anonKey, authorization: `Bearer ${inst.anonKey}` } });
    assert.ok((get.headers.get('access-control-expose-headers') || '').toLowerCase().includes('content-range'));
    assert.ok(get.headers.get('access-control-allow-origin'));
  });
});

describe('filters', () => {
  const emails = (rows) => pluck(rows, 'email');
  const inv = () => boss.client.from('invitations').select('email').eq('workspace_id', W1.id);
  const cases = [
    ['eq', (q) => q.eq('email', 'anna@firma.de'), ['anna@firma.de']],
    ['neq', (q) => q.neq('email', 'anna@firma.de'), ['bernd@firma.de', 'carla@beispiel.de']],
    ['gt on a timestamp with Z', (q) => q.gt('expires_at', '2030-01-01T00:00:00Z'), ['bernd@firma.de', 'carla@beispiel.de']],
    ['gte with an offset', (q) => q.gte('expires_at', '2030-01-01T02:00:00+01:00'), ['bernd@firma.de', 'carla@beispiel.de']],
    ['lt', (q) => q.lt('expires_at', '2030-01-01T01:00:00.000Z'), ['anna@firma.de']],
    ['lte', (q) => q.lte('expires_at', '2030-01-01T01:00:00.000Z'), ['anna@firma.de', 'carla@beispiel.de']],
    ['repeated keys are AND', (q) => q.gt('expires_at', '2029-01-01T00:00:00Z').lt('expires_at', '2030-01-01T00:30:00Z'), ['anna@firma.de']],
    ['in', (q) => q.in('email', ['anna@firma.de', 'carla@beispiel.de', 'nobody@x.de']), ['anna@firma.de', 'carla@beispiel.de']],
    ['in with empty list', (q) => q.in('email', []), []],
    ['not.in', (q) => q.not('email', 'in', '(anna@firma.de,bernd@firma.de)'), ['carla@beispiel.de']],
    ['like is case-sensitive', (q) => q.like('email', 'A%'), []],
    ['like with * as wildcard', (q) => q.like('email', '*@firma.de'), ['anna@firma.de', 'bernd@firma.de']],
    ['ilike ignores case', (q) => q.ilike('email', '%FIRMA%'), ['anna@firma.de', 'bernd@firma.de']],
    ['is null', (q) => q.is('accepted_at', null), ['anna@firma.de', 'bernd@firma.de', 'carla@beispiel.de']],
    ['not is null', (q) => q.not('accepted_at', 'is', null), []],
    ['eq on a foreign uuid', (q) => q.eq('role_id', roleIds.vertrieb), ['bernd@firma.de']],
  ];
  for (const [name, build, want] of cases) {
    test(name, async () => assert.deepEqual(emails(ok(await build(inv()))), want));
  }

  test('in with quoted items containing commas', async () => {
    const rows = ok(await boss.client.from('roles').select('key').in('name', ['Lager, Versand', 'Vertrieb']));
    assert.deepEqual(pluck(rows, 'key'), ['lager', 'vertrieb']);
  });

  test('is true / is false on booleans', async () => {
    const sys = ok(await boss.client.from('roles').select('key').is('is_system', true));
    assert.deepEqual(pluck(sys, 'key'), ['admin', 'guest', 'member', 'owner']);
    const own = ok(await boss.client.from('roles').select('key').is('is_system', false).eq('workspace_id', W1.id));
    assert.deepEqual(pluck(own, 'key'), ['buchhaltung', 'lager', 'vertrieb']);
  });

  const names = [
    ['%MÜLLER%', ['Bäckerei Müller']],
    ['%bäckerei%', ['Bäckerei Müller']],
    ['%ei mü%', ['Bäckerei Müller']],
    // Full Unicode case folding on both engines: ß, ẞ and ss are one letter sequence.
    ['%STRASSE%', ['Strasse Nord', 'Straße & Söhne']],
    ['%straße%', ['Strasse Nord', 'Straße & Söhne']],
    ['%STRAẞE &%', ['Straße & Söhne']],
    ['%SÖHNE%', ['Straße & Söhne']],
    ['%ost', ['Kontor Ost']],
  ];
  for (const [pattern, want] of names) {
    test(`ilike ${pattern} with umlauts`, async () => {
      const rows = ok(await boss.client.from('workspaces').select('name').in('id', myWs()).ilike('name', pattern));
      assert.deepEqual(pluck(rows, 'name'), want);
    });
  }

  test('cs on json columns is JSON containment', async () => {
    const crm = ok(await boss.client.from('roles').select('key').eq('workspace_id', W1.id).contains('permissions', { crm: ['view'] }));
    assert.deepEqual(pluck(crm, 'key'), ['vertrieb']);
    const inv = ok(await boss.client.from('roles').select('key').eq('workspace_id', W1.id).contains('permissions', { invoices: ['create'] }));
    assert.deepEqual(pluck(inv, 'key'), ['buchhaltung']);
    const none = ok(await boss.client.from('roles').select('key').eq('workspace_id', W1.id).contains('permissions', { crm: ['delete'] }));
    assert.deepEqual(none, []);
    ok(await boss.client.from('workspaces').update({ company: { name: 'Müller GmbH', ort: { stadt: 'Köln', plz: '50667' } } }).eq('id', W1.id));
    const nested = ok(await boss.client.from('workspaces').select('id, company').in('id', myWs()).contains('company', { ort: { stadt: 'Köln' } }));
    assert.deepEqual(nested.map((r) => r.id), [W1.id]);
    assert.deepEqual(nested[0].company, { name: 'Müller GmbH', ort: { stadt: 'Köln', plz: '50667' } });
  });

  test('or / and / not nesting', async () => {
    const q = () => boss.client.from('roles').select('key').eq('workspace_id', W1.id);
    assert.deepEqual(pluck(ok(await q().or('name.eq.Vertrieb,and(name.ilike.*lager*,is_system.is.false)')), 'key'), ['lager', 'vertrieb']);
    assert.deepEqual(pluck(ok(await q().or('name.eq.Vertrieb,not.and(name.neq.Buchhaltung,is_system.is.false)')), 'key'), ['buchhaltung', 'vertrieb']);
    assert.deepEqual(pluck(ok(await q().or('key.in.(lager,buchhaltung),name.like.Ver*')), 'key'), ['buchhaltung', 'lager', 'vertrieb']);
    assert.deepEqual(pluck(ok(await q().not('name', 'eq', 'Vertrieb')), 'key'), ['buchhaltung', 'lager']);
    assert.deepEqual(pluck(ok(await q().or('name.eq."Lager, Versand",key.eq.nix')), 'key'), ['lager']);
    const both = await inst.fetch(`/rest/v1/roles?select=key&workspace_id=eq.${W1.id}&and=(key.neq.lager,or(key.eq.vertrieb,key.eq.lager))`, { token: boss.session.access_token });
    assert.equal(both.status, 200, both.text);
    assert.deepEqual(pluck(both.json, 'key'), ['vertrieb']);
    const notOr = await inst.fetch(`/rest/v1/roles?select=key&workspace_id=eq.${W1.id}&not.or=(key.eq.lager,key.eq.vertrieb)`, { token: boss.session.access_token });
    assert.equal(notOr.status, 200, notOr.text);
    assert.deepEqual(pluck(notOr.json, 'key'), ['buchhaltung']);
  });
});

describe('order and paging', () => {
  const scope = () => boss.client.from('roles').select('key').or(`workspace_id.is.null,workspace_id.eq.${W1.id}`);
  test('order asc/desc and several columns', async () => {
    assert.deepEqual(ok(await scope().order('key')).map((r) => r.key), ['admin', 'buchhaltung', 'guest', 'lager', 'member', 'owner', 'vertrieb']);
    assert.deepEqual(ok(await scope().order('key', { ascending: false })).map((r) => r.key), ['vertrieb', 'owner', 'member', 'lager', 'guest', 'buchhaltung', 'admin']);
    assert.deepEqual(ok(await scope().order('is_system').order('key', { ascending: false })).map((r) => r.key), ['vertrieb', 'lager', 'buchhaltung', 'owner', 'member', 'guest', 'admin']);
  });
  test('nullsfirst / nullslast', async () => {
    const first = ok(await scope().order('workspace_id', { nullsFirst: true }).order('key'));
    assert.deepEqual(first.map((r) => r.key), ['admin', 'guest', 'member', 'owner', 'buchhaltung', 'lager', 'vertrieb']);
    const last = ok(await scope().order('workspace_id', { nullsFirst: false }).order('key'));
    assert.deepEqual(last.map((r) => r.key), ['buchhaltung', 'lager', 'vertrieb', 'admin', 'guest', 'member', 'owner']);
    const descLast = ok(await scope().order('workspace_id', { ascending: false, nullsFirst: false }).order('key'));
    assert.deepEqual(descLast.map((r) => r.key).slice(3), ['admin', 'guest', 'member', 'owner']);
  });
  test('limit, offset and range', async () => {
    assert.deepEqual(ok(await scope().order('key').limit(2)).map((r) => r.key), ['admin', 'buchhaltung']);
    assert.deepEqual(ok(await scope().order('key').range(2, 4)).map((r) => r.key), ['guest', 'lager', 'member']);
    assert.deepEqual(ok(await scope().order('key').range(6, 9)).map((r) => r.key), ['vertrieb']);
    assert.deepEqual(ok(await scope().order('key').range(20, 29)), []);
  });
});

describe('single and maybeSingle', () => {
  test('single: one row is a bare object', async () => {
    const r = await boss.client.from('roles').select('key,name').eq('id', roleIds.vertrieb).single();
    assert.equal(r.error, null);
    assert.deepEqual(r.data, { key: 'vertrieb', name: 'Vertrieb' });
  });
  test('single: zero rows is 406 PGRST116 with "0 rows"', async () => {
    const r = await boss.client.from('roles').select('key').eq('key', 'gibtsnicht').single();
    assert.equal(r.status, 406);
    assert.equal(r.data, null);
    assert.equal(r.error.code, 'PGRST116');
    assert.match(r.error.details, /0 rows/);
    assert.equal(typeof r.error.message, 'string');
  });
  test('single: several rows is 406 PGRST116', async () => {
    const r = await boss.client.from('roles').select('key').is('workspace_id', null).single();
    assert.equal(r.status, 406);
    assert.equal(r.error.code, 'PGRST116');
  });
  test('single on a write touching several rows rolls it back', async () => {
    ok(await boss.client.from('roles').insert([
      { workspace_id: W4.id, key: 's1', name: 'S1' }, { workspace_id: W4.id, key: 's2', name: 'S2' },
    ]));
    const r = await boss.client.from('roles').update({ name: 'Umbenannt' }).eq('workspace_id', W4.id).select('key').single();
    assert.equal(r.status, 406);
    assert.equal(r.error?.code, 'PGRST116');
    const rows = ok(await boss.client.from('roles').select('name').eq('workspace_id', W4.id).order('name'));
    assert.deepEqual(rows, [{ name: 'S1' }, { name: 'S2' }]);
    ok(await boss.client.from('roles').delete().eq('workspace_id', W4.id));
  });
  test('maybeSingle: none → null, one → object', async () => {
    const none = await boss.client.from('roles').select('key').eq('key', 'gibtsnicht').maybeSingle();
    assert.equal(none.error, null);
    assert.equal(none.data, null);
    const one = await boss.client.from('roles').select('key').eq('key', 'lager').maybeSingle();
    assert.equal(one.error, null);
    assert.deepEqual(one.data, { key: 'lager' });
  });
});

describe('writes', () => {
  test('insert without select: 201, data null', async () => {
    const r = await boss.client.from('invitations').insert({ workspace_id: W4.id, email: 'fritz@firma.de', role_id: builtin.guest });
    assert.equal(r.error, null);
    assert.equal(r.status, 201);
    assert.equal(r.data, null);
    const back = ok(await boss.client.from('invitations').select('email, accepted_at').eq('workspace_id', W4.id));
    assert.deepEqual(back, [{ email: 'fritz@firma.de', accepted_at: null }]);
  });

  test('insert many with select returns rows, defaults filled', async () => {
    const r = await boss.client.from('roles').insert([
      { workspace_id: W2.id, key: 'a', name: 'A', permissions: { crm: ['view'] } },
      { workspace_id: W2.id, key: 'b', name: 'B', permissions: {} },
    ]).select();
    assert.equal(r.error, null);
    assert.equal(r.status, 201);
    assert.equal(r.data.length, 2);
    for (const row of r.data) {
      assert.match(row.id, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
      assert.equal(row.is_system, false);
      assert.match(row.created_at, ISO_WITH_OFFSET);
    }
    ok(await boss.client.from('roles').delete().eq('workspace_id', W2.id));
  });

  test('bulk insert: missing keys become NULL, with defaultToNull:false the default', async () => {
    const u = boss.user.id;
    const r1 = await boss.client.from('device_presence').insert([
      { user_id: u, device_key: 'dev-1', label: 'Eins', last_seen_at: '2024-05-01T10:00:00.000Z' },
      { user_id: u, device_key: 'dev-2' },
    ]).select('device_key,label,last_seen_at');
    if (r1.error) {
      // A NOT NULL column shows the same rule: the missing key was sent as NULL.
      assert.equal(r1.error.code, '23502', JSON.stringify(r1.error));
    } else {
      const two = r1.data.find((r) => r.device_key === 'dev-2');
      assert.equal(two.label, null);
      assert.equal(two.last_seen_at, null);
      assert.equal(Date.parse(r1.data.find((r) => r.device_key === 'dev-1').last_seen_at), Date.parse('2024-05-01T10:00:00Z'));
    }
    const r2 = await boss.client.from('device_presence').insert([
      { user_id: u, device_key: 'dev-3', label: 'Drei', last_seen_at: '2024-05-01T10:00:00.000Z' },
      { user_id: u, device_key: 'dev-4', label: 'Vier' },
    ], { defaultToNull: false }).select('device_key,last_seen_at');
    assert.equal(r2.error, null, JSON.stringify(r2.error));
    const four = r2.data.find((r) => r.device_key === 'dev-4');
    assert.match(four.last_seen_at, ISO_WITH_OFFSET);
    assert.ok(Math.abs(Date.parse(four.last_seen_at) - Date.now()) < 5 * 60_000, four.last_seen_at);
  });

  test('update: minimal is data null; with select returns the rows; no match is fine', async () => {
    const r = await boss.client.from('roles').update({ name: 'Vertrieb Süd' }).eq('id', roleIds.vertrieb);
    assert.equal(r.error, null);
    assert.ok(r.status === 204 || r.status === 200, String(r.status));
    assert.equal(r.data, null);
    const s = await boss.client.from('roles').update({ name: 'Vertrieb' }).eq('id', roleIds.vertrieb).select('key,name');
    assert.equal(s.status, 200);
    assert.deepEqual(s.data, [{ key: 'vertrieb', name: 'Vertrieb' }]);
    const none = await boss.client.from('roles').update({ name: 'X' }).eq('key', 'gibtsnicht').select();
    assert.equal(none.error, null);
    assert.deepEqual(none.data, []);
  });

  test('update of a json column replaces it with the nested value', async () => {
    const s = ok(await boss.client.from('workspaces').update({ settings: { mahnstufe: '2', nested: { a: [1, 2] } } }).eq('id', W3.id).select('settings'));
    assert.deepEqual(s, [{ settings: { mahnstufe: '2', nested: { a: [1, 2] } } }]);
  });

  test('upsert: merge-duplicates updates, ignore-duplicates keeps, new key inserts', async () => {
    const u = boss.user.id;
    ok(await boss.client.from('device_presence').insert({ user_id: u, device_key: 'up-1', label: 'alt' }));
    const merged = await boss.client.from('device_presence').upsert({ user_id: u, device_key: 'up-1', label: 'neu' }, { onConflict: 'user_id,device_key' }).select('device_key,label');
    assert.equal(merged.error, null, JSON.stringify(merged.error));
    assert.deepEqual(merged.data, [{ device_key: 'up-1', label: 'neu' }]);
    const ignored = await boss.client.from('device_presence').upsert({ user_id: u, device_key: 'up-1', label: 'ignoriert' }, { onConflict: 'user_id,device_key', ignoreDuplicates: true }).select('device_key,label');
    assert.equal(ignored.error, null, JSON.stringify(ignored.error));
    assert.ok(ignored.data.every((r) => r.label !== 'ignoriert'));
    const kept = ok(await boss.client.from('device_presence').select('label').eq('device_key', 'up-1').single());
    assert.equal(kept.label, 'neu');
    const fresh = await boss.client.from('device_presence').upsert([{ user_id: u, device_key: 'up-2', label: 'zwei' }, { user_id: u, device_key: 'up-1', label: 'drei' }], { onConflict: 'user_id,device_key' });
    assert.equal(fresh.error, null, JSON.stringify(fresh.error));
    const all = ok(await boss.client.from('device_presence').select('device_key,label').in('device_key', ['up-1', 'up-2']).order('device_key'));
    assert.deepEqual(all, [{ device_key: 'up-1', label: 'drei' }, { device_key: 'up-2', label: 'zwei' }]);
  });

  test('delete with select returns the deleted rows, which are gone', async () => {
    ok(await boss.client.from('invitations').insert({ workspace_id: W4.id, email: 'weg@firma.de', role_id: builtin.guest }));
    const d = await boss.client.from('invitations').delete().eq('workspace_id', W4.id).eq('email', 'weg@firma.de').select('email');
    assert.equal(d.error, null);
    assert.deepEqual(d.data, [{ email: 'weg@firma.de' }]);
    assert.deepEqual(ok(await boss.client.from('invitations').select('id').eq('email', 'weg@firma.de')), []);
    const plain = await boss.client.from('invitations').delete().eq('email', 'gibtsnicht@firma.de');
    assert.equal(plain.error, null);
    assert.equal(plain.data, null);
  });
});

describe('error shapes', () => {
  test('23505 on a duplicate open invitation', async () => {
    const r = await boss.client.from('invitations').insert({ workspace_id: W1.id, email: 'anna@firma.de', role_id: builtin.member });
    assert.equal(r.status, 409);
    assert.equal(r.error.code, '23505');
    assert.match(r.error.message, /^duplicate key value violates unique constraint "[^"]+"/);
    assert.ok('details' in r.error && 'hint' in r.error);
  });

  test('23503 when deleting a role still assigned to a member', async () => {
    const email = `${uniq('mit')}@kontorra.test`;
    const pw = randomPassword();
    await inst.addMember(W1.id, email, 'member', pw);
    const m = await inst.signIn(email, pw);
    ok(await boss.client.from('workspace_members').update({ role_id: roleIds.lager }).eq('workspace_id', W1.id).eq('user_id', m.user.id));
    const r = await boss.client.from('roles').delete().eq('id', roleIds.lager);
    assert.equal(r.status, 409);
    assert.equal(r.error.code, '23503');
    assert.equal(typeof r.error.message, 'string');
    assert.deepEqual(pluck(ok(await boss.client.from('roles').select('key').eq('id', roleIds.lager)), 'key'), ['lager']);
    // Once nobody has it any more, it can go.
    ok(await boss.client.from('workspace_members').update({ role_id: builtin.member }).eq('workspace_id', W1.id).eq('user_id', m.user.id));
    const gone = await boss.client.from('roles').delete().eq('id', roleIds.lager).select('key');
    assert.deepEqual(gone.data, [{ key: 'lager' }]);
    roleIds.lager = null;
  });

  test('every 404 carries a JSON object body', async () => {
    const r = await boss.client.from('gibts_nicht').select('*');
    assert.equal(r.status, 404);
    assert.equal(typeof r.error?.code, 'string');
    assert.equal(typeof r.error?.message, 'string');
    const f = await boss.client.rpc('gibts_nicht', {});
    assert.equal(f.status, 404);
    assert.equal(typeof f.error?.code, 'string');
  });
});

describe('rpc', () => {
  test('create_workspace returns the new row; the caller becomes owner member', async () => {
    const slug = uniq('rpc');
    const r = await boss.client.rpc('create_workspace', { p_name: 'Rpc GmbH', p_slug: slug, p_kind: 'agency' });
    assert.equal(r.error, null, JSON.stringify(r.error));
    assert.equal(Array.isArray(r.data), false, 'a single row is a JSON object');
    assert.equal(r.data.name, 'Rpc GmbH');
    assert.equal(r.data.slug, slug);
    assert.equal(r.data.kind, 'agency');
    const mem = ok(await boss.client.from('workspace_members').select('user_id, roles(key)').eq('workspace_id', r.data.id));
    assert.deepEqual(mem, [{ user_id: boss.user.id, roles: { key: 'owner' } }]);
    const dup = await boss.client.rpc('create_workspace', { p_name: 'Noch eine', p_slug: slug, p_kind: 'blank' });
    assert.equal(dup.error?.code, '23505');
  });

  test('darf_bereich_anlegen agrees with create_workspace', async () => {
    const a = await boss.client.rpc('darf_bereich_anlegen');
    assert.equal(a.data, true);
    const email = `${uniq('gast')}@kontorra.test`;
    const pw = randomPassword();
    await inst.addMember(W4.id, email, 'guest', pw);
    const g = await inst.signIn(email, pw);
    const may = await g.client.rpc('darf_bereich_anlegen');
    assert.equal(typeof may.data, 'boolean');
    const c = await g.client.rpc('create_workspace', { p_name: 'Gastbereich', p_slug: uniq('gast'), p_kind: 'blank' });
    assert.equal(c.error === null, may.data, `darf_bereich_anlegen=${may.data} but create_workspace error=${JSON.stringify(c.error)}`);
  });

  test('set_ui_pref merges patches into profiles.ui_prefs', async () => {
    const a = await boss.client.rpc('set_ui_pref', { p_patch: { theme: 'dunkel', liste: { dichte: 'eng' } } });
    assert.equal(a.error, null, JSON.stringify(a.error));
    const b = await boss.client.rpc('set_ui_pref', { p_patch: { sidebar: false, theme: 'hell' } });
    assert.equal(b.error, null);
    const want = { theme: 'hell', liste: { dichte: 'eng' }, sidebar: false };
    assert.deepEqual(b.data, want);
    const p = ok(await boss.client.from('profiles').select('ui_prefs').eq('id', boss.user.id).single());
    assert.deepEqual(p.ui_prefs, want);
  });

  test('melde_geraet upserts the device row', async () => {
    ok(await boss.client.rpc('melde_geraet', { p_device_key: 'pc-1', p_label: 'Kontorra auf buero' }));
    const first = ok(await boss.client.from('device_presence').select('label,last_seen_at').eq('device_key', 'pc-1').single());
    assert.equal(first.label, 'Kontorra auf buero');
    assert.match(first.last_seen_at, ISO_WITH_OFFSET);
    ok(await boss.client.rpc('melde_geraet', { p_device_key: 'pc-1', p_label: 'Kontorra (Programm)' }));
    const rows = ok(await boss.client.from('device_presence').select('label,last_seen_at').eq('device_key', 'pc-1'));
    assert.equal(rows.length, 1);
    assert.equal(rows[0].label, 'Kontorra (Programm)');
    assert.ok(Date.parse(rows[0].last_seen_at) >= Date.parse(first.last_seen_at));
  });

  test('rpc arguments that are not parameters are refused with a JSON error', async () => {
    const r = await boss.client.rpc('set_ui_pref', { p_falsch: 1 });
    assert.ok(r.status >= 400 && r.status < 500, String(r.status));
    assert.equal(typeof r.error?.message, 'string');
  });
});
