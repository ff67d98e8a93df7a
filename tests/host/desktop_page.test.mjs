// The page's desktop features in Chromium against a live kontorra-server, with a stand-in for the
// program's bridge (the real bridge is exercised by window_test.sh and update_test.sh):
// heartbeat, update banner and its one notification, notifications from new rows, the close dialog
// and the stored choice, external links, the settings section "Programm", and the browser variant.
// Run: node --test tests/host/desktop_page.test.mjs (needs KT_SERVER_BIN or build/kontorra-server)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Instance, openProfile, serveDist, freePort, webDir } from '../e2e/env.mjs';

const shots = process.env.KT_HOST_SHOTS || path.join(path.dirname(new URL(import.meta.url).pathname), 'out');
fs.mkdirSync(shots, { recursive: true });
let inst, site, pageUrl, token, distDir;
const profiles = [];

// Stand-in bridge: answers like the program, records every call in window.__hostCalls.
const FAKE_BRIDGE = `(() => {
  const calls = [];
  let closeHandler = null, autostart = false, releaseDownload = null;
  const answers = {
    'plugin:os|hostname': () => 'testrechner',
    'plugin:notification|is_permission_granted': () => true,
    'plugin:notification|notify': () => null,
    'plugin:window|set_title': () => { throw new Error('Nicht erlaubt: plugin:window|set_title'); },
    'plugin:window|hide': () => null,
    'plugin:process|exit': () => null,
    'plugin:process|restart': () => null,
    'plugin:opener|open_url': () => null,
    'plugin:autostart|is_enabled': () => autostart,
    'plugin:autostart|enable': () => { autostart = true; },
    'plugin:autostart|disable': () => { autostart = false; },
    'plugin:updater|check': () => ({ rid: 4, version: '0.9.0', currentVersion: '0.8.94', date: null, body: '' }),
    'plugin:updater|download': () => new Promise((r) => { releaseDownload = r; }),
    'plugin:updater|install': () => null,
  };
  window.__hostCalls = calls;
  window.__finishDownload = () => releaseDownload && releaseDownload();
  window.__requestClose = async () => {
    let prevented = false;
    await closeHandler?.({ preventDefault() { prevented = true; } });
    return prevented;
  };
  window.__KONTORRA_HOST__ = {
    async invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (!a) throw new Error('Nicht erlaubt: ' + cmd);
      return a(args);
    },
    async onCloseRequested(h) { closeHandler = h; return () => { closeHandler = null; }; },
  };
})();`;

before(async () => {
  distDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kt-desktop-dist-'));
  execFileSync('npx', ['vite', 'build', '--logLevel', 'error'], { cwd: webDir, env: { ...process.env, KT_OUT_DIR: distDir }, stdio: ['ignore', 'ignore', 'inherit'] });
  const pagePort = await freePort();
  pageUrl = `http://127.0.0.1:${pagePort}`;
  inst = await new Instance().start(pageUrl);
  site = await serveDist(distDir, { url: inst.url, anon_key: inst.anonKey }, pagePort);
  token = await inst.signIn(inst.owner.email, inst.owner.password);
  const ws = await inst.rest('/rest/v1/rpc/create_workspace', { method: 'POST', token, body: { p_name: 'Werkstatt Kühn', p_slug: 'werkstatt-kuehn-desk' } });
  assert.ok(ws.status < 300, JSON.stringify(ws));
});

after(async () => {
  for (const p of profiles) await p.close().catch(() => {});
  await site?.close();
  await inst?.close();
  if (distDir) fs.rmSync(distDir, { recursive: true, force: true });
});

async function signedIn(withBridge) {
  const p = await openProfile();
  profiles.push(p);
  if (withBridge) await p.context.addInitScript(FAKE_BRIDGE);
  const page = p.page;
  await page.goto(pageUrl);
  await page.getByLabel('E-Mail').fill(inst.owner.email);
  await page.getByLabel('Passwort', { exact: true }).fill(inst.owner.password);
  await page.getByRole('button', { name: 'Anmelden' }).click();
  await page.locator('nav').getByText('Einstellungen').waitFor();
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__hostCalls.filter((x) => x.cmd === c), cmd);

async function until(fn, ms = 10_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function openProgramm(page) {
  await page.locator('nav').getByText('Einstellungen').click();
  await page.getByRole('tab', { name: 'Benachrichtigungen' }).click();
  await page.getByRole('heading', { name: 'Programm' }).waitFor();
}

test('inside the program: heartbeat, update banner, notifications, close dialog, links, settings', async () => {
  const page = await signedIn(true);

  // Heartbeat with the device key and host name, readable as presence.
  const presence = await until(async () => {
    const r = await inst.rest('/rest/v1/device_presence?select=device_key,label', { token });
    return r.json?.length ? r.json : null;
  });
  assert.equal(presence[0].label, 'Kontorra auf testrechner');
  const key = await page.evaluate(() => localStorage.getItem('kr-device-key'));
  assert.equal(presence[0].device_key, key);
  assert.match(key, /^[0-9a-f-]{36}$/);
  assert.match(await page.title(), /^Kontorra \d+\.\d+\.\d+$/);
  assert.equal((await calls(page, 'plugin:window|set_title')).length, 1);

  // Update: banner while downloading, button disabled; one notification; ready after the download.
  const banner = page.getByRole('status').filter({ hasText: 'Fassung 0.9.0 ist bereit.' });
  await banner.getByText('Wird geladen …').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Jetzt neu starten' }).isDisabled(), true);
  await page.evaluate(() => window.__finishDownload());
  await banner.getByText('Ein Neustart dauert wenige Sekunden — deine Daten bleiben unberührt.').waitFor();
  await page.screenshot({ path: path.join(shots, 'desktop-update-banner.png') });
  const updNotes = (await calls(page, 'plugin:notification|notify')).filter((c) => c.args.options.title === 'Update verfügbar');
  assert.deepEqual(updNotes.map((c) => c.args.options), [{ title: 'Update verfügbar', body: 'Fassung 0.9.0 liegt bereit. Kontorra muss dafür einmal neu starten.', priority: 'normal' }]);
  await page.getByRole('button', { name: 'Hinweis ausblenden' }).click();
  await banner.waitFor({ state: 'detached' });

  // A new row in notifications for this user becomes a system notification.
  const userId = await page.evaluate(() => {
    const k = Object.keys(localStorage).find((x) => x.startsWith('sb-') && x.endsWith('-auth-token'));
    return JSON.parse(localStorage.getItem(k)).user.id;
  });
  const ins = await inst.rest('/rest/v1/notifications', { method: 'POST', token, body: { user_id: userId, title: 'Termin in 15 Minuten', body: 'Kundentermin Kühn' } });
  assert.ok(ins.status < 300, JSON.stringify(ins));
  await until(async () => (await calls(page, 'plugin:notification|notify')).some((c) => c.args.options.title === 'Termin in 15 Minuten'));
  const shown = (await calls(page, 'plugin:notification|notify')).find((c) => c.args.options.title === 'Termin in 15 Minuten');
  assert.equal(shown.args.options.body, 'Kundentermin Kühn');

  // Close with "fragen": the dialog; ticking the box and "In den Hintergrund" stores the choice and hides.
  assert.equal(await page.evaluate(() => window.__requestClose()), true);
  const dialog = page.getByRole('dialog', { name: 'Kontorra schließen?' });
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'In den Hintergrund');
  await page.screenshot({ path: path.join(shots, 'desktop-close-dialog.png') });
  await dialog.getByLabel('Nicht mehr fragen — Auswahl merken').check();
  await dialog.getByRole('button', { name: 'In den Hintergrund' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal((await calls(page, 'plugin:window|hide')).length, 1);
  await page.evaluate(() => window.__requestClose());
  assert.equal((await calls(page, 'plugin:window|hide')).length, 2);
  assert.equal(await dialog.count(), 0);
  const stored = await until(async () => {
    const r = await inst.rest('/rest/v1/profiles?select=ui_prefs', { token });
    return r.json?.[0]?.ui_prefs?.['desktop.beimSchliessen'];
  });
  assert.equal(stored, 'hintergrund');

  // External links: another host goes to the system browser, the own host stays.
  await page.evaluate((own) => {
    for (const [id, href] of [['ext', 'https://example.org/preise'], ['own', own + '/#x']]) {
      const a = document.createElement('a');
      a.id = id; a.href = href; a.textContent = id;
      document.body.append(a);
    }
  }, pageUrl);
  await page.click('#ext');
  assert.deepEqual((await calls(page, 'plugin:opener|open_url')).map((c) => c.args.url), ['https://example.org/preise']);
  assert.equal(page.url().startsWith(pageUrl), true);
  await page.click('#own');
  assert.equal((await calls(page, 'plugin:opener|open_url')).length, 1);

  // Settings "Programm": the choice changes the very next close; the switch calls the program.
  await openProgramm(page);
  const select = page.getByLabel('Beim Schließen des Fensters');
  assert.equal(await select.inputValue(), 'hintergrund');
  await select.selectOption('beenden');
  await page.evaluate(() => window.__requestClose());
  assert.deepEqual((await calls(page, 'plugin:process|exit')).map((c) => c.args), [{ code: 0 }]);
  const sw = page.getByRole('switch', { name: 'Mit Windows starten' });
  assert.equal(await sw.isChecked(), false);
  await sw.click();
  await until(async () => (await calls(page, 'plugin:autostart|enable')).length === 1 && (await sw.isChecked()));
  await page.getByText('Läuft gerade: Kontorra auf testrechner').waitFor();
  await page.screenshot({ path: path.join(shots, 'desktop-settings-programm.png') });
});

test('in a browser: no host features, the download hint instead of the controls', async () => {
  const page = await signedIn(false);
  await openProgramm(page);
  await page.getByText('Du bist gerade im Browser. Schließverhalten und Autostart gibt es nur im Windows-Programm —').waitFor();
  const link = page.getByRole('link', { name: 'hier herunterladen' });
  assert.equal(await link.getAttribute('target'), '_blank');
  assert.equal(await page.getByLabel('Beim Schließen des Fensters').count(), 0);
  assert.equal(await page.getByRole('switch').count(), 0);
  assert.equal(await page.getByText('Jetzt neu starten').count(), 0);
  await page.screenshot({ path: path.join(shots, 'desktop-settings-browser.png') });
});
