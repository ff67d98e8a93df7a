// Browser tests of "Kontakte" and "Firmen" against a live kontorra-server: the company picker's
// find-or-create, duplicate marks, sorts, trash and restore, company pages and deletion.
// Run: node --test tests/e2e/contacts.test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { buildPage, Instance, openProfile, serveDist, freePort } from './env.mjs';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'screenshots');
let inst, site, profile, page, token, ws;
let pageUrl, dist;

before(async () => {
  dist = buildPage('dist-e2e-contacts');
  const pagePort = await freePort();
  pageUrl = `http://127.0.0.1:${pagePort}`;
  inst = await new Instance().start(pageUrl);
  site = await serveDist(dist, { url: inst.url, anon_key: inst.anonKey }, pagePort);
  token = await inst.signIn(inst.owner.email, inst.owner.password);
  const created = await inst.rest('/rest/v1/rpc/create_workspace', { method: 'POST', token, body: { p_name: 'Kontor Nord', p_slug: 'kontor-nord-e2e', p_kind: 'sales' } });
  assert.equal(created.status, 200, created.text);
  ws = (Array.isArray(created.json) ? created.json[0] : created.json).id;
  profile = await openProfile();
  page = profile.page;
  await page.goto(pageUrl);
  await page.getByLabel('E-Mail').fill(inst.owner.email);
  await page.getByLabel('Passwort', { exact: true }).fill(inst.owner.password);
  await page.getByRole('button', { name: 'Anmelden' }).click();
  await page.locator('nav .nav-item', { hasText: 'Kontakte' }).waitFor();
});

after(async () => {
  await profile?.close();
  await site?.close();
  await inst?.close();
  if (dist) fs.rmSync(dist, { recursive: true, force: true });
});

const nav = (label) => page.locator('nav .nav-item', { hasText: label }).click();
const dialog = () => page.getByRole('dialog');
const cardNames = () => page.locator('.contact-name').allTextContents();
const card = (name) => page.locator('.contact-card', { has: page.locator('.contact-name', { hasText: name }) });

async function rest(p) {
  const r = await inst.rest(p, { token });
  assert.ok(r.status < 300, r.text);
  return r.json;
}
const contactsRows = () => rest(`/rest/v1/contacts?select=first_name,last_name,company_id,deleted_at&workspace_id=eq.${ws}&order=first_name`);
const companyRows = () => rest(`/rest/v1/companies?select=id,name&workspace_id=eq.${ws}&deleted_at=is.null&order=name`);

async function newContact({ first, last, company, email }, { fromEmpty = false } = {}) {
  await page.getByRole('button', { name: fromEmpty ? 'Ersten Kontakt anlegen' : 'Neuer Kontakt' }).click();
  const d = dialog();
  await d.getByRole('heading', { name: 'Neuer Kontakt' }).waitFor();
  await d.getByLabel('Vorname').fill(first);
  await d.getByLabel('Nachname').fill(last ?? '');
  if (company !== undefined) await d.getByLabel('Firma', { exact: true }).fill(company);
  if (email) await d.getByLabel('E-Mail').fill(email);
  await d.getByRole('button', { name: 'Speichern' }).click();
  await d.waitFor({ state: 'detached' });
  await card(`${first}${last ? ` ${last}` : ''}`).waitFor();
}

describe('contacts and companies', () => {
  test('a contact with a new company typed in the picker; the company appears in "Firmen"', async () => {
    await nav('Kontakte');
    await page.getByText('Noch keine Kontakte.').waitFor();
    await page.getByRole('button', { name: 'Ersten Kontakt anlegen' }).click();
    const d = dialog();
    await d.getByLabel('Vorname').fill('Anna');
    await d.getByLabel('Nachname').fill('Arndt');
    await d.getByPlaceholder('Firma suchen oder neu anlegen…').fill('Kontor Süd GmbH');
    await d.getByText('„Kontor Süd GmbH" wird beim Speichern als neue Firma angelegt.').waitFor();
    await d.getByLabel('E-Mail').fill('anna@kontor-sued.de');
    await d.getByLabel('Straße und Hausnummer').fill('Hafenweg 3');
    await page.screenshot({ path: path.join(shots, 'contacts-dialog.png') });
    await d.getByRole('button', { name: 'Speichern' }).click();
    await d.waitFor({ state: 'detached' });
    await card('Anna Arndt').getByTitle('Firma öffnen').waitFor();

    await nav('Firmen');
    const row = page.locator('.list-row', { hasText: 'Kontor Süd GmbH' });
    await row.waitFor();
    assert.match(await row.textContent(), /1 Kontakt(?!e)/);
  });

  test('the same company name in other letter case links to the same company; duplicate e-mail badge', async () => {
    await nav('Kontakte');
    await page.getByRole('button', { name: 'Neuer Kontakt' }).click();
    const d = dialog();
    await d.getByLabel('Vorname').fill('Bert');
    await d.getByLabel('Nachname').fill('Zander');
    const picker = d.getByPlaceholder('Firma suchen oder neu anlegen…');
    await picker.fill('kontor');
    await d.getByRole('option', { name: 'Kontor Süd GmbH' }).waitFor();
    await picker.fill('KONTOR SÜD GMBH');
    assert.equal(await d.getByText('wird beim Speichern als neue Firma angelegt').count(), 0);
    await d.getByLabel('E-Mail').fill(' ANNA@kontor-sued.de ');
    await d.getByText('Diese E-Mail gehört schon zu „Anna Arndt". Womöglich eine Dublette.').waitFor();
    await d.getByRole('button', { name: 'Speichern' }).click();
    await d.waitFor({ state: 'detached' });
    await card('Bert Zander').waitFor();

    for (const name of ['Anna Arndt', 'Bert Zander']) {
      const badge = card(name).getByText('Dublette?');
      await badge.waitFor();
      assert.equal(await badge.getAttribute('title'), 'Diese E-Mail-Adresse kommt mehrfach vor — mögliche Dublette.');
    }
    const companies = await companyRows();
    assert.deepEqual(companies.map((c) => c.name), ['Kontor Süd GmbH']);
    const rows = await contactsRows();
    assert.deepEqual(rows.map((r) => r.company_id), [companies[0].id, companies[0].id]);
    await page.screenshot({ path: path.join(shots, 'contacts-grid.png') });
  });

  test('logo cropped into the contact; provided files added and removed', async () => {
    await card('Anna Arndt').locator('.contact-name').click();
    const d = dialog();
    await d.getByRole('heading', { name: 'Kontakt bearbeiten' }).waitFor();
    await d.locator('input[type=file][accept]').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: PNG });
    const crop = page.getByRole('dialog', { name: 'Kundenlogo zuschneiden' });
    await crop.getByText('Was im Kreis liegt, wird gespeichert.').waitFor();
    await page.screenshot({ path: path.join(shots, 'contacts-crop.png') });
    await crop.getByRole('button', { name: 'Übernehmen' }).click();
    await crop.waitFor({ state: 'detached' });
    await d.getByRole('button', { name: 'Anderes Logo' }).waitFor();

    await d.locator('input[type=file][multiple]').setInputFiles([
      { name: 'alte-rechnung.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 alt') },
      { name: 'notiz.txt', mimeType: 'text/plain', buffer: Buffer.from('Hallo') },
    ]);
    await page.getByText('Datei hinzugefügt.').waitFor();
    await d.getByTitle('alte-rechnung.pdf — Vorschau in neuem Tab').waitFor();
    await d.getByTitle('notiz.txt — Vorschau in neuem Tab').waitFor();
    await d.getByRole('button', { name: 'Datei hinzufügen' }).scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, 'contacts-files.png') });
    await d.locator('.file-row', { hasText: 'notiz.txt' }).getByRole('button', { name: 'Entfernen' }).click();
    const confirm = page.getByRole('dialog', { name: '„notiz.txt" entfernen?' });
    await confirm.getByText('Die Datei wird gelöscht.').waitFor();
    await confirm.getByRole('button', { name: 'Entfernen' }).click();
    await d.getByTitle('notiz.txt — Vorschau in neuem Tab').waitFor({ state: 'detached' });

    await d.getByRole('button', { name: 'Speichern' }).click();
    await d.waitFor({ state: 'detached' });
    await card('Anna Arndt').locator('img.avatar').waitFor();
    const row = await rest(`/rest/v1/contacts?select=id,custom&workspace_id=eq.${ws}&first_name=eq.Anna`);
    assert.match(row[0].custom.logo, /^data:image\/png;base64,/);
    const files = await rest(`/rest/v1/files?select=name,entity_type,entity_id&entity_id=eq.${row[0].id}&deleted_at=is.null`);
    assert.deepEqual(files.map((f) => [f.name, f.entity_type]), [['alte-rechnung.pdf', 'contact']]);
  });

  test('names with "%" or "_" link only to an exact match', async () => {
    await newContact({ first: 'Carla', last: 'Cord', company: 'Bio_Markt' });
    await newContact({ first: 'Dirk', last: 'Dorn', company: 'bioXmarkt' });   // "_" is no wildcard
    await newContact({ first: 'Emil', last: 'Eck', company: 'Bio%' });         // "%" is no wildcard
    await newContact({ first: 'Fritz', last: 'Falk', company: 'BIO_MARKT' });  // exact, other case
    const companies = await companyRows();
    const id = (n) => companies.find((c) => c.name === n)?.id;
    assert.ok(id('Bio_Markt') && id('bioXmarkt') && id('Bio%'), JSON.stringify(companies));
    const rows = await contactsRows();
    const of = (first) => rows.find((r) => r.first_name === first).company_id;
    assert.equal(of('Carla'), id('Bio_Markt'));
    assert.equal(of('Dirk'), id('bioXmarkt'));
    assert.equal(of('Emil'), id('Bio%'));
    assert.equal(of('Fritz'), id('Bio_Markt'));
  });

  test('the three sorts, remembered; a contact without name comes last', async () => {
    await page.getByRole('button', { name: 'Neuer Kontakt' }).click();
    await dialog().getByRole('button', { name: 'Speichern' }).click();
    await dialog().waitFor({ state: 'detached' });
    await card('Ohne Namen').waitFor();
    const sort = page.getByLabel('Sortierung');
    await sort.selectOption({ label: 'Name (A–Z)' });
    assert.deepEqual(await cardNames(), ['Anna Arndt', 'Carla Cord', 'Dirk Dorn', 'Emil Eck', 'Fritz Falk', 'Bert Zander', 'Ohne Namen']);
    await sort.selectOption({ label: 'Firma' });
    const byCompany = await cardNames();
    // German collation puts "_" before "%" before letters: Bio_Markt, Bio%, bioXmarkt, Kontor Süd GmbH, none.
    assert.deepEqual(byCompany.slice(0, 2).sort(), ['Carla Cord', 'Fritz Falk']);
    assert.deepEqual(byCompany.slice(2, 4), ['Emil Eck', 'Dirk Dorn']);
    assert.deepEqual(byCompany.slice(4, 6).sort(), ['Anna Arndt', 'Bert Zander']);
    assert.equal(byCompany.at(-1), 'Ohne Namen');
    await sort.selectOption({ label: 'Zuletzt hinzugefügt' });
    assert.deepEqual(await cardNames(), ['Ohne Namen', 'Fritz Falk', 'Emil Eck', 'Dirk Dorn', 'Carla Cord', 'Bert Zander', 'Anna Arndt']);
    await page.reload();
    await page.getByLabel('Sortierung').waitFor();
    assert.equal(await page.getByLabel('Sortierung').inputValue(), 'recent');
    await page.getByPlaceholder('Filtern nach Name, E-Mail, Telefon…').fill('kontor süd');
    assert.deepEqual(await cardNames(), ['Bert Zander', 'Anna Arndt']);
    await page.getByPlaceholder('Filtern nach Name, E-Mail, Telefon…').fill('gibt es nicht');
    await page.getByText('Kein Kontakt passt zu diesem Filter.').waitFor();
    await page.getByPlaceholder('Filtern nach Name, E-Mail, Telefon…').fill('');
  });

  test('trash and restore of a contact', async () => {
    await card('Dirk Dorn').getByRole('button', { name: 'In den Papierkorb' }).click();
    const confirm = page.getByRole('dialog');
    await confirm.getByRole('heading', { name: '„Dirk Dorn" entfernen?' }).waitFor();
    await confirm.getByText('Der Kontakt landet im Papierkorb.').waitFor();
    await confirm.getByRole('button', { name: 'In den Papierkorb' }).click();
    await card('Dirk Dorn').waitFor({ state: 'detached' });
    assert.ok((await contactsRows()).find((r) => r.first_name === 'Dirk').deleted_at);

    await nav('Einstellungen');
    await page.getByRole('tab', { name: 'Papierkorb' }).click();
    const entry = page.locator('[data-trash="Dirk Dorn"]');
    await entry.getByRole('button', { name: 'Wiederherstellen' }).click();
    await entry.waitFor({ state: 'detached' });
    await nav('Kontakte');
    await card('Dirk Dorn').waitFor();
    assert.equal((await contactsRows()).find((r) => r.first_name === 'Dirk').deleted_at, null);
  });

  test('entity navigation between a contact card, its company, the contact and its invoice', async () => {
    const [bert] = await rest(`/rest/v1/contacts?select=id,company_id&workspace_id=eq.${ws}&first_name=eq.Bert`);
    const inv = await inst.rest('/rest/v1/documents_fin?select=id', { method: 'POST', token,
      body: { workspace_id: ws, doc_type: 'invoice', contact_id: bert.id, company_id: bert.company_id, issue_date: '2025-03-07' } });
    assert.equal(inv.status, 201, inv.text);
    await nav('Kontakte');
    await card('Bert Zander').getByTitle('Firma öffnen').click();
    await page.getByRole('heading', { name: 'Kontor Süd GmbH' }).waitFor();
    await page.getByRole('heading', { name: 'Kontakte (2)' }).waitFor();
    await page.locator('.list-row', { hasText: 'Bert Zander' }).click();
    const d = dialog();
    await d.getByRole('heading', { name: 'Kontakt bearbeiten' }).waitFor();
    assert.equal(await d.getByLabel('Vorname').inputValue(), 'Bert');
    assert.equal(await d.getByLabel('Firma', { exact: true }).inputValue(), 'Kontor Süd GmbH');
    await d.getByRole('heading', { name: 'Rechnungen (1)' }).scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, 'contacts-relations.png') });
    await d.locator('.list-row', { hasText: '(Entwurf) · 07.03.2025' }).click();
    await page.locator('nav .nav-item[aria-current="page"]', { hasText: 'Rechnungen' }).waitFor();
    // The company page lists the invoice too.
    await nav('Firmen');
    await page.getByRole('heading', { name: 'Rechnungen (1)' }).waitFor();
  });

  test('company pages: detail remembered over a reload, edit, and deletion that detaches the contacts', async () => {
    await nav('Firmen');
    await page.getByRole('heading', { name: 'Kontor Süd GmbH' }).waitFor();   // still open from the card
    await page.getByRole('button', { name: 'Alle Firmen' }).click();
    await page.locator('.list-row', { hasText: 'Kontor Süd GmbH' }).click();
    await page.getByRole('heading', { name: 'Kontor Süd GmbH' }).waitFor();
    await page.getByRole('heading', { name: 'Kontakte (2)' }).waitFor();
    await page.reload();
    await page.getByRole('heading', { name: 'Kontor Süd GmbH' }).waitFor();

    await page.getByRole('button', { name: 'Bearbeiten' }).click();
    await page.getByRole('heading', { name: 'Firma bearbeiten' }).waitFor();
    await page.getByLabel('Website').fill('kontor-sued.de');
    await page.getByLabel('USt-IdNr.').fill('DE123456789');
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.getByText('Firma gespeichert.').waitFor();
    const site = page.getByRole('link', { name: 'kontor-sued.de' });
    await site.waitFor();
    assert.equal(await site.getAttribute('href'), 'https://kontor-sued.de');
    await page.screenshot({ path: path.join(shots, 'companies-detail.png') });

    await page.getByRole('button', { name: 'Löschen' }).click();
    const confirm = page.getByRole('dialog');
    await confirm.getByRole('heading', { name: 'Firma „Kontor Süd GmbH" löschen?' }).waitFor();
    assert.equal((await confirm.locator('div').first().textContent()).trim(),
      'Die Firma wird von 2 Kontakt(e) gelöst (die bleiben erhalten). Aufträge und Rechnungen behalten ihre eingefrorenen Firmendaten. Wiederherstellbar.');
    await page.screenshot({ path: path.join(shots, 'companies-delete.png') });
    await confirm.getByRole('button', { name: 'Löschen' }).click();
    await page.getByText('Firma gelöscht.').waitFor();
    await page.getByRole('heading', { name: 'Firmen' }).waitFor();
    assert.equal(await page.locator('.list-row', { hasText: 'Kontor Süd GmbH' }).count(), 0);

    const rows = await contactsRows();
    for (const first of ['Anna', 'Bert']) {
      const r = rows.find((x) => x.first_name === first);
      assert.equal(r.company_id, null);
      assert.equal(r.deleted_at, null);
    }
    await nav('Kontakte');
    await card('Anna Arndt').waitFor();
    assert.equal(await card('Anna Arndt').getByTitle('Firma öffnen').count(), 0);
  });

  test('"Neuer Kontakt" from the palette opens the empty dialog; a new company form', async () => {
    await nav('Übersicht');
    await page.keyboard.press('Control+k');
    const input = page.locator('.palette input');
    await input.fill('Neuer Kontakt');
    await page.locator('.palette li', { hasText: 'Neuer Kontakt' }).first().waitFor();
    await input.press('Enter');
    await dialog().getByRole('heading', { name: 'Neuer Kontakt' }).waitFor();
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
    // Also while "Kontakte" is already open.
    await nav('Kontakte');
    await page.keyboard.press('Control+k');
    await input.fill('Neuer Kontakt');
    await page.locator('.palette li', { hasText: 'Neuer Kontakt' }).first().waitFor();
    await input.press('Enter');
    await dialog().getByRole('heading', { name: 'Neuer Kontakt' }).waitFor();
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
    assert.equal((await contactsRows()).length, 7, 'the Enter that ran the command saved nothing');

    await nav('Firmen');
    await page.getByRole('button', { name: 'Neue Firma', exact: true }).click();
    await page.getByRole('heading', { name: 'Neue Firma' }).waitFor();
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.getByText('Bitte einen Firmennamen angeben.').waitFor();
    await page.getByLabel('Firmenname').fill('bio_markt');
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.getByText('Es gibt in diesem Bereich schon eine Firma mit diesem Namen.').waitFor();
    await page.getByLabel('Firmenname').fill('Neue Werkstatt');
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.getByRole('heading', { name: 'Neue Werkstatt' }).waitFor();
    await page.getByRole('button', { name: 'Alle Firmen' }).click();
    await page.screenshot({ path: path.join(shots, 'companies-list.png') });
    const row = page.locator('.list-row', { hasText: 'Neue Werkstatt' });
    assert.match(await row.textContent(), /keine Kontakte/);
  });
});
