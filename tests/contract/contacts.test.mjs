// Contacts and companies over the wire: the page's reads (embedded company name, live contact
// counts), find-or-create of companies (exact, case-insensitive, race-free), company deletion,
// trash and search, and who may do what.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startInstance, buildWorld } from './harness.mjs';

let inst, world, U, A, B;

before(async () => {
  inst = await startInstance();
  world = await buildWorld(inst);
  U = world.users;
  A = world.A.id;
  B = world.B.id;
});
after(async () => { await inst?.close(); });

const resolve = (client, ws, name) => client.rpc('resolve_company', { p_workspace_id: ws, p_name: name });

async function ok(promise) {
  const { data, error } = await promise;
  assert.equal(error, null, error?.message);
  return data;
}

async function companiesNamed(ws, name) {
  return ok(world.boss.client.from('companies').select('id, name').eq('workspace_id', ws).ilike('name', name).is('deleted_at', null));
}

describe('find-or-create of companies', () => {
  test('same name in other letter case finds the company; wildcards are characters', async () => {
    const c = U.member.client;
    const acme = await ok(resolve(c, A, 'Acme Maschinenbau GmbH'));
    assert.match(acme, /^[0-9a-f-]{36}$/);
    const cases = [
      ['acme maschinenbau gmbh', acme],
      ['  ACME MASCHINENBAU GMBH  ', acme],
      ['Acme Maschinenbau GmbH & Co. KG', null],   // a further word: a second company
      ['Acme%', null],
      ['Acme_Maschinenbau GmbH', null],
    ];
    for (const [typed, expected] of cases) {
      const id = await ok(resolve(c, A, typed));
      if (expected) assert.equal(id, expected, typed);
      else assert.notEqual(id, acme, typed);
    }
    // Each distinct name exists once, and the pattern-like names stayed literal.
    for (const name of ['Acme Maschinenbau GmbH', 'Acme%', 'Acme_Maschinenbau GmbH']) {
      const rows = await ok(world.boss.client.from('companies').select('name').eq('workspace_id', A).eq('name', name));
      assert.equal(rows.length, 1, name);
    }
    assert.equal(await ok(resolve(c, A, '   ')), null);
  });

  test('two simultaneous saves with the same new name create one company', async () => {
    for (let round = 0; round < 3; round++) {
      const name = `Parallel GmbH ${round}`;
      const saves = [U.member, U.admin, U.owner, U.member].map(async (u, i) => {
        const id = await ok(resolve(u.client, A, i % 2 ? name.toUpperCase() : name));
        return ok(u.client.from('contacts').insert({ workspace_id: A, first_name: `P${round}-${i}`, company_id: id }).select('id, company_id').single());
      });
      const rows = await Promise.all(saves);
      assert.equal(new Set(rows.map((r) => r.company_id)).size, 1);
      assert.equal((await companiesNamed(A, name)).length, 1);
    }
  });

  test('a duplicate name written directly is refused with the unique constraint', async () => {
    await ok(resolve(U.member.client, A, 'Einmalig AG'));
    const { error, status } = await U.member.client.from('companies').insert({ workspace_id: A, name: 'EINMALIG ag' });
    assert.equal(status, 409);
    assert.equal(error.code, '23505');
    // Other workspaces are not affected.
    await ok(world.boss.client.from('companies').insert({ workspace_id: B, name: 'Einmalig AG' }));
  });

  test('only members who may create companies; bad arguments are 400', async () => {
    const guest = await resolve(U.guest.client, A, 'Gastfirma');
    assert.equal(guest.error?.code, '42501');
    const outsider = await resolve(U.outsider.client, A, 'Fremd');
    assert.equal(outsider.error?.code, '42501');
    const anon = await resolve(world.anon, A, 'Anonym');
    assert.ok(anon.error);
    const bad = await resolve(U.member.client, 'kein-uuid', 'X');
    assert.equal(bad.status, 400);
  });
});

describe('lists', () => {
  test('contacts with the company name embedded; companies with the count of live contacts', async () => {
    const c = U.member.client;
    const firm = await ok(resolve(c, A, 'Zählfirma'));
    const rows = await ok(c.from('contacts').insert([
      { workspace_id: A, first_name: 'Eins', company_id: firm, address: { street: ' ', city: 'Köln' } },
      { workspace_id: A, first_name: 'Zwei', company_id: firm },
      { workspace_id: A, first_name: 'Drei', company_id: firm },
    ]).select('id, address'));
    assert.deepEqual(rows[0].address, { city: 'Köln' });
    await ok(c.from('contacts').update({ deleted_at: new Date().toISOString() }).eq('id', rows[2].id));

    const list = await ok(c.from('contacts').select('*, companies(name)').eq('workspace_id', A).is('deleted_at', null)
      .order('created_at', { ascending: false }));
    const eins = list.find((r) => r.id === rows[0].id);
    assert.equal(eins.companies.name, 'Zählfirma');
    assert.ok(!list.some((r) => r.id === rows[2].id));

    const full = await ok(c.from('companies').select('id, name, contacts(id)').eq('workspace_id', A)
      .is('deleted_at', null).is('contacts.deleted_at', null).order('name'));
    assert.deepEqual(full.find((r) => r.id === firm).contacts.map((k) => k.id).sort(), [rows[0].id, rows[1].id].sort());
    const head = await c.from('contacts').select('*', { count: 'exact', head: true }).eq('company_id', firm).is('deleted_at', null);
    assert.equal(head.count, 2);
  });

  test('a contact cannot point at a company of another workspace; bad values are 400', async () => {
    const foreign = await ok(resolve(U.bonly.client, B, 'Firma in B'));
    const { error } = await U.member.client.from('contacts').insert({ workspace_id: A, first_name: 'X', company_id: foreign });
    assert.equal(error?.code, '23503');
    for (const bad of [{ company_id: 'kein-uuid' }, { company_id: 7 }, { address: 'Hauptstr. 1' }, { custom: [1] }]) {
      const r = await U.member.client.from('contacts').insert({ workspace_id: A, first_name: 'X', ...bad });
      assert.equal(r.status, 400, JSON.stringify(bad));
    }
    const blank = await U.member.client.from('companies').insert({ workspace_id: A, name: '   ' });
    assert.equal(blank.status, 400);
    assert.equal(blank.error.code, '23514');
  });
});

describe('company deletion', () => {
  test('detaches the contacts and moves the company to the trash in one step; restore keeps them detached', async () => {
    const c = U.member.client;
    const firm = await ok(resolve(c, A, 'Abrissfirma'));
    const ids = (await ok(c.from('contacts').insert([
      { workspace_id: A, first_name: 'K1', company_id: firm },
      { workspace_id: A, first_name: 'K2', company_id: firm },
    ]).select('id'))).map((r) => r.id);

    assert.deepEqual(await ok(c.rpc('company_impact', { p_id: firm })), { contacts: 2, orders: 0, threads: 0 });
    // A guest sees the company but may not delete it; nothing changes.
    const refused = await U.guest.client.rpc('delete_company', { p_id: firm });
    assert.equal(refused.error?.code, '42501');
    assert.deepEqual(await ok(c.rpc('delete_company', { p_id: firm })), { contacts: 2, orders: 0, threads: 0 });

    const after = await ok(c.from('contacts').select('id, company_id, deleted_at').in('id', ids));
    assert.deepEqual(after.map((r) => [r.company_id, r.deleted_at]), [[null, null], [null, null]]);
    const gone = await ok(c.from('companies').select('id').eq('id', firm).is('deleted_at', null));
    assert.equal(gone.length, 0);
    const again = await c.rpc('delete_company', { p_id: firm });
    assert.equal(again.status, 404);

    const trash = await ok(c.rpc('papierkorb', { p_workspace_id: A }));
    assert.ok(trash.some((e) => e.entity_type === 'company' && e.entity_id === firm && e.title === 'Abrissfirma'));
    await ok(c.rpc('papierkorb_wiederherstellen', { p_workspace_id: A, p_entity_type: 'company', p_entity_id: firm }));
    const restored = await ok(c.from('contacts').select('company_id').in('id', ids));
    assert.ok(restored.every((r) => r.company_id === null));
  });
});

describe('trash and search', () => {
  test('a trashed contact shows in the trash under its name and comes back', async () => {
    const c = U.member.client;
    const row = await ok(c.from('contacts').insert({ workspace_id: A, first_name: 'Tina', last_name: 'Tonne' }).select('id').single());
    await ok(c.from('contacts').update({ deleted_at: new Date().toISOString() }).eq('id', row.id));
    const trash = await ok(c.rpc('papierkorb', { p_workspace_id: A }));
    const entry = trash.find((e) => e.entity_id === row.id);
    assert.equal(entry?.entity_type, 'contact');
    assert.equal(entry?.title, 'Tina Tonne');
    await ok(c.rpc('papierkorb_wiederherstellen', { p_workspace_id: A, p_entity_type: 'contact', p_entity_id: row.id }));
    const back = await ok(c.from('contacts').select('deleted_at').eq('id', row.id).single());
    assert.equal(back.deleted_at, null);
  });

  test('search finds contacts by full name and companies by name, only in the own workspace', async () => {
    const c = U.member.client;
    const firm = await ok(resolve(c, A, 'Suchbar KG'));
    await ok(c.from('contacts').insert({ workspace_id: A, first_name: 'Svenja', last_name: 'Suchmann', company_id: firm }));
    const hits = await ok(c.rpc('search', { p_workspace_id: A, p_query: 'svenja such' }));
    assert.deepEqual(hits.map((h) => [h.entity_type, h.title, h.subtitle]), [['contact', 'Svenja Suchmann', 'Suchbar KG']]);
    const firms = await ok(c.rpc('search', { p_workspace_id: A, p_query: 'suchbar' }));
    assert.ok(firms.some((h) => h.entity_type === 'company' && h.entity_id === firm));
    const other = await U.bonly.client.rpc('search', { p_workspace_id: A, p_query: 'suchbar' });
    assert.equal(other.error?.code, '42501');
  });
});
