// The document store over the wire: files with their stored objects, soft deletion and the
// workspace trash, statutory retention enforced by the server (REST and storage), the purge of
// old trash entries, workspace settings and modules, database usage and auto-deletion rules.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Instance, buildWorld, uniq } from './harness.mjs';

// The purge runs once a day; the diagnostic setting lets the test run it now, as if later.
class DiagnosticInstance extends Instance {
  async start() {
    fs.writeFileSync(path.join(this.dataDir, 'config.json'), JSON.stringify({ diagnostics: true }));
    return super.start();
  }
}

let inst, world, U, A, B;

before(async () => {
  inst = new DiagnosticInstance();
  try {
    await inst.init();
  } catch (e) {
    await inst.close().catch(() => {});
    throw e;
  }
  world = await buildWorld(inst);
  U = world.users;
  A = world.A.id;
  B = world.B.id;
});
after(async () => { await inst?.close(); });

async function ok(promise) {
  const { data, error } = await promise;
  assert.equal(error, null, error?.message);
  return data;
}

const day = (offset) => new Date(Date.now() + offset * 86400_000).toISOString().slice(0, 10);

// Upload an object and insert its row, as every module attaches files.
async function attach(user, ws, name, extra = {}) {
  const key = `${ws}/${uniq('f').slice(-8)}-${name}`;
  await ok(user.client.storage.from('documents').upload(key, new Blob([`Inhalt von ${name}`], { type: 'application/pdf' })));
  const row = await ok(user.client.from('files').insert({
    workspace_id: ws, name, storage_key: key, mime_type: 'application/pdf', size_bytes: 1536, ...extra,
  }).select().single());
  return row;
}

async function download(user, key) {
  const { data, error } = await user.client.storage.from('documents').createSignedUrl(key, 60);
  if (error) return { error };
  const res = await fetch(data.signedUrl);
  return { status: res.status, text: await res.text() };
}

const trash = (user, ws) => user.client.rpc('papierkorb', { p_workspace_id: ws });
const runJob = (job, shiftDays) => world.boss.client.functions.invoke('diag-run-job', { body: { job, shift_days: shiftDays } });

describe('trash', () => {
  test('a deleted file keeps its object; restoring makes it open again', async () => {
    const m = U.member;
    const f = await attach(m, A, 'Vertrag.pdf');
    await ok(m.client.from('files').update({ deleted_at: new Date().toISOString() }).eq('id', f.id));

    const search = async () => (await ok(m.client.rpc('search', { p_workspace_id: A, p_query: 'vertrag' })))
      .filter((h) => h.entity_type === 'file').map((h) => h.entity_id);
    const live = await ok(m.client.from('files').select('id').eq('workspace_id', A).is('deleted_at', null));
    assert.ok(!live.some((r) => r.id === f.id));
    const entries = await ok(trash(m, A));
    const entry = entries.find((e) => e.entity_id === f.id);
    assert.deepEqual({ ...entry, deleted_at: undefined },
      { entity_type: 'file', entity_id: f.id, title: 'Vertrag.pdf', subtitle: '1.5 KB', deleted_at: undefined });
    assert.match(entry.deleted_at, /^\d{4}-\d\d-\d\dT/);
    // While in the trash the object is still there.
    assert.equal((await download(m, f.storage_key)).text, 'Inhalt von Vertrag.pdf');

    assert.ok(!(await search()).includes(f.id), 'a trashed file is not found');
    // The page restores by clearing deleted_at in the mapped table.
    await ok(m.client.from('files').update({ deleted_at: null }).eq('id', f.id));
    assert.ok((await search()).includes(f.id), 'the restored file is found by name');
    assert.ok(!(await ok(trash(m, A))).some((e) => e.entity_id === f.id));
    assert.equal((await download(m, f.storage_key)).text, 'Inhalt von Vertrag.pdf');
  });

  test('folders in the trash, restore through the procedure, unknown types, other workspaces', async () => {
    const m = U.member;
    const folder = await ok(m.client.from('folders').insert({ workspace_id: A, name: '  Verträge  ' }).select().single());
    assert.equal(folder.name, 'Verträge');
    const empty = await m.client.from('folders').insert({ workspace_id: A, name: '   ' });
    assert.equal(empty.error?.message, 'Bitte einen Namen angeben.');
    await ok(m.client.from('folders').update({ deleted_at: new Date().toISOString() }).eq('id', folder.id));
    const entry = (await ok(trash(m, A))).find((e) => e.entity_id === folder.id);
    assert.equal(entry.entity_type, 'folder');
    assert.equal(entry.title, 'Verträge');

    // Members of other workspaces see neither the trash nor can they restore.
    const foreign = await trash(U.bonly, A);
    assert.equal(foreign.error?.message, 'Kein Zugriff auf diesen Bereich.');
    const steal = await U.bonly.client.rpc('papierkorb_wiederherstellen', { p_workspace_id: A, p_entity_type: 'folder', p_entity_id: folder.id });
    assert.ok(steal.error);
    assert.ok((await ok(trash(m, A))).some((e) => e.entity_id === folder.id));
    // A guest may read the trash but not restore.
    assert.ok((await ok(trash(U.guest, A))).some((e) => e.entity_id === folder.id));
    const guest = await U.guest.client.rpc('papierkorb_wiederherstellen', { p_workspace_id: A, p_entity_type: 'folder', p_entity_id: folder.id });
    assert.ok(guest.error);

    const unknown = await m.client.rpc('papierkorb_wiederherstellen', { p_workspace_id: A, p_entity_type: 'mail_thread', p_entity_id: folder.id });
    assert.equal(unknown.error?.message, 'Unbekannter Papierkorb-Typ: mail_thread');
    assert.equal(await ok(m.client.rpc('papierkorb_wiederherstellen', { p_workspace_id: A, p_entity_type: 'folder', p_entity_id: folder.id })), true);
    const back = await ok(m.client.from('folders').select('deleted_at').eq('id', folder.id).single());
    assert.equal(back.deleted_at, null);
    assert.equal((await world.anon.rpc('papierkorb', { p_workspace_id: A })).error?.code, '42501');
  });

  test('the purge removes rows and objects that stayed longer than the workspace allows', async () => {
    const m = U.member;
    const old = await attach(m, A, 'alt.pdf');
    await ok(m.client.from('files').update({ deleted_at: new Date().toISOString() }).eq('id', old.id));
    const keep = await attach(m, A, 'bleibt.pdf');  // live: never purged
    const inB = await attach(U.bonly, B, 'b.pdf');
    await ok(U.bonly.client.from('files').update({ deleted_at: new Date().toISOString() }).eq('id', inB.id));
    // B keeps its trash for 5 days only.
    await ok(world.boss.client.rpc('set_workspace_setting', { p_workspace_id: B, p_patch: { papierkorb_tage: '5' } }));

    await ok(runJob('papierkorb_leeren', 6));  // six days on: only B's entry is due
    assert.ok((await ok(trash(m, A))).some((e) => e.entity_id === old.id));
    assert.equal((await download(m, old.storage_key)).text, 'Inhalt von alt.pdf');
    assert.equal((await ok(U.bonly.client.from('files').select('id').eq('id', inB.id))).length, 0);
    assert.ok((await download(U.bonly, inB.storage_key)).error, 'B\'s object must be gone');

    await ok(runJob('papierkorb_leeren', 31));  // past the default 30 days
    assert.equal((await ok(m.client.from('files').select('id').eq('id', old.id))).length, 0);
    assert.ok((await download(m, old.storage_key)).error, 'the purged object must be gone');
    assert.equal((await download(m, keep.storage_key)).text, 'Inhalt von bleibt.pdf');
  });
});

describe('statutory retention', () => {
  test('a locked file: no delete, no soft delete, no object removal, retain_until only later', async () => {
    const m = U.member;
    const f = await attach(m, A, 'Rechnung RE-2026-0001.pdf', { retain_until: '2034-12-31', tags: ['beleg', 'archiv'] });
    const hard = await m.client.from('files').delete().eq('id', f.id);
    assert.equal(hard.error?.code, '42501');
    assert.equal(hard.error?.message, 'Aufbewahrungspflichtig bis 31.12.2034 (§147 AO). Löschen ist gesperrt.');
    const soft = await m.client.from('files').update({ deleted_at: new Date().toISOString() }).eq('id', f.id);
    assert.equal(soft.error?.code, '42501');
    // Not even the instance owner's storage removal takes the object away.
    for (const who of [m, world.boss]) {
      const rm = await who.client.storage.from('documents').remove([f.storage_key]);
      assert.ok(rm.error, 'removal of a locked object must fail');
      assert.match(rm.error.message, /Aufbewahrungspflichtig bis 31\.12\.2034/);
    }
    // Overwriting would remove the content just as well.
    const over = await world.boss.client.storage.from('documents').update(f.storage_key, new Blob(['leer']), { upsert: true });
    assert.ok(over.error, 'overwriting a locked object must fail');
    assert.equal((await download(m, f.storage_key)).text, 'Inhalt von Rechnung RE-2026-0001.pdf');

    for (const value of ['2030-01-01', null]) {
      const r = await m.client.from('files').update({ retain_until: value }).eq('id', f.id);
      assert.equal(r.error?.code, '23514', String(value));
    }
    const later = await ok(m.client.from('files').update({ retain_until: '2035-12-31' }).eq('id', f.id).select().single());
    assert.equal(later.retain_until, '2035-12-31');
    const row = await ok(m.client.from('files').select('deleted_at, retain_until').eq('id', f.id).single());
    assert.deepEqual(row, { deleted_at: null, retain_until: '2035-12-31' });
    // Other edits (folder, name) stay possible.
    await ok(m.client.from('files').update({ name: 'Rechnung RE-2026-0001 (Kopie).pdf' }).eq('id', f.id));
  });

  test('the lock ends when the retain_until day begins (00:00 UTC)', async () => {
    const m = U.member;
    const cases = [[day(1), true], [day(0), false], [day(-1), false]];
    for (const [until, locked] of cases) {
      const f = await attach(m, A, `frist-${until}.pdf`, { retain_until: until });
      const r = await m.client.from('files').update({ deleted_at: new Date().toISOString() }).eq('id', f.id);
      assert.equal(Boolean(r.error), locked, `retain_until ${until}`);
      const rm = await m.client.storage.from('documents').remove([f.storage_key]);
      assert.equal(Boolean(rm.error), locked, `object removal, retain_until ${until}`);
    }
  });

  test('rows are checked: a key of the own workspace, a name, word lists, sizes', async () => {
    const f = await attach(U.bonly, B, 'fremd.pdf');
    const good = { workspace_id: A, name: 'x.pdf', storage_key: `${A}/abcdef12-x.pdf`, size_bytes: 1 };
    const cases = [
      [{ storage_key: f.storage_key, retain_until: '2040-12-31' }, 'Der Speicherschlüssel gehört nicht zu diesem Bereich.'],
      [{ storage_key: `${A}` }, 'Der Speicherschlüssel gehört nicht zu diesem Bereich.'],
      [{ name: '  ' }, 'Die Datei braucht einen Namen.'],
      [{ tags: 'beleg' }, 'Schlagwörter müssen eine Liste von Wörtern sein.'],
      [{ tags: ['beleg', 7] }, 'Schlagwörter müssen eine Liste von Wörtern sein.'],
      [{ size_bytes: -1 }, 'Die Dateigröße kann nicht negativ sein.'],
    ];
    for (const [change, message] of cases) {
      const r = await U.member.client.from('files').insert({ ...good, ...change });
      assert.equal(r.error?.code, '23514', JSON.stringify(change));
      assert.equal(r.error?.message, message, JSON.stringify(change));
    }
    assert.equal((await ok(U.member.client.from('files').select('id').eq('storage_key', good.storage_key))).length, 0);
    // The other workspace's object is still its own to remove.
    assert.ok((await U.bonly.client.storage.from('documents').remove([f.storage_key])).data.length === 1);
  });
});

describe('workspace settings and modules', () => {
  test('set_workspace_setting patches text values; members without settings rights are refused', async () => {
    const set = (u, patch) => u.client.rpc('set_workspace_setting', { p_workspace_id: A, p_patch: patch });
    const out = await ok(set(U.admin, { profil: 'Webdesign-Agentur', stundensatz_cents: '9500' }));
    assert.equal(out.profil, 'Webdesign-Agentur');
    assert.equal(out.stundensatz_cents, '9500');
    await ok(set(U.admin, { stundensatz_cents: '' }));
    const seen = await ok(U.member.client.from('workspaces').select('settings').eq('id', A).single());
    assert.equal(seen.settings.profil, 'Webdesign-Agentur');
    assert.equal(seen.settings.stundensatz_cents, '');

    for (const [u, patch, code] of [
      [U.member, { profil: 'x' }, '42501'], [U.guest, { profil: 'x' }, '42501'], [U.bonly, { profil: 'x' }, '42501'],
      [U.admin, { stundensatz_cents: 9500 }, '22023'],
    ]) {
      const r = await set(u, patch);
      assert.equal(r.error?.code, code, `${u.email} ${JSON.stringify(patch)}`);
    }
    const bad = await U.admin.client.rpc('set_workspace_setting', { p_workspace_id: A, p_patch: 'profil' });
    assert.equal(bad.error?.code, '22023');
    assert.equal((await ok(U.member.client.from('workspaces').select('settings').eq('id', A).single())).settings.profil,
      'Webdesign-Agentur');
  });

  test('module switches apply to every member and keep the other switches', async () => {
    const mods = (u, patch) => u.client.rpc('set_workspace_modules', { p_workspace_id: A, p_patch: patch });
    assert.deepEqual(await ok(mods(U.admin, { files: false, deals: false })), { files: false, deals: false });
    assert.deepEqual(await ok(mods(U.owner, { deals: true })), { files: false, deals: true });
    for (const u of [U.member, U.guest]) {
      const row = await ok(u.client.from('workspaces').select('modules').eq('id', A).single());
      assert.deepEqual(row.modules, { files: false, deals: true }, u.email);
    }
    assert.equal((await mods(U.member, { files: true })).error?.code, '42501');
    assert.equal((await mods(U.admin, { files: 'ja' })).error?.code, '22023');
    assert.equal((await mods(U.admin, { 'a b': true })).error?.code, '22023');
  });
});

describe('data and retention rules', () => {
  test('datenbank_nutzung answers one row with the instance size', async () => {
    const rows = await ok(U.member.client.rpc('datenbank_nutzung'));
    assert.equal(rows.length, 1);
    assert.ok(rows[0].bytes_gesamt > 0);
    assert.deepEqual(Object.keys(rows[0]).sort(), ['bytes_embeddings', 'bytes_gesamt', 'bytes_mail', 'mails']);
    assert.equal((await world.anon.rpc('datenbank_nutzung')).error?.code, '42501');
  });

  test('rules: categories, at least one day, run fields kept for the job; preview and availability', async () => {
    const a = U.admin.client;
    const rule = await ok(a.from('aufbewahrung_regeln').insert({
      workspace_id: A, kategorie: 'benachrichtigungen', tage: 0, nur_gelesene: true, aktiv: true,
      zuletzt_lauf: '2020-01-01T00:00:00Z', zuletzt_geloescht: 99,
    }).select().single());
    assert.equal(rule.tage, 1);
    assert.equal(rule.zuletzt_lauf, null);
    assert.equal(rule.zuletzt_geloescht, null);
    const unknown = await a.from('aufbewahrung_regeln').insert({ workspace_id: A, kategorie: 'auftraege', tage: 30 });
    assert.equal(unknown.error?.code, '23514');
    const tooLong = await a.from('aufbewahrung_regeln').insert({ workspace_id: A, kategorie: 'mail_spam', tage: 40000 });
    assert.equal(tooLong.error?.message, 'Die Frist darf höchstens 36500 Tage betragen.');
    const twice = await a.from('aufbewahrung_regeln').insert({ workspace_id: A, kategorie: 'benachrichtigungen', tage: 30 });
    assert.equal(twice.error?.code, '23505');
    assert.ok((await U.member.client.from('aufbewahrung_regeln').insert({ workspace_id: A, kategorie: 'mail_spam', tage: 5 })).error);
    assert.equal((await ok(U.member.client.from('aufbewahrung_regeln').select('id').eq('workspace_id', A))).length, 1);

    const preview = await ok(a.rpc('aufbewahrung_vorschau', { p_workspace_id: A, p_kategorie: 'mail_spam', p_tage: 30, p_nur_gelesene: false }));
    assert.equal(preview, 0);
    assert.equal((await a.rpc('aufbewahrung_vorschau', { p_workspace_id: A, p_kategorie: 'x', p_tage: 30, p_nur_gelesene: false })).error?.code, '22023');
    assert.equal((await U.bonly.client.rpc('aufbewahrung_vorschau', { p_workspace_id: A, p_kategorie: 'mail_spam', p_tage: 30, p_nur_gelesene: false })).error?.code, '42501');
    const cats = await ok(a.rpc('aufbewahrung_kategorien'));
    assert.deepEqual(cats.map((c) => c.kategorie), ['benachrichtigungen', 'ki_nutzung', 'mail_papierkorb', 'mail_spam']);

    // A category whose module does not handle it yet is left alone by the job.
    await ok(runJob('aufbewahrung', 0));
    const after = await ok(a.from('aufbewahrung_regeln').select('zuletzt_lauf, zuletzt_geloescht').eq('id', rule.id).single());
    const handled = cats.find((c) => c.kategorie === 'benachrichtigungen').verfuegbar;
    if (!handled) assert.deepEqual(after, { zuletzt_lauf: null, zuletzt_geloescht: null });
    else assert.ok(after.zuletzt_lauf);
  });
});
