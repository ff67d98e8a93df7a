// Malformed requests get a 4xx JSON error and never take the server down.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startInstance, createWorkspace } from './harness.mjs';

let inst, boss, W;

before(async () => {
  inst = await startInstance();
  boss = await inst.signIn(inst.owner.email, inst.owner.password);
  W = await createWorkspace(boss.client, 'Eingabe GmbH');
});
after(async () => { await inst?.close(); });

const deepOr = 'or=(' + 'or('.repeat(5000) + 'key.eq.a' + ')'.repeat(5000) + ')';
const deepSelect = 'select=' + 'workspaces('.repeat(3000) + 'id' + ')'.repeat(3000);
const deepValid = 'select=' + 'key,workspaces(id,roles('.repeat(150) + 'key' + '))'.repeat(150);
const manyItems = 'key=in.(' + Array.from({ length: 20000 }, (_, i) => `k${i}`).join(',') + ')';
const enc = encodeURIComponent;

// [name, method, path, body, allowed statuses]
const cases = [
  ['unknown table', 'GET', '/rest/v1/gibts_nicht', undefined, [404]],
  ['unknown rpc', 'POST', '/rest/v1/rpc/gibts_nicht', '{}', [404]],
  ['unknown column in select', 'GET', '/rest/v1/roles?select=id,gibts_nicht', undefined, [400]],
  ['unknown column in filter', 'GET', '/rest/v1/roles?gibts_nicht=eq.1', undefined, [400]],
  ['unknown column in order', 'GET', '/rest/v1/roles?order=gibts_nicht.asc', undefined, [400]],
  ['bad order direction', 'GET', '/rest/v1/roles?order=key.seitwaerts', undefined, [400]],
  ['unknown operator', 'GET', '/rest/v1/roles?key=ungefaehr.x', undefined, [400]],
  ['filter without operator', 'GET', '/rest/v1/roles?key=x', undefined, [400]],
  ['or without parentheses', 'GET', `/rest/v1/roles?or=${enc('key.eq.a,key.eq.b')}`, undefined, [400]],
  ['or with empty item', 'GET', `/rest/v1/roles?or=${enc('(key.eq.a,)')}`, undefined, [400]],
  ['or with unknown operator', 'GET', `/rest/v1/roles?or=${enc('(key.xx.a)')}`, undefined, [400]],
  ['unbalanced parentheses in or', 'GET', `/rest/v1/roles?or=${enc('(key.eq.a,and(key.eq.b)')}`, undefined, [400]],
  ['unbalanced parentheses in select', 'GET', `/rest/v1/roles?select=${enc('key,workspaces(name')}`, undefined, [400]],
  ['unbalanced quote in in-list', 'GET', `/rest/v1/roles?key=in.${enc('("a,b)')}`, undefined, [400]],
  ['unknown embed', 'GET', `/rest/v1/roles?select=${enc('key,gibts_nicht(id)')}`, undefined, [400]],
  ['garbage select', 'GET', `/rest/v1/roles?select=${enc('%%%,,,((::!!')}`, undefined, [400]],
  ['invalid uuid', 'GET', '/rest/v1/roles?id=eq.keine-uuid', undefined, [400]],
  ['invalid uuid in in-list', 'GET', `/rest/v1/roles?id=in.${enc('(1,2)')}`, undefined, [400]],
  ['invalid date', 'GET', '/rest/v1/invitations?expires_at=gt.2024-13-45', undefined, [400]],
  ['invalid timestamp', 'GET', '/rest/v1/invitations?expires_at=lt.gestern', undefined, [400]],
  ['invalid boolean', 'GET', '/rest/v1/roles?is_system=eq.vielleicht', undefined, [400]],
  ['is with a bad value', 'GET', '/rest/v1/roles?workspace_id=is.nichts', undefined, [400]],
  ['cs with broken json', 'GET', `/rest/v1/roles?permissions=cs.${enc('{"crm":')}`, undefined, [400]],
  ['negative limit', 'GET', '/rest/v1/roles?limit=-1', undefined, [400]],
  ['huge limit', 'GET', '/rest/v1/roles?limit=99999999999999999999999', undefined, [400]],
  ['non-numeric offset', 'GET', '/rest/v1/roles?offset=zehn', undefined, [400]],
  ['deeply nested or', 'GET', `/rest/v1/roles?${deepOr.replace(/[(),]/g, (c) => enc(c))}`, undefined, [400, 414, 431]],
  ['deeply nested select', 'GET', `/rest/v1/roles?${deepSelect.replace(/[()]/g, (c) => enc(c))}`, undefined, [400, 414, 431]],
  ['invalid JSON body', 'POST', '/rest/v1/roles', '{"key":', [400]],
  ['JSON body of wrong type', 'POST', '/rest/v1/roles', '"nur ein text"', [400]],
  ['unknown column in body', 'POST', '/rest/v1/roles', JSON.stringify({ key: 'x', name: 'X', gibts_nicht: 1 }), [400]],
  ['wrong value type in body', 'POST', '/rest/v1/roles', JSON.stringify({ key: 'x', name: 'X', is_system: 'vielleicht' }), [400]],
  ['invalid uuid in body', 'POST', '/rest/v1/invitations', JSON.stringify({ workspace_id: 'keine-uuid', email: 'a@b.de' }), [400]],
  ['PATCH with an array body', 'PATCH', '/rest/v1/roles?key=eq.x', '[{"name":"x"}]', [400]],
  ['invalid JSON body to rpc', 'POST', '/rest/v1/rpc/set_ui_pref', '{"p_patch":', [400]],
  ['rpc argument of wrong type', 'POST', '/rest/v1/rpc/set_ui_pref', '{"p_patch":"kein objekt"}', [400]],
  ['on_conflict with unknown column', 'POST', '/rest/v1/device_presence?on_conflict=gibts_nicht', '{"device_key":"x"}', [400]],
  ['columns with unknown column', 'POST', `/rest/v1/roles?columns=${enc('"key","gibts_nicht"')}`, '[{"key":"x"}]', [400]],
  ['invalid JSON to sign-in', 'POST', '/auth/v1/token?grant_type=password', '{"email":', [400]],
  ['unknown grant type', 'POST', '/auth/v1/token?grant_type=zauberwort', '{}', [400]],
  ['sign-in without password', 'POST', '/auth/v1/token?grant_type=password', '{"email":"a@b.de"}', [400]],
];

const unauth = [
  ['garbage bearer on REST', '/rest/v1/roles', 'kein.gueltiges.token'],
  ['bearer signed with another key', '/rest/v1/roles',
    'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJyb2xlIjoiYXV0aGVudGljYXRlZCIsInN1YiI6IjAwMDAwMDAwLTAwMDAtMDAwMC0wMDAwLTAwMDAwMDAwMDAwMSIsImV4cCI6NDEwMjQ0NDgwMH0.c2lnbmF0dXJlLW9mLWFub3RoZXIta2V5LXNpZ25hdHVyZQ'],
  ['unsigned token (alg none)', '/rest/v1/roles',
    'eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJyb2xlIjoic2VydmljZV9yb2xlIiwic3ViIjoiMDAwMDAwMDAtMDAwMC0wMDAwLTAwMDAtMDAwMDAwMDAwMDAxIiwiZXhwIjo0MTAyNDQ0ODAwfQ.'],
];

function assertErrorBody(r, label) {
  assert.ok(r.json && typeof r.json === 'object' && !Array.isArray(r.json), `${label}: body is not a JSON object: ${r.text.slice(0, 200)}`);
  const code = r.json.code ?? r.json.error_code;
  const message = r.json.message ?? r.json.msg;
  assert.ok(code !== undefined && code !== null && String(code).length > 0, `${label}: no code in ${r.text.slice(0, 200)}`);
  assert.equal(typeof message, 'string', `${label}: no message in ${r.text.slice(0, 200)}`);
  assert.ok(message.length > 0);
}

for (const [name, method, path, body, statuses] of cases) {
  test(`bad input: ${name}`, async () => {
    const r = await inst.fetch(path, { method, body, token: boss.session.access_token });
    assert.ok(statuses.includes(r.status), `${name}: expected ${statuses.join('/')}, got ${r.status}: ${r.text.slice(0, 300)}`);
    assertErrorBody(r, name);
    if (path.startsWith('/rest/v1/')) {
      assert.ok('details' in r.json && 'hint' in r.json, `${name}: REST error lacks details/hint`);
    }
  });
}

for (const [name, path, token] of unauth) {
  test(`bad token: ${name}`, async () => {
    const r = await inst.fetch(path, { token });
    assert.equal(r.status, 401, `${name}: ${r.status} ${r.text.slice(0, 200)}`);
    assertErrorBody(r, name);
  });
}

test('bad input: body over the size limit is refused with 413', async () => {
  const big = '[' + Array.from({ length: 600_000 }, (_, i) => `{"device_key":"k${i}","label":"${'x'.repeat(40)}"}`).join(',') + ']';
  assert.ok(big.length > 32 * 1024 * 1024);
  let r;
  try {
    r = await inst.fetch('/rest/v1/device_presence', { method: 'POST', body: big, token: boss.session.access_token });
  } catch (e) {
    assert.fail(`server dropped the connection instead of answering: ${e.cause?.code || e.message}`);
  }
  assert.equal(r.status, 413, r.text.slice(0, 200));
  assertErrorBody(r, 'oversized body');
});

test('bad input: many in-list items do not hurt', async () => {
  const r = await inst.fetch(`/rest/v1/roles?select=key&${manyItems.replace(/[(),]/g, (c) => enc(c))}`, { token: boss.session.access_token });
  assert.ok(r.status === 200 || (r.status >= 400 && r.status < 500), `${r.status}`);
  if (r.status === 200) assert.deepEqual(r.json, []);
  else assertErrorBody(r, 'many in items');
});

// Odd but possibly legal: whatever the answer, never a 5xx and never a dropped connection.
const odd = [
  ['percent garbage', `/rest/v1/roles?key=eq.%ZZ`],
  ['NUL byte in a value', `/rest/v1/roles?key=eq.a%00b`],
  ['invalid UTF-8', `/rest/v1/roles?key=eq.%C3%28`],
  ['quote and backslash in in-list', `/rest/v1/roles?key=in.${enc('("a\\"b","c\\\\d")')}`],
  ['SQL in a value', `/rest/v1/roles?key=eq.${enc("x' OR '1'='1")}`],
  ['SQL in a column name', `/rest/v1/roles?${enc('key;drop table roles;--')}=eq.1`],
  ['SQL in select', `/rest/v1/roles?select=${enc('key,(select 1)')}`],
  ['JSON path on a text column', `/rest/v1/roles?select=${enc('key->>x')}`],
  ['empty select', '/rest/v1/roles?select='],
  ['150 levels of valid embeds', `/rest/v1/roles?${deepValid.replace(/[(),]/g, (c) => enc(c))}`],
  ['repeated select', '/rest/v1/roles?select=key&select=id'],
  ['workspace filter in the far future', `/rest/v1/invitations?expires_at=gt.9999-12-31T23:59:59Z`],
];
for (const [name, path] of odd) {
  test(`odd input: ${name} gives no 5xx`, async () => {
    const r = await inst.fetch(path, { token: boss.session.access_token });
    assert.ok(r.status < 500, `${name}: ${r.status} ${r.text.slice(0, 200)}`);
    if (r.status >= 400) assertErrorBody(r, name);
    if (name.startsWith('SQL') && r.status === 200) assert.ok(Array.isArray(r.json) && r.json.length === 0, `${name} returned rows`);
  });
}

test('the server still answers and still works afterwards', async () => {
  assert.equal(inst.proc?.exitCode, null, 'server process exited');
  const h = await fetch(`${inst.url}/health`);
  assert.equal(h.status, 200);
  const { data, error } = await boss.client.from('workspaces').select('id').eq('id', W.id);
  assert.equal(error, null);
  assert.deepEqual(data, [{ id: W.id }]);
  const roles = await boss.client.from('roles').select('key').is('workspace_id', null);
  assert.equal(roles.data?.length, 4, 'roles table intact');
});
