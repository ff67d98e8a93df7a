// Browser tests of the documents view, the trash and the workspace settings tabs against a live
// kontorra-server. Run: node --test tests/e2e/documents.test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import zlib from 'node:zlib';
import { buildPage, Instance, openProfile, randomPassword, serveDist, sleep, freePort } from './env.mjs';

const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'screenshots');
let inst, site, profile, pageUrl, token, ws;

before(async () => {
  const dist = buildPage('dist-e2e-docs');
  const pagePort = await freePort();
  pageUrl = `http://127.0.0.1:${pagePort}`;
  inst = await new Instance().start(pageUrl);
  site = await serveDist(dist, { url: inst.url, anon_key: inst.anonKey }, pagePort);
  token = await inst.signIn(inst.owner.email, inst.owner.password);
  const created = await inst.rest('/rest/v1/rpc/create_workspace', { method: 'POST', token, body: { p_name: 'Ablage Süd', p_slug: 'ablage-sud-e2e1', p_kind: 'blank' } });
  assert.equal(created.status, 200, created.text);
  ws = Array.isArray(created.json) ? created.json[0] : created.json;
  profile = await openProfile({ acceptDownloads: true });
  await signIn(profile.page, inst.owner.email, inst.owner.password);
});

after(async () => {
  await profile?.close();
  await site?.close();
  await inst?.close();
});

async function signIn(page, email, password) {
  await page.goto(pageUrl);
  await page.getByLabel('E-Mail').fill(email);
  await page.getByLabel('Passwort', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Anmelden' }).click();
  await page.locator('nav .nav-item').first().waitFor();
}

const navItem = (page, label) => page.locator('nav .nav-item', { hasText: label });
const row = (page, name) => page.locator(`li.doc-row[data-file="${name}"]`);

async function files() {
  const r = await inst.rest(`/rest/v1/files?select=*&workspace_id=eq.${ws.id}&order=created_at`, { token });
  assert.equal(r.status, 200, r.text);
  return r.json;
}

async function workspaceRow() {
  return (await inst.rest(`/rest/v1/workspaces?select=*&id=eq.${ws.id}`, { token })).json[0];
}

async function until(check, what, ms = 8000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** Drops files on the element the way a browser does: a drop event carrying a DataTransfer. */
async function dropFiles(page, selector, list) {
  const dt = await page.evaluateHandle((items) => {
    const t = new DataTransfer();
    for (const f of items) t.items.add(new File([f.text], f.name, { type: f.type }));
    return t;
  }, list);
  await page.dispatchEvent(selector, 'dragover', { dataTransfer: dt });
  await page.dispatchEvent(selector, 'drop', { dataTransfer: dt });
}

// ---- PNG: a tiny encoder for fixtures and a decoder for the cropper's output ----------------

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(body) >>> 0);
  return Buffer.concat([len, body, crc]);
}

/** RGBA PNG of w × h whose left half is red and right half blue. */
function makePng(w, h) {
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const o = y * (w * 4 + 1) + 1 + x * 4;
      raw.set(x < w / 2 ? [220, 30, 30, 255] : [30, 60, 220, 255], o);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

/** Decodes an 8-bit RGBA, non-interlaced PNG into { width, height, alpha(x, y), pixel(x, y) }. */
function decodePng(buf) {
  assert.deepEqual([...buf.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10], 'PNG signature');
  let pos = 8;
  let width, height, depth, colour, interlace;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('ascii', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0); height = data.readUInt32BE(4); depth = data[8]; colour = data[9]; interlace = data[12];
    } else if (type === 'IDAT') idat.push(data);
    pos += 12 + len;
  }
  assert.equal(depth, 8);
  assert.equal(colour, 6, 'RGBA');
  assert.equal(interlace, 0);
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const bpp = 4;
  const stride = width * bpp;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? out[y * stride + i - bpp] : 0;
      const b = y > 0 ? out[(y - 1) * stride + i] : 0;
      const c = i >= bpp && y > 0 ? out[(y - 1) * stride + i - bpp] : 0;
      let v = line[i];
      if (f === 1) v += a;
      else if (f === 2) v += b;
      else if (f === 3) v += (a + b) >> 1;
      else if (f === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + i] = v & 255;
    }
  }
  const at = (x, y) => (y * width + x) * 4;
  return { width, height, alpha: (x, y) => out[at(x, y) + 3], pixel: (x, y) => [...out.subarray(at(x, y), at(x, y) + 4)] };
}

// ---- documents --------------------------------------------------------------------------------

describe('documents', () => {
  test('upload through the chooser and by drag and drop; names with umlauts get sanitised keys', async () => {
    const page = profile.page;
    await navItem(page, 'Dokumente').click();
    await page.getByRole('heading', { name: 'Dokumente' }).waitFor();
    await page.getByText('Noch keine Dokumente abgelegt.').waitFor();
    await page.getByText('0 Dateien · Nur über zeitlich begrenzte Links abrufbar, nie öffentlich.').waitFor();

    await page.getByTestId('file-input').setInputFiles([
      { name: 'Rechnung März (final).pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 Rechnung März') },
      { name: 'notiz.txt', mimeType: 'text/plain', buffer: Buffer.from('Hallo Ablage, gruess dich!') },
    ]);
    await row(page, 'notiz.txt').waitFor();
    await row(page, 'Rechnung März (final).pdf').waitFor();

    await dropFiles(page, '.dropzone', [
      { name: 'Vertrag Müller.docx', type: 'application/msword', text: 'Vertrag' },
      { name: 'Umsätze 2026.csv', type: 'text/csv', text: 'a;b\n1;2\n' },
    ]);
    await row(page, 'Umsätze 2026.csv').waitFor();
    await page.getByText('4 Dateien · Nur über').waitFor();
    await row(page, 'notiz.txt').getByText(`${Buffer.byteLength('Hallo Ablage, gruess dich!')} B ·`).waitFor();

    const rows = await files();
    assert.equal(rows.length, 4);
    const byName = Object.fromEntries(rows.map((r) => [r.name, r]));
    assert.match(byName['Rechnung März (final).pdf'].storage_key, new RegExp(`^${ws.id}/[0-9a-f]{8}-Rechnung_Marz__final_\\.pdf$`));
    assert.match(byName['Umsätze 2026.csv'].storage_key, new RegExp(`^${ws.id}/[0-9a-f]{8}-Umsatze_2026\\.csv$`));
    assert.equal(byName['notiz.txt'].mime_type, 'text/plain');
    assert.equal(byName['notiz.txt'].size_bytes, Buffer.byteLength('Hallo Ablage, gruess dich!'));
    assert.equal(byName['notiz.txt'].folder_id, null);
    await page.screenshot({ path: path.join(shots, 'documents.png') });
  });

  test('open and download go through signed links', async () => {
    const page = profile.page;
    const [tab] = await Promise.all([
      page.context().waitForEvent('page'),
      row(page, 'notiz.txt').locator('.doc-open').click(),
    ]);
    await tab.waitForLoadState();
    assert.match(tab.url(), /\/storage\/v1\/object\/sign\/documents\/.+\?token=/);
    assert.equal((await tab.locator('body').innerText()).trim(), 'Hallo Ablage, gruess dich!');
    await tab.close();

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      row(page, 'Rechnung März (final).pdf').getByRole('button', { name: 'Herunterladen' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'Rechnung März (final).pdf');
    const saved = await download.path();
    const { readFileSync } = await import('node:fs');
    assert.equal(readFileSync(saved, 'utf8'), '%PDF-1.4 Rechnung März');

    // Without a link nobody reads the object.
    const key = (await files()).find((f) => f.name === 'notiz.txt').storage_key;
    for (const p of [`object/documents/${key}`, `object/public/documents/${key}`]) {
      const plain = await fetch(`${inst.url}/storage/v1/${p}`);
      assert.ok(plain.status >= 400, `unsigned read of ${p} answered ${plain.status}`);
    }
  });

  test('search filters by name, case-insensitively', async () => {
    const page = profile.page;
    const search = page.getByPlaceholder('Datei suchen…');
    await search.fill('MÄRZ');
    await row(page, 'Rechnung März (final).pdf').waitFor();
    assert.equal(await page.locator('li.doc-row').count(), 1);
    await search.fill('xyz');
    await page.getByText('Keine Datei passt zu „xyz".').waitFor();
    await search.fill('');
    await until(async () => (await page.locator('li.doc-row').count()) === 4, 'all rows back');
  });

  test('folders: create, move files in, rename, delete with the plural text; files land under "Ohne Ordner"', async () => {
    const page = profile.page;
    await page.getByRole('button', { name: 'Ordner', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Ordner anlegen' });
    await dialog.getByRole('button', { name: 'Speichern' }).click();
    await dialog.getByText('Bitte einen Namen angeben.').waitFor();
    await dialog.getByLabel('Name').fill('  Verträge ');
    await dialog.getByRole('button', { name: 'Speichern' }).click();
    await page.getByRole('radio', { name: 'Verträge (0)' }).waitFor();

    for (const name of ['Vertrag Müller.docx', 'notiz.txt', 'Umsätze 2026.csv']) {
      await row(page, name).getByLabel('Ordner').selectOption({ label: 'Verträge' });
    }
    await page.getByRole('radio', { name: 'Verträge (3)' }).waitFor();
    await page.getByRole('radio', { name: 'Ohne Ordner (1)' }).waitFor();
    await page.getByRole('radio', { name: 'Verträge (3)' }).click();
    await until(async () => (await page.locator('li.doc-row').count()) === 3, 'three files in the folder');

    await page.getByRole('button', { name: 'Umbenennen' }).click();
    const rename = page.getByRole('dialog', { name: 'Ordner umbenennen' });
    assert.equal(await rename.getByLabel('Name').inputValue(), 'Verträge');
    await rename.getByLabel('Name').fill('Verträge 2026');
    await rename.getByRole('button', { name: 'Speichern' }).click();
    await page.getByRole('radio', { name: 'Verträge 2026 (3)' }).waitFor();
    await page.screenshot({ path: path.join(shots, 'documents-folder.png') });

    await page.getByRole('button', { name: 'Ordner entfernen' }).click();
    const confirm = page.getByRole('dialog', { name: 'Ordner „Verträge 2026" entfernen?' });
    await confirm.getByText('3 Dateien bleiben erhalten und landen unter „Ohne Ordner". Nur die Schublade wird entfernt.').waitFor();
    await confirm.getByRole('button', { name: 'Entfernen' }).click();
    await page.getByRole('radio', { name: 'Ohne Ordner (4)' }).waitFor();
    await page.getByRole('radio', { name: 'Alle (4)', checked: true }).waitFor();
    // The chip goes with the next render of the list; wait for it rather than read at once.
    await page.waitForFunction(() => ![...document.querySelectorAll('[role="radio"]')].some((e) => e.textContent.includes('Verträge')));
    assert.equal(await page.getByRole('radio', { name: /Verträge/ }).count(), 0);
    assert.ok((await files()).every((f) => f.folder_id === null));
    const folders = (await inst.rest(`/rest/v1/folders?select=name,deleted_at&workspace_id=eq.${ws.id}`, { token })).json;
    assert.equal(folders.length, 1);
    assert.ok(folders[0].deleted_at, 'the folder is soft-deleted');

    // The empty folder's text.
    await page.getByRole('button', { name: 'Ordner', exact: true }).click();
    await page.getByRole('dialog', { name: 'Ordner anlegen' }).getByLabel('Name').fill('Leer');
    await page.getByRole('dialog', { name: 'Ordner anlegen' }).getByRole('button', { name: 'Speichern' }).click();
    await page.getByRole('radio', { name: 'Leer (0)' }).click();
    await page.getByRole('button', { name: 'Ordner entfernen' }).click();
    await page.getByRole('dialog', { name: 'Ordner „Leer" entfernen?' }).getByText('Der Ordner ist leer.').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Entfernen' }).click();
    await until(async () => (await page.getByRole('radio', { name: /Leer/ }).count()) === 0, 'empty folder gone');
  });

  test('a deleted file goes to the trash, is restored there and opens again', async () => {
    const page = profile.page;
    await row(page, 'notiz.txt').getByRole('button', { name: 'Löschen' }).click();
    const confirm = page.getByRole('dialog', { name: '„notiz.txt" löschen?' });
    await confirm.getByText('Die Datei wandert in den Papierkorb und wird aus der Übersicht entfernt.').waitFor();
    await confirm.getByRole('button', { name: 'Löschen' }).click();
    await until(async () => (await row(page, 'notiz.txt').count()) === 0, 'row gone');
    await page.getByText('3 Dateien · Nur über').waitFor();
    const gone = (await files()).find((f) => f.name === 'notiz.txt');
    assert.ok(gone.deleted_at, 'soft-deleted');

    await openTab(page, 'Papierkorb');
    const entry = page.locator('li.doc-row[data-trash="notiz.txt"]');
    await entry.waitFor();
    await entry.getByText(/^Datei · .*gelöscht am \d{1,2}\.\d{1,2}\.\d{4}$/).waitFor();
    await page.screenshot({ path: path.join(shots, 'trash.png') });
    await entry.getByRole('button', { name: 'Wiederherstellen' }).click();
    await page.getByText('„notiz.txt" wiederhergestellt.').waitFor();
    await until(async () => (await entry.count()) === 0, 'entry gone from the trash');

    // A deleted folder comes back empty: its former files stay under "Ohne Ordner".
    const folder = page.locator('li.doc-row[data-trash="Verträge 2026"]');
    await folder.getByText(/^Ordner · gelöscht am /).waitFor();
    await folder.getByRole('button', { name: 'Wiederherstellen' }).click();
    await page.getByText('„Verträge 2026" wiederhergestellt.').waitFor();

    await navItem(page, 'Dokumente').click();
    await page.getByRole('radio', { name: 'Verträge 2026 (0)' }).waitFor();
    await page.getByRole('radio', { name: 'Ohne Ordner (4)' }).waitFor();
    const [tab] = await Promise.all([page.context().waitForEvent('page'), row(page, 'notiz.txt').locator('.doc-open').click()]);
    await tab.waitForLoadState();
    assert.equal((await tab.locator('body').innerText()).trim(), 'Hallo Ablage, gruess dich!');
    await tab.close();
  });

  test('a retention-locked file shows the badge, no delete button, and the server refuses its deletion', async () => {
    const page = profile.page;
    const file = (await files()).find((f) => f.name === 'Rechnung März (final).pdf');
    const until2035 = '2035-12-31';
    const set = await inst.rest(`/rest/v1/files?id=eq.${file.id}`, { method: 'PATCH', token, body: { retain_until: until2035 } });
    assert.ok(set.status < 300, set.text);
    const locked = row(page, 'Rechnung März (final).pdf');
    await locked.getByText('aufbewahrungspflichtig').waitFor();
    assert.equal(await locked.getByText('aufbewahrungspflichtig').getAttribute('title'), 'Aufbewahrungspflichtig bis 31.12.2035 (§147 AO). Löschen ist gesperrt.');
    assert.equal(await locked.getByRole('button', { name: 'Löschen' }).count(), 0);
    assert.equal(await row(page, 'notiz.txt').getByRole('button', { name: 'Löschen' }).count(), 1);
    await page.screenshot({ path: path.join(shots, 'documents-locked.png') });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.screenshot({ path: path.join(shots, 'documents-dark.png') });
    await page.emulateMedia({ colorScheme: 'light' });

    const del = await inst.rest(`/rest/v1/files?id=eq.${file.id}`, { method: 'DELETE', token });
    assert.ok(del.status >= 400 && del.status < 500, `REST delete answered ${del.status} ${del.text}`);
    const soft = await inst.rest(`/rest/v1/files?id=eq.${file.id}`, { method: 'PATCH', token, body: { deleted_at: new Date().toISOString() } });
    assert.ok(soft.status >= 400 && soft.status < 500, `soft delete answered ${soft.status} ${soft.text}`);
    const still = (await files()).find((f) => f.id === file.id);
    assert.equal(still.deleted_at, null);
  });
});

describe('documents as a guest', () => {
  test('an upload the server refuses shows the error line and stores nothing', async () => {
    const email = `gast-${Date.now()}@kontorra.test`;
    const password = randomPassword();
    await inst.addMember(ws.id, email, 'guest', password);
    const before = (await files()).length;
    const other = await openProfile();
    try {
      await signIn(other.page, email, password);
      await navItem(other.page, 'Dokumente').click();
      await row(other.page, 'notiz.txt').waitFor();
      await other.page.getByTestId('file-input').setInputFiles({ name: 'gast.txt', mimeType: 'text/plain', buffer: Buffer.from('nein') });
      await other.page.getByRole('alert').filter({ hasText: /^Hochladen fehlgeschlagen: .+/ }).waitFor();
      await other.page.getByText('Dateien hierher ziehen oder klicken').waitFor();
      await other.page.screenshot({ path: path.join(shots, 'documents-error.png') });
    } finally {
      await other.close();
    }
    assert.equal((await files()).length, before);
  });
});

// ---- settings ---------------------------------------------------------------------------------

async function openTab(page, label) {
  await navItem(page, 'Einstellungen').click();
  await page.getByRole('tab', { name: label, exact: true }).click();
}

describe('settings', () => {
  test('"Firma & Recht": working copy, missing-data warning by legal form, save bar', async () => {
    const page = profile.page;
    await openTab(page, 'Firma & Recht');
    const warning = page.getByRole('note');
    await warning.getByText('Firmenname · Straße · Ort · Steuernummer oder USt-IdNr.').waitFor();
    const bar = page.getByRole('region').filter({ hasText: 'Ungespeicherte Änderungen' });
    assert.equal(await bar.count(), 0);
    await page.screenshot({ path: path.join(shots, 'settings-firma-warning.png') });

    await page.getByLabel(/^Firmenname/).fill('Ablage Süd GmbH');
    await bar.waitFor();
    await warning.getByText('Straße · Ort · Steuernummer oder USt-IdNr.', { exact: true }).waitFor();
    await bar.getByRole('button', { name: 'Verwerfen' }).click();
    assert.equal(await page.getByLabel(/^Firmenname/).inputValue(), '');
    await until(async () => (await bar.count()) === 0, 'save bar gone after discarding');

    await page.getByRole('combobox', { name: /^Rechtsform/ }).selectOption({ label: 'GmbH' });
    await warning.getByText('Firmenname · Straße · Ort · Steuernummer oder USt-IdNr. · Handelsregisternummer · Geschäftsführer').waitFor();
    await page.getByRole('heading', { name: 'Handelsregister' }).waitFor();
    await page.getByRole('combobox', { name: /^Rechtsform/ }).selectOption({ label: 'Einzelunternehmen' });
    await warning.getByText('Firmenname · Straße · Ort · Steuernummer oder USt-IdNr.', { exact: true }).waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Handelsregister' }).count(), 0);

    await page.getByRole('combobox', { name: /^Rechtsform/ }).selectOption({ label: 'GmbH' });
    await page.getByLabel(/^Firmenname/).fill('Ablage Süd GmbH');
    await page.getByLabel('Straße und Hausnummer').fill('Hauptstraße 5');
    await page.getByLabel(/^PLZ/).fill('79098');
    await page.getByLabel(/^Ort/).fill('Freiburg');
    await page.getByLabel('USt-IdNr.').fill('DE123456789');
    await page.getByLabel('Registernummer').fill('HRB 1234');
    await page.getByLabel('Vertretungsberechtigte (Geschäftsführer / Vorstand)').fill('Erika Muster');
    assert.equal(await warning.count(), 0);
    await page.getByLabel('Zahlungsziel (Tage)').fill('30');
    await page.screenshot({ path: path.join(shots, 'settings-firma.png'), fullPage: true });
    await bar.getByRole('button', { name: 'Speichern' }).click();
    await page.getByRole('status').filter({ hasText: 'Gespeichert' }).waitFor();
    await until(async () => (await bar.count()) === 0, 'save bar gone after saving');

    const row = await workspaceRow();
    assert.equal(row.legal_form, 'gmbh');
    assert.equal(row.default_payment_days, 30);
    assert.equal(row.company.name, 'Ablage Süd GmbH');
    assert.equal(row.company.vat_id, 'DE123456789');
    assert.equal(row.company.representatives, 'Erika Muster');
  });

  test('the cropper turns a logo into a 512 × 512 round PNG; an unreadable image is refused', async () => {
    const page = profile.page;
    await openTab(page, 'Firma & Recht');
    await page.getByLabel('Logo hochladen').setInputFiles({ name: 'kaputt.png', mimeType: 'image/png', buffer: Buffer.from('kein Bild') });
    await page.getByText('Dieses Bild lässt sich nicht lesen. Bitte ein anderes wählen.').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Abbrechen' }).click();

    await page.getByLabel('Logo hochladen').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: makePng(600, 300) });
    const crop = page.getByTestId('cropper');
    await crop.locator('img').waitFor();
    await page.getByText('Zum Verschieben ziehen, mit dem Regler zoomen. Was im Kreis liegt, wird gespeichert.').waitFor();
    // Pan as far right as possible: the red left half fills the circle.
    const box = await crop.boundingBox();
    await page.mouse.move(box.x + 100, box.y + 144);
    await page.mouse.down();
    await page.mouse.move(box.x + 280, box.y + 144, { steps: 4 });
    await page.mouse.up();
    await page.screenshot({ path: path.join(shots, 'cropper.png') });
    await page.getByRole('dialog').getByRole('button', { name: 'Übernehmen' }).click();
    await page.getByRole('img', { name: 'Logo' }).waitFor();
    await page.getByRole('region').filter({ hasText: 'Ungespeicherte Änderungen' }).getByRole('button', { name: 'Speichern' }).click();
    const logo = await until(async () => (await workspaceRow()).company.logo, 'logo saved');

    const m = /^data:image\/png;base64,(.+)$/.exec(logo);
    assert.ok(m, 'a PNG data URL');
    const png = decodePng(Buffer.from(m[1], 'base64'));
    assert.equal(png.width, 512);
    assert.equal(png.height, 512);
    for (const [x, y] of [[0, 0], [511, 0], [0, 511], [511, 511], [40, 40], [470, 470]]) assert.equal(png.alpha(x, y), 0, `outside the circle at ${x},${y}`);
    for (const [x, y] of [[256, 256], [256, 4], [4, 256], [507, 256], [256, 507], [100, 100]]) assert.equal(png.alpha(x, y), 255, `inside the circle at ${x},${y}`);
    const [r, , b] = png.pixel(256, 256);
    assert.ok(r > 200 && b < 60, 'panned right, the centre shows the red half');
  });

  test('"Bereich": description and hourly rate are workspace settings; colour text that is no colour saves as none', async () => {
    const page = profile.page;
    await openTab(page, 'Bereich');
    await page.getByRole('region', { name: 'Was macht dieser Bereich?' }).locator('.scope', { hasText: 'Bereich' }).waitFor();
    await page.getByRole('textbox', { name: 'Was macht dieser Bereich?' }).fill('Ablage und Buchhaltung für Handwerker');
    await page.getByLabel('Standard-Stundensatz (netto, optional)').click();
    await until(async () => (await workspaceRow()).settings.profil === 'Ablage und Buchhaltung für Handwerker', 'profil saved on blur');

    await page.getByLabel('Standard-Stundensatz (netto, optional)').fill('95');
    await until(async () => (await workspaceRow()).settings.stundensatz_cents === '9500', 'rate 9500');
    await page.getByLabel('Standard-Stundensatz (netto, optional)').fill('');
    await until(async () => (await workspaceRow()).settings.stundensatz_cents === '', 'rate emptied');

    const text = page.locator('input[placeholder="#6d28d9"]');
    await text.fill('lila');
    assert.equal(await page.getByLabel('Farbwähler').inputValue(), '#6d28d9');
    await page.getByText('Keine gültige Farbe').waitFor();
    await page.getByText('Keine gültige Farbe').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, 'settings-bereich.png'), fullPage: true });
    await page.getByRole('region').filter({ hasText: 'Ungespeicherte Änderungen' }).getByRole('button', { name: 'Speichern' }).click();
    await page.getByRole('status').filter({ hasText: 'Gespeichert' }).waitFor();
    assert.equal((await workspaceRow()).accent_color, null);
    assert.equal(await text.inputValue(), '');
    assert.equal(await page.getByLabel('Farbwähler').inputValue(), '#6d28d9');
  });

  test('a module switch hides the view for every member of the workspace', async () => {
    const page = profile.page;
    const email = `kollegin-${Date.now()}@kontorra.test`;
    const password = randomPassword();
    await inst.addMember(ws.id, email, 'member', password);
    const other = await openProfile();
    try {
      await signIn(other.page, email, password);
      await navItem(other.page, 'Dokumente').waitFor();

      await openTab(page, 'Bereich');
      const sw = page.getByRole('switch', { name: 'Dokumente' });
      assert.equal(await sw.getAttribute('aria-checked'), 'true');
      await sw.click();
      await until(async () => (await sw.getAttribute('aria-checked')) === 'false', 'switch off');
      await until(async () => (await navItem(page, 'Dokumente').count()) === 0, 'owner nav without Dokumente');
      await until(async () => (await workspaceRow()).modules.files === false, 'modules.files stored as false');

      await other.page.reload();
      await navItem(other.page, 'Übersicht').waitFor();
      assert.equal(await navItem(other.page, 'Dokumente').count(), 0);

      await sw.click();
      await navItem(page, 'Dokumente').waitFor();
      await other.page.reload();
      await navItem(other.page, 'Dokumente').waitFor();
    } finally {
      await other.close();
    }
  });

  test('"Daten & Aufbewahrung": database usage and a retention rule with its preview', async () => {
    const page = profile.page;
    await openTab(page, 'Daten & Aufbewahrung');
    const db = page.getByRole('region', { name: 'Datenbank' });
    await db.getByText('von 500 MB (Gratis-Tarif)').waitFor();
    await db.locator('.scope', { hasText: 'Instanz' }).waitFor();
    await db.getByText(/% belegt/).waitFor();

    const line = page.locator('li[data-kategorie="benachrichtigungen"]');
    await line.getByText('aus', { exact: true }).waitFor();
    await line.getByRole('button', { name: 'Frist einstellen' }).click();
    assert.equal(await line.getByLabel('älter als (Tage)').inputValue(), '90');
    assert.equal(await line.getByLabel('nur gelesene').isChecked(), true);
    await line.getByLabel('älter als (Tage)').fill('0');
    await line.getByRole('button', { name: 'Was würde gelöscht?' }).click();
    await line.getByText(/^Aktuell (nichts|\d+)\.$/).waitFor();
    await line.getByLabel('nur gelesene').uncheck();
    assert.equal(await line.getByText(/^Aktuell/).count(), 0, 'a changed input clears the preview');
    await line.getByRole('button', { name: 'Aktivieren' }).click();
    await line.getByText('Benachrichtigungen — älter als 1 Tage, auch ungelesene').waitFor();
    await page.screenshot({ path: path.join(shots, 'settings-daten.png'), fullPage: true });

    const rules = (await inst.rest(`/rest/v1/aufbewahrung_regeln?select=*&workspace_id=eq.${ws.id}`, { token })).json;
    assert.equal(rules.length, 1);
    assert.deepEqual([rules[0].kategorie, rules[0].tage, rules[0].nur_gelesene, rules[0].aktiv], ['benachrichtigungen', 1, false, true]);

    await line.getByRole('button', { name: 'Auto-Löschen für diese Kategorie wieder ausschalten' }).click();
    await line.getByRole('button', { name: 'Frist einstellen' }).waitFor();
  });
});
