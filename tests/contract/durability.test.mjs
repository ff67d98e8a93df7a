// A write answered 201 survives a hard kill of the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startInstance, createWorkspace } from './harness.mjs';

const execFileP = promisify(execFile);

let inst;
before(async () => { inst = await startInstance(); });
after(async () => { await inst?.close(); });

test('rows answered 201 are there after kill -9 and restart', async () => {
  const boss = await inst.signIn(inst.owner.email, inst.owner.password);
  const W = await createWorkspace(boss.client, 'Dauerhaft GmbH');
  const guest = await boss.client.from('roles').select('id').is('workspace_id', null).eq('key', 'guest').single();
  assert.equal(guest.error, null, JSON.stringify(guest.error));
  const single = await boss.client.from('invitations').insert({ workspace_id: W.id, email: 'bleibt@firma.de', role_id: guest.data.id });
  assert.equal(single.error, null, JSON.stringify(single.error));
  assert.equal(single.status, 201);
  const bulk = await boss.client.from('device_presence').insert(
    Array.from({ length: 50 }, (_, i) => ({ user_id: boss.user.id, device_key: `geraet-${i}`, label: `Gerät ${i}` })));
  assert.equal(bulk.status, 201, JSON.stringify(bulk.error));
  const patched = await boss.client.from('workspaces').update({ settings: { waehrung: 'EUR' } }).eq('id', W.id).select('id');
  assert.equal(patched.data?.length, 1, JSON.stringify(patched.error));
  const refresh = boss.session.refresh_token;

  await inst.kill9();
  await inst.restart();

  // Sessions survive too: the stored refresh token still works after the crash.
  const again = inst.client();
  const s = await again.auth.refreshSession({ refresh_token: refresh });
  assert.equal(s.error, null, JSON.stringify(s.error));
  const inv = await again.from('invitations').select('email').eq('workspace_id', W.id);
  assert.deepEqual(inv.data, [{ email: 'bleibt@firma.de' }]);
  const dev = await again.from('device_presence').select('device_key', { count: 'exact' }).like('device_key', 'geraet-%');
  assert.equal(dev.count, 50);
  const ws = await again.from('workspaces').select('name,settings').eq('id', W.id).single();
  assert.deepEqual(ws.data, { name: 'Dauerhaft GmbH', settings: { waehrung: 'EUR' } });
});

test('a graceful stop exits 0; the backup holds the data; restart keeps it', async () => {
  const boss = await inst.signIn(inst.owner.email, inst.owner.password);
  const W = await createWorkspace(boss.client, 'Gesichert GmbH');
  const code = await inst.stop();
  assert.equal(code, 0, `exit on SIGTERM: ${code}`);
  const file = path.join(inst.root, 'sicherung.db');
  await inst.admin('backup', '--data', inst.dataDir, file);
  const head = fs.readFileSync(file).subarray(0, 16).toString('latin1');
  if (head === 'SQLite format 3\0') {
    const { stdout } = await execFileP('sqlite3', ['-readonly', file, 'PRAGMA integrity_check;', `SELECT name FROM workspaces WHERE id = '${W.id.replace(/[^0-9a-f-]/g, '')}';`]);
    assert.deepEqual(stdout.trim().split('\n'), ['ok', 'Gesichert GmbH']);
  } else {
    assert.ok(fs.statSync(file).size > 1024, 'backup file is nearly empty');
  }
  await inst.restart();
  const r = await boss.client.from('workspaces').select('name').eq('id', W.id).single();
  assert.deepEqual(r.data, { name: 'Gesichert GmbH' });
});
