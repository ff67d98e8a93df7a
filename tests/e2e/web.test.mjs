// Browser tests of the page against a live kontorra-server: gate, first workspace, frame, appearance,
// preferences, palette and invitations. Run: node --test tests/e2e/
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { buildPage, Instance, openProfile, randomPassword, serveDist, sleep, freePort } from './env.mjs';

const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'screenshots');
let inst, site, profile;
let pageUrl;

before(async () => {
  const dist = buildPage('dist-e2e', { VITE_KONTORRA_PREVIEW_VIEWS: 'contacts,companies,tasks' });
  // The page's port must be known before the server starts (CORS and reset links name it).
  const pagePort = await freePort();
  pageUrl = `http://127.0.0.1:${pagePort}`;
  inst = await new Instance().start(pageUrl);
  site = await serveDist(dist, { url: inst.url, anon_key: inst.anonKey }, pagePort);
  assert.equal(site.url, pageUrl);
});

after(async () => {
  await profile?.close();
  await site?.close();
  await inst?.close();
});

async function fresh() {
  await profile?.close();
  profile = await openProfile();
  return profile.page;
}

async function signIn(page, email, password) {
  await page.goto(pageUrl);
  await page.getByLabel('E-Mail').fill(email);
  await page.getByLabel('Passwort', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Anmelden' }).click();
}

const navItem = (page, label) => page.locator('nav .nav-item', { hasText: label });

async function rpc(token, name, args) {
  const r = await inst.rest(`/rest/v1/rpc/${name}`, { method: 'POST', token, body: args });
  return r;
}

describe('gate', () => {
  test('a wrong password shows the German message', async () => {
    const page = await fresh();
    await signIn(page, inst.owner.email, 'falsch-falsch');
    await page.getByText('E-Mail oder Passwort stimmt nicht.').waitFor();
    await page.screenshot({ path: path.join(shots, 'sign-in.png') });
  });

  test('forgotten password: empty address asks for it, otherwise the same note whatever the address', async () => {
    const page = await fresh();
    await page.goto(pageUrl);
    await page.getByRole('button', { name: 'Passwort vergessen?' }).click();
    await page.getByText('Bitte trage oben zuerst deine E-Mail-Adresse ein.').waitFor();
    for (const addr of ['niemand@kontorra.test', inst.owner.email]) {
      await page.getByLabel('E-Mail').fill(`  ${addr} `);
      await page.getByRole('button', { name: 'Passwort vergessen?' }).click();
      await page.getByText('Falls zu dieser E-Mail-Adresse ein Konto besteht, ist gerade eine Nachricht mit einem Link zum Zurücksetzen unterwegs. Bitte auch den Spam-Ordner prüfen.').waitFor();
    }
  });

  test('the recovery link from the outbox sets a new password', async () => {
    const page = await fresh();
    await page.goto(pageUrl);
    await page.getByLabel('E-Mail').fill(inst.owner.email);
    await page.getByRole('button', { name: 'Passwort vergessen?' }).click();
    await page.getByText('Falls zu dieser E-Mail-Adresse ein Konto besteht').waitFor();
    let link = null;
    for (let i = 0; i < 50 && !link; i++) {
      link = inst.linkInMail(inst.owner.email, /https?:\/\/[^\s"'<>]*\/auth\/v1\/verify\?[^\s"'<>]+/);
      if (!link) await sleep(100);
    }
    assert.ok(link, 'no reset mail with a verify link in the outbox');
    assert.equal(new URL(link).searchParams.get('redirect_to')?.replace(/\/$/, ''), pageUrl);
    await page.goto(link);
    await page.getByRole('heading', { name: 'Neues Passwort' }).waitFor();
    await page.getByLabel('Neues Passwort').fill('kurz');
    await page.getByLabel('Passwort bestätigen').fill('kurz');
    await page.getByRole('button', { name: 'Passwort setzen' }).click();
    await page.getByText('Das Passwort muss mindestens 8 Zeichen lang sein.').waitFor();
    const next = randomPassword();
    await page.getByLabel('Neues Passwort').fill(next);
    await page.getByLabel('Passwort bestätigen').fill(next + 'x');
    await page.getByRole('button', { name: 'Passwort setzen' }).click();
    await page.getByText('Die beiden Passwörter stimmen nicht überein.').waitFor();
    await page.getByLabel('Passwort bestätigen').fill(next);
    await page.getByRole('button', { name: 'Passwort setzen' }).click();
    await page.getByRole('heading', { name: 'Passwort gesetzt' }).waitFor();
    await page.getByRole('button', { name: 'Weiter' }).click();
    await page.getByRole('heading', { name: 'Dein erster Geschäftsbereich' }).waitFor();
    assert.equal(new URL(page.url()).hash, '');
    await assert.rejects(inst.signIn(inst.owner.email, inst.owner.password));
    inst.owner.password = next;
    assert.ok(await inst.signIn(inst.owner.email, next));
  });
});

describe('workspaces and frame', () => {
  let token, wsA, wsB;

  test('the first-workspace screen creates a workspace', async () => {
    const page = await fresh();
    await signIn(page, inst.owner.email, inst.owner.password);
    await page.getByRole('heading', { name: 'Dein erster Geschäftsbereich' }).waitFor();
    await page.getByPlaceholder('z. B. Webdesign').fill('Webdesign Süd');
    await page.getByRole('button', { name: 'Loslegen' }).click();
    await page.getByRole('heading', { name: 'Webdesign Süd' }).waitFor();
    await navItem(page, 'Übersicht').waitFor();
    token = await inst.signIn(inst.owner.email, inst.owner.password);
    const rows = (await inst.rest('/rest/v1/workspaces?select=id,name,slug,kind', { token })).json;
    assert.equal(rows.length, 1);
    assert.equal(rows[0].kind, 'blank');
    assert.match(rows[0].slug, /^webdesign-sud-[a-z0-9]{4}$/);
    wsA = rows[0];
  });

  test('switching to a workspace whose modules hide the current view moves to "Übersicht"', async () => {
    const created = await rpc(token, 'create_workspace', { p_name: 'Ohne Kontakte', p_slug: 'ohne-kontakte-e2e1', p_kind: 'sales' });
    assert.equal(created.status, 200, created.text);
    wsB = Array.isArray(created.json) ? created.json[0] : created.json;
    const upd = await inst.rest(`/rest/v1/workspaces?id=eq.${wsB.id}`, { method: 'PATCH', token, body: { modules: { contacts: false } } });
    assert.ok(upd.status < 300, upd.text);

    const page = profile.page;
    await page.reload();
    await navItem(page, 'Kontakte').click();
    await page.getByRole('heading', { name: 'Kontakte' }).waitFor();
    await page.locator('.switcher-btn').click();
    await page.getByRole('option', { name: /Ohne Kontakte/ }).click();
    await page.locator('nav .nav-item[aria-current="page"]', { hasText: 'Übersicht' }).waitFor();
    await page.getByRole('heading', { name: 'Ohne Kontakte' }).waitFor();
    assert.equal(await navItem(page, 'Kontakte').count(), 0);
    assert.equal(await navItem(page, 'Firmen').count(), 1, 'hiding contacts leaves companies visible');
  });

  test('G then a digit opens the n-th visible view', async () => {
    const page = profile.page;
    // Workspace "Ohne Kontakte": Übersicht, Firmen, Aufgaben, Dokumente, Rechnungen, Papierkorb, Einstellungen, Darstellung.
    await page.locator('main').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('g');
    await page.keyboard.press('2');
    await page.locator('nav .nav-item[aria-current="page"]', { hasText: 'Firmen' }).waitFor();
    await page.keyboard.press('g');
    await page.keyboard.press('3');
    await page.locator('nav .nav-item[aria-current="page"]', { hasText: 'Aufgaben' }).waitFor();
    // Outside the 1.2 s window the digit does nothing.
    await page.keyboard.press('g');
    await sleep(1400);
    await page.keyboard.press('1');
    await sleep(200);
    assert.equal(await page.locator('nav .nav-item[aria-current="page"]', { hasText: 'Aufgaben' }).count(), 1);
    // Typing in a field is not a shortcut.
    await page.keyboard.press('Control+k');
    await page.getByPlaceholder('Springen, anlegen oder suchen…').waitFor();
    await page.keyboard.type('g1');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('nav .nav-item[aria-current="page"]', { hasText: 'Aufgaben' }).count(), 1);
  });

  test('view and active workspace survive a reload', async () => {
    const page = profile.page;
    await page.reload();
    await page.locator('nav .nav-item[aria-current="page"]', { hasText: 'Aufgaben' }).waitFor();
    await page.locator('.switcher-btn', { hasText: 'Ohne Kontakte' }).waitFor();
  });

  test('appearance and zoom survive a reload and follow the user to another browser profile', async () => {
    const page = profile.page;
    await navItem(page, 'Einstellungen').click();
    await page.getByRole('tab', { name: 'Darstellung' }).click();
    await page.getByRole('heading', { name: 'Darstellung' }).waitFor();
    await page.getByRole('radio', { name: 'Dunkel' }).click();
    await page.getByRole('radio', { name: 'Violett' }).click().catch(async () => page.getByLabel('Violett').click());
    await page.getByRole('radio', { name: '125 %' }).click();
    const look = async (p) => p.evaluate(() => ({
      theme: document.documentElement.getAttribute('data-theme'),
      accent: document.documentElement.style.getPropertyValue('--accent'),
      zoom: document.body.style.zoom,
    }));
    await page.waitForFunction(() => document.body.style.zoom === '1.25');
    assert.deepEqual(await look(page), { theme: 'dark', accent: '#8b5cf6', zoom: '1.25' });
    await page.screenshot({ path: path.join(shots, 'frame-dark.png') });
    await page.keyboard.press('Control+=');
    await page.waitForFunction(() => document.body.style.zoom === '1.4');
    await sleep(900); // the profile write waits 600 ms after the last change
    await page.reload();
    await page.getByRole('heading', { name: 'Darstellung' }).waitFor();
    await page.waitForFunction(() => document.body.style.zoom === '1.4');
    assert.deepEqual(await look(page), { theme: 'dark', accent: '#8b5cf6', zoom: '1.4' });

    const other = await openProfile();
    try {
      await signIn(other.page, inst.owner.email, inst.owner.password);
      await navItem(other.page, 'Übersicht').waitFor();
      await other.page.waitForFunction(() => document.body.style.zoom === '1.4');
      assert.deepEqual(await look(other.page), { theme: 'dark', accent: '#8b5cf6', zoom: '1.4' });
    } finally {
      await other.close();
    }
  });

  test('zoom shortcuts stay within 50–200 %', async () => {
    const page = profile.page;
    for (let i = 0; i < 12; i++) await page.keyboard.press('Control+=');
    await page.waitForFunction(() => document.body.style.zoom === '2');
    for (let i = 0; i < 20; i++) await page.keyboard.press('Control+-');
    await page.waitForFunction(() => document.body.style.zoom === '0.5');
    await page.keyboard.press('Control+0');
    await page.waitForFunction(() => document.body.style.zoom === '');
  });

  // The store restarts its 400 ms timer on every write, so a burst whose writes are less than 400 ms apart
  // is one call. Rendering between clicks takes a few ms on an idle machine and far more under load, so the
  // test holds each gap (not the whole burst) under 400 ms; the unit test covers the strict 400 ms window.
  test('twenty preference writes in one burst cause one set_ui_pref call with the last value', async () => {
    const page = profile.page;
    const calls = [];
    page.on('request', (r) => { if (r.url().includes('/rest/v1/rpc/set_ui_pref')) calls.push(r.postDataJSON()); });
    // Each click toggles the column; a zero timeout between clicks lets the page render the other button.
    const gaps = await page.evaluate(async () => {
      const stamps = [];
      for (let i = 0; i < 20; i++) {
        const hide = document.querySelector('nav:not([hidden]) [aria-label="Menü ausblenden"]');
        const show = document.querySelector('[aria-label="Menü einblenden"]');
        (hide ?? show).click();
        stamps.push(performance.now());
        await new Promise((r) => setTimeout(r, 0));
      }
      return stamps.slice(1).map((t, i) => t - stamps[i]);
    });
    assert.ok(Math.max(...gaps) < 400, `gap of ${Math.max(...gaps)} ms between writes`);
    await page.locator('nav:not([hidden]) [aria-label="Menü ausblenden"]').waitFor();
    await sleep(1200);
    assert.equal(calls.length, 1, JSON.stringify(calls));
    assert.deepEqual(calls[0], { p_patch: { 'nav.hidden': false } });
    const prof = (await inst.rest('/rest/v1/profiles?select=ui_prefs', { token })).json;
    assert.equal(prof[0].ui_prefs['nav.hidden'], false);
  });

  test('the command palette filters commands and asks search for the active workspace', async () => {
    const page = profile.page;
    const searches = [];
    page.on('request', (r) => { if (r.url().includes('/rest/v1/rpc/search')) searches.push(r.postDataJSON()); });
    await page.keyboard.press('Control+k');
    const input = page.getByPlaceholder('Springen, anlegen oder suchen…');
    await input.waitFor();
    await input.fill('fir');
    await page.getByRole('option', { name: /Firmen/ }).waitFor();
    await page.keyboard.press('Enter');
    await page.locator('nav .nav-item[aria-current="page"]', { hasText: 'Firmen' }).waitFor();
    await page.keyboard.press('Control+k');
    await input.fill('  xyzzy-nichts ');
    await page.getByText('Nichts gefunden für „xyzzy-nichts".').waitFor();
    await page.screenshot({ path: path.join(shots, 'palette-dark.png') });
    await page.keyboard.press('Escape');
    assert.ok(searches.some((s) => s.p_query === 'xyzzy-nichts' && s.p_workspace_id === wsB.id), JSON.stringify(searches));
    assert.ok(!searches.some((s) => s.p_query.length < 2));
  });
  test('"Neuer Bereich" in the switcher creates a workspace and makes it active', async () => {
    const page = profile.page;
    await page.locator('.switcher-btn').click();
    await page.getByRole('button', { name: 'Neuer Bereich' }).click();
    const dialog = page.getByRole('dialog', { name: 'Neuer Geschäftsbereich' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Anlegen' }).click();
    await dialog.getByRole('alert').waitFor();
    await dialog.getByLabel('Name').fill('Onlineshop Nord');
    await dialog.getByLabel('Art').selectOption('ecommerce');
    await dialog.getByRole('button', { name: 'Anlegen' }).click();
    await page.locator('.switcher-btn', { hasText: 'Onlineshop Nord' }).waitFor();
    await page.locator('.switcher-btn', { hasText: 'E-Commerce' }).waitFor();
    const rows = (await inst.rest('/rest/v1/workspaces?select=name,kind&order=created_at', { token })).json;
    assert.deepEqual(rows.at(-1), { name: 'Onlineshop Nord', kind: 'ecommerce' });
  });
});

// The next tests need the server's `einladung` function and `search` procedure; they are skipped
// (with the reason) while the server answers 404 for them.
describe('waiting on the server', () => {
  async function hasFunction(name) {
    const r = await fetch(`${inst.url}/functions/v1/${name}`, { method: 'POST', headers: { apikey: inst.anonKey, 'content-type': 'application/json' }, body: '{"action":"info","token":"x"}' });
    return r.status !== 404;
  }

  test('an invalid invitation link says so and leads to sign-in', async (t) => {
    if (!(await hasFunction('einladung'))) return t.skip('server function einladung not there yet');
    const page = await fresh();
    await page.goto(`${pageUrl}/?einladung=kein-gueltiges-token`);
    await page.getByRole('heading', { name: 'Einladung nicht gültig' }).waitFor();
    await page.getByText('Dieser Einladungslink ist ungültig. Bitte deinen Admin um eine neue Einladung.').waitFor();
    await page.getByRole('button', { name: 'Zur Anmeldung' }).click();
    await page.getByRole('heading', { name: 'Anmelden' }).waitFor();
    assert.equal(new URL(page.url()).search, '');
  });

  test('an invitation link opened while someone is signed in shows the invitation first', async (t) => {
    if (!(await hasFunction('einladung'))) return t.skip('server function einladung not there yet');
    const page = await fresh();
    await signIn(page, inst.owner.email, inst.owner.password);
    await navItem(page, 'Übersicht').waitFor();
    await page.goto(`${pageUrl}/?einladung=kein-gueltiges-token`);
    await page.getByRole('heading', { name: 'Einladung nicht gültig' }).waitFor();
    await page.getByRole('button', { name: 'Zur Anmeldung' }).click();
    await navItem(page, 'Übersicht').waitFor();
    assert.equal(new URL(page.url()).search, '');
  });

  test('a new invitee sets name and password and lands in the workspace', async (t) => {
    if (!(await hasFunction('einladung'))) return t.skip('server function einladung not there yet');
    const token = await inst.signIn(inst.owner.email, inst.owner.password);
    const ws = (await inst.rest('/rest/v1/workspaces?select=id,name&order=created_at', { token })).json[0];
    const email = `neu-${Date.now()}@kontorra.test`;
    // As the members screen does it: insert the invitation, then have the server mail its link.
    const role = (await inst.rest('/rest/v1/roles?select=id&key=eq.member', { token })).json[0];
    const inv = await inst.rest('/rest/v1/invitations?select=id', { method: 'POST', token, body: { workspace_id: ws.id, email, role_id: role.id } });
    assert.equal(inv.status, 201, inv.text);
    const sent = await fetch(`${inst.url}/functions/v1/einladung`, {
      method: 'POST',
      headers: { apikey: inst.anonKey, authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ action: 'senden', invitation_id: inv.json[0].id, account_id: null, app_url: pageUrl }),
    });
    assert.equal(sent.status, 200, await sent.clone().text());
    assert.deepEqual(await sent.json(), {});
    let link = null;
    for (let i = 0; i < 50 && !link; i++) {
      link = inst.linkInMail(email, /https?:\/\/[^\s"'<>]*[?&]einladung=[^\s"'<>&]+/);
      if (!link) await sleep(100);
    }
    assert.ok(link, 'no invitation mail');
    assert.ok(link.startsWith(`${pageUrl}/?einladung=`), link);
    const page = await fresh();
    await page.goto(`${pageUrl}/?einladung=${new URL(link).searchParams.get('einladung')}`);
    await page.getByRole('heading', { name: 'Willkommen' }).waitFor();
    await page.getByText(`„${ws.name}"`).waitFor();
    await page.getByLabel('Dein Name').fill('Nina Neu');
    await page.getByLabel('Passwort festlegen').fill(randomPassword());
    await page.getByRole('button', { name: 'Beitreten' }).click();
    await page.locator('.switcher-btn', { hasText: ws.name }).waitFor();
  });

  test('search hits open their record type', async (t) => {
    const token = await inst.signIn(inst.owner.email, inst.owner.password);
    const probe = await rpc(token, 'search', { p_workspace_id: '00000000-0000-0000-0000-000000000000', p_query: 'xx' });
    if (probe.status === 404) return t.skip('procedure search not there yet');
    // The workspace the page shows at this point.
    const ws = (await inst.rest(`/rest/v1/workspaces?select=id&name=eq.${encodeURIComponent('Webdesign Süd')}`, { token })).json.at(-1);
    const ins = await inst.rest('/rest/v1/companies', { method: 'POST', token, body: { workspace_id: ws.id, name: 'Zylinderwerk Nord' } });
    if (ins.status >= 300) return t.skip(`no companies table yet (${ins.status})`);
    const page = profile.page;
    await page.keyboard.press('Control+k');
    await page.getByPlaceholder('Springen, anlegen oder suchen…').fill('Zylinder');
    await page.getByRole('option', { name: /Zylinderwerk Nord.*Firma/ }).click();
    await page.locator('nav .nav-item[aria-current="page"]', { hasText: 'Firmen' }).waitFor();
  });
});

describe('sign-out', () => {
  test('"Abmelden" returns to sign-in and forgets the appearance', async () => {
    const page = profile.page;
    await page.goto(pageUrl);
    await navItem(page, 'Abmelden').click();
    await page.getByRole('heading', { name: 'Anmelden' }).waitFor();
    const left = await page.evaluate(() => ({
      theme: localStorage.getItem('kr-theme'),
      prefs: localStorage.getItem('kr-prefs'),
      attr: document.documentElement.getAttribute('data-theme'),
    }));
    assert.deepEqual(left, { theme: null, prefs: null, attr: null });
  });
});
