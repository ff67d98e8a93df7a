// Contact list with 10,000 contacts in one workspace: server time of the list query and time until
// the card grid shows in headless Chromium, each next to a reference measured in the same run.
//
//   node bench/contacts/run.mjs        (KT_SERVER_BIN names the server, else the newest build)
//
// Server: the page's list query (all contacts with the embedded company name) and the companies
// list with its embedded live contacts, against GET /health and a plain 50-row read.
// Page: the "Kontakte" view of a workspace with 10,000 contacts against one with 50 contacts.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildPage, Instance, openProfile, serveDist, freePort } from '../../tests/e2e/env.mjs';

const N = Number(process.env.KT_CONTACTS || 10_000);
const SMALL = 50;
const RUNS = Number(process.env.KT_RUNS || 7);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

async function timed(fn) {
  const t = performance.now();
  await fn();
  return performance.now() - t;
}

async function seed(inst, token, name, count, companies) {
  const r = await inst.rest('/rest/v1/rpc/create_workspace', { method: 'POST', token, body: { p_name: name, p_slug: `${name.toLowerCase()}-${Date.now().toString(36)}`, p_kind: 'sales' } });
  if (r.status !== 200) throw new Error(r.text);
  const ws = (Array.isArray(r.json) ? r.json[0] : r.json).id;
  const firmIds = [];
  for (let i = 0; i < companies; i += 500) {
    const rows = Array.from({ length: Math.min(500, companies - i) }, (_, k) => ({ workspace_id: ws, name: `Firma ${String(i + k).padStart(4, '0')} GmbH`, website: `firma${i + k}.de` }));
    const c = await inst.rest('/rest/v1/companies?select=id', { method: 'POST', token, body: rows });
    if (c.status !== 201) throw new Error(c.text);
    firmIds.push(...c.json.map((x) => x.id));
  }
  const first = ['Anna', 'Bert', 'Carla', 'Dirk', 'Emil', 'Frieda', 'Gustav', 'Hanna', 'Ida', 'Jörg'];
  for (let i = 0; i < count; i += 1000) {
    const rows = Array.from({ length: Math.min(1000, count - i) }, (_, k) => {
      const n = i + k;
      return {
        workspace_id: ws, first_name: first[n % first.length], last_name: `Muster${n}`, email: `kontakt${n}@firma${n % companies}.de`,
        phone: `0221 ${100000 + n}`, position: n % 3 ? 'Einkauf' : null, company_id: firmIds[n % firmIds.length],
        address: { street: `Hauptstraße ${n}`, zip: '50667', city: 'Köln' },
      };
    });
    const c = await inst.rest('/rest/v1/contacts', { method: 'POST', token, body: rows });
    if (c.status !== 201) throw new Error(c.text);
  }
  return ws;
}

async function main() {
  console.log('Building the page …');
  const dist = buildPage('dist-bench-contacts');
  const pagePort = await freePort();
  const pageUrl = `http://127.0.0.1:${pagePort}`;
  const inst = await new Instance().start(pageUrl);
  const site = await serveDist(dist, { url: inst.url, anon_key: inst.anonKey }, pagePort);
  let profile;
  try {
    const token = await inst.signIn(inst.owner.email, inst.owner.password);
    console.log(`Seeding ${SMALL} and ${N} contacts …`);
    const small = await seed(inst, token, 'Klein', SMALL, 10);
    const big = await seed(inst, token, 'Gross', N, 500);

    // ---- server ----
    const get = async (p) => {
      const r = await fetch(inst.url + p, { headers: { apikey: inst.anonKey, authorization: `Bearer ${token}` } });
      const body = await r.text();
      if (!r.ok) throw new Error(`${p}: ${r.status} ${body.slice(0, 200)}`);
      return body;
    };
    const list = `/rest/v1/contacts?select=*,companies(name)&workspace_id=eq.${big}&deleted_at=is.null&order=created_at.desc`;
    const companies = `/rest/v1/companies?select=id,name,website,contacts(id)&workspace_id=eq.${big}&deleted_at=is.null&contacts.deleted_at=is.null&order=name`;
    const page50 = `/rest/v1/contacts?select=*&workspace_id=eq.${big}&order=created_at.desc&limit=50`;
    const rows = JSON.parse(await get(list)).length;
    if (rows !== N) throw new Error(`list gave ${rows} rows, expected ${N}`);
    const routes = [['GET /health', '/health'], ['50-row read', page50], [`contact list (${N} rows)`, list], ['company list (500, live counts)', companies]];
    const times = {};
    for (const [name, p] of routes) {
      await get(p);
      const xs = [];
      for (let i = 0; i < RUNS; i++) xs.push(await timed(() => get(p)));
      times[name] = median(xs);
    }
    const bytes = (await get(list)).length;
    console.log(`\nServer, median of ${RUNS} sequential requests (client-side wall time):`);
    const ref = times['50-row read'];
    for (const [name] of routes) console.log(`  ${name.padEnd(34)} ${ms(times[name]).padStart(10)}   × ${(times[name] / ref).toFixed(1)} of the 50-row read, × ${(times[name] / times['GET /health']).toFixed(1)} of /health`);
    console.log(`  contact list body: ${(bytes / 1024 / 1024).toFixed(2)} MB`);

    // ---- page ----
    profile = await openProfile();
    const page = profile.page;
    await page.goto(pageUrl);
    await page.getByLabel('E-Mail').fill(inst.owner.email);
    await page.getByLabel('Passwort', { exact: true }).fill(inst.owner.password);
    await page.getByRole('button', { name: 'Anmelden' }).click();
    await page.locator('nav .nav-item', { hasText: 'Kontakte' }).waitFor();

    const show = async (label, action, count) => {
      const t = await timed(async () => {
        await action();
        await page.getByText(`${count} in „${label}"`).waitFor({ timeout: 120_000 });
        await page.locator('.contact-card').first().waitFor();
      });
      return t;
    };
    const tSmall = await show('Klein', () => page.locator('nav .nav-item', { hasText: 'Kontakte' }).click(), SMALL);
    const tBig = await show('Gross', async () => {
      await page.locator('.switcher-btn').click();
      await page.getByRole('option', { name: /Gross/ }).click();
    }, N);
    const cards = await page.locator('.contact-card').count();

    // Responsiveness with the big list: a filter keystroke and a jump to the end.
    const filter = page.getByPlaceholder('Filtern nach Name, E-Mail, Telefon…');
    const tFilter = await timed(async () => {
      await filter.fill('muster9999');
      await page.locator('.contact-card').first().getByText('Muster9999').waitFor();
    });
    await filter.fill('');
    await page.getByLabel('Sortierung').selectOption('name');
    const tScroll = await timed(async () => {
      await page.evaluate(() => { const m = document.querySelector('.main'); m.scrollTop = m.scrollHeight; });
      await page.locator('.contact-card', { hasText: 'Muster999' }).last().waitFor();
    });
    const tSort = await timed(async () => {
      await page.getByLabel('Sortierung').selectOption('company');
      await page.waitForFunction(() => document.querySelector('select[title="Sortierung"]').value === 'company');
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    });
    const shot = path.join(os.tmpdir(), 'kt-bench-contacts-10000.png');
    await page.screenshot({ path: shot });

    console.log('\nPage (headless Chromium, until the header count and the first card show):');
    console.log(`  ${SMALL} contacts (reference)        ${ms(tSmall).padStart(10)}`);
    console.log(`  ${N} contacts                 ${ms(tBig).padStart(10)}   × ${(tBig / tSmall).toFixed(1)} of the reference`);
    console.log(`  cards in the DOM with ${N} contacts: ${cards}`);
    console.log(`  filter keystroke → result          ${ms(tFilter).padStart(10)}`);
    console.log(`  jump to the end → last cards shown ${ms(tScroll).padStart(10)}`);
    console.log(`  re-sort by company → painted       ${ms(tSort).padStart(10)}`);
    console.log(`  screenshot: ${shot}`);
  } finally {
    await profile?.close();
    await site.close();
    await inst.close();
    fs.rmSync(dist, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
