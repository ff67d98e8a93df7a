// Browser tests of printing: the preview with the design panel, printing through the hidden frame
// (header and footer on every page), the layout settings with the sample sheet, the PDF and XML
// downloads of a finalised invoice, the glossary view and the term tooltip. Also writes the pictures
// that compare the server's PDF with the HTML sheet (screenshots/print-*.png).
// Run: node --test tests/e2e/print.test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { buildPage, freePort, Instance, openProfile, serveDist, sleep } from './env.mjs';

const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'screenshots');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kt-print-e2e-'));
let inst, site, profile, page, token, ws, pageUrl, dist, contactId;
let onePage, twoPage, draftId, confirmation;

/** A small PNG (a two-tone square) as data URL, so the logo path is exercised. */
function pngLogo(size = 48) {
  const crcTable = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
  const crc = (b) => { let c = 0xffffffff; for (const x of b) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4); c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0); ihdr.writeUInt32BE(size, 4); ihdr[8] = 8; ihdr[9] = 2;
  const rows = [];
  for (let y = 0; y < size; y++) {
    const r = [0];
    for (let x = 0; x < size; x++) r.push(...(x + y < size ? [14, 116, 144] : [245, 158, 11]));
    rows.push(Buffer.from(r));
  }
  const png = Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
  return `data:image/png;base64,${png.toString('base64')}`;
}

const company = {
  name: 'Nordlicht Werkstatt GmbH', street: 'Am Kai 1', zip: '20457', city: 'Hamburg', country: 'DE',
  email: 'buero@nordlicht.test', phone: '040 123456', tax_number: '22/815/08154', vat_id: 'DE123456789',
  register_court: 'Amtsgericht Hamburg', register_number: 'HRB 4711', representatives: 'Jana Nord',
  bank: 'Hafenbank', iban: 'DE02100100109307118603', bic: 'PBNKDEFFXXX', logo: pngLogo(),
};

async function rest(p, opts = {}) {
  const r = await inst.rest(p, { token, ...opts });
  assert.ok(r.status < 300, `${p}: ${r.status} ${r.text}`);
  return r.json;
}
const first = (x) => (Array.isArray(x) ? x[0] : x);

async function makeDocument({ kind = 'invoice', items, finalize = true, extra = {} }) {
  const doc = first(await rest('/rest/v1/documents_fin', { method: 'POST', body: { workspace_id: ws, doc_type: kind, contact_id: contactId, recipient: {
    company: 'Hafenbau AG', name: 'Hanna Hafen', email: 'hanna@hafenbau.test', address: { street: 'Deichstraße 9', zip: '20459', city: 'Hamburg', country: 'DE' },
  }, intro: 'vielen Dank für Ihren Auftrag. Wir berechnen:', payment_terms: 'Zahlbar innerhalb von 14 Tagen ohne Abzug.', ...extra } }));
  await rest('/rest/v1/document_items', { method: 'POST', body: items.map((it, i) => ({ document_id: doc.id, position: i, quantity: 1, unit: 'Stück', tax_category: 'standard', ...it })) });
  await rest('/rest/v1/rpc/recalc_document', { method: 'POST', body: { p_document_id: doc.id } });
  if (!finalize) return doc;
  return first(await rest('/rest/v1/rpc/finalize_document', { method: 'POST', body: { p_document_id: doc.id } }));
}

/** The server's PDF of a document. */
async function serverPdf(id) {
  const r = await fetch(`${inst.url}/functions/v1/render-invoice-pdf`, {
    method: 'POST', headers: { apikey: inst.anonKey, authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ document_id: id }),
  });
  assert.equal(r.status, 200, await r.clone().text());
  return Buffer.from(await r.arrayBuffer());
}

/** pdftoppm at 60 dpi into screenshots/<prefix>-<n>.png; returns the page count. */
function rasterise(pdfFile, prefix) {
  for (const f of fs.readdirSync(shots)) if (f.startsWith(`${prefix}-`) && f.endsWith('.png')) fs.rmSync(path.join(shots, f));
  execFileSync('pdftoppm', ['-png', '-r', '60', pdfFile, path.join(shots, prefix)]);
  return fs.readdirSync(shots).filter((f) => f.startsWith(`${prefix}-`) && f.endsWith('.png')).length;
}
const pdfPages = (file) => Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [file], { encoding: 'utf8' }))[1]);
const pdfText = (file, pageNo) => execFileSync('pdftotext', ['-layout', '-f', String(pageNo), '-l', String(pageNo), file, '-'], { encoding: 'utf8' });

async function until(fn, what, ms = 10_000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(100);
  }
}

before(async () => {
  dist = buildPage('dist-e2e-print');
  const pagePort = await freePort();
  pageUrl = `http://127.0.0.1:${pagePort}`;
  inst = await new Instance().start(pageUrl);
  site = await serveDist(dist, { url: inst.url, anon_key: inst.anonKey }, pagePort);
  token = await inst.signIn(inst.owner.email, inst.owner.password);
  ws = first(await rest('/rest/v1/rpc/create_workspace', { method: 'POST', body: { p_name: 'Nordlicht', p_slug: 'nordlicht-print-e2e', p_kind: 'agency' } })).id;
  await rest(`/rest/v1/workspaces?id=eq.${ws}`, { method: 'PATCH', body: { company } });
  const comp = first(await rest('/rest/v1/companies', { method: 'POST', body: { workspace_id: ws, name: 'Hafenbau AG', address: { street: 'Deichstraße 9', zip: '20459', city: 'Hamburg', country: 'DE' } } }));
  contactId = first(await rest('/rest/v1/contacts', { method: 'POST', body: { workspace_id: ws, first_name: 'Hanna', last_name: 'Hafen', email: 'hanna@hafenbau.test', company_id: comp.id,
    address: { street: 'Deichstraße 9', zip: '20459', city: 'Hamburg', country: 'DE' } } })).id;
  onePage = await makeDocument({ items: [
    { description: 'Beratung & Konzept', quantity: 3, unit: 'Std', unit_price_net_cents: 9000 },
    { description: 'Umsetzung\nmit Abnahme vor Ort', quantity: 1, unit: 'Pauschal', unit_price_net_cents: 73000 },
    { description: 'Fachbuch', quantity: 2, unit_price_net_cents: 2990, tax_category: 'reduced' },
  ] });
  twoPage = await makeDocument({ items: Array.from({ length: 42 }, (_, i) => ({ description: `Arbeitsschritt ${i + 1}`, quantity: 1 + (i % 3), unit: 'Std', unit_price_net_cents: 4500 + i * 100 })) });
  draftId = (await makeDocument({ finalize: false, items: [{ description: 'Entwurfsposten', quantity: 2, unit: 'Std', unit_price_net_cents: 5000 }] })).id;
  confirmation = await makeDocument({ kind: 'order_confirmation', items: [{ description: 'Auftrag', unit_price_net_cents: 10000 }] });
  profile = await openProfile({ acceptDownloads: true });
  page = profile.page;
  await page.goto(pageUrl);
  await page.getByLabel('E-Mail').fill(inst.owner.email);
  await page.getByLabel('Passwort', { exact: true }).fill(inst.owner.password);
  await page.getByRole('button', { name: 'Anmelden' }).click();
  await page.locator('nav .nav-item', { hasText: 'Rechnungen' }).waitFor();
});

after(async () => {
  await profile?.close();
  await site?.close();
  await inst?.close();
  if (dist) fs.rmSync(dist, { recursive: true, force: true });
  fs.rmSync(tmp, { recursive: true, force: true });
});

const nav = (label) => page.locator('nav .nav-item', { hasText: label }).first().click();
const sheet = () => page.locator('#proposal-print');
const cssVar = (name) => sheet().evaluate((el, n) => el.style.getPropertyValue(n), name);

/** The document list, also when an editor is open. */
async function toList() {
  // A preview left open by a failed test would cover the page.
  if (await page.locator('.pv-overlay').count()) await page.locator('.pv-overlay').getByRole('button', { name: 'Schließen', exact: true }).click();
  await nav('Rechnungen');
  const back = page.getByRole('button', { name: /^Alle \S+/ });
  await Promise.race([back.waitFor(), page.getByRole('group', { name: 'Status' }).waitFor()]);
  if (await back.isVisible()) await back.click();
  await page.getByRole('group', { name: 'Status' }).waitFor();
}

async function openDocument(number, kindTab = 'Rechnungen') {
  await toList();
  await page.getByRole('tab', { name: kindTab, exact: true }).click();
  await page.getByRole('group', { name: 'Status' }).getByRole('button', { name: 'Alle' }).click();
  await page.locator('.doc-open', { hasText: number }).click();
  await page.getByRole('heading', { name: number }).waitFor();
}

async function openDraft() {
  await toList();
  await page.getByRole('tab', { name: 'Rechnungen', exact: true }).click();
  await page.getByRole('group', { name: 'Status' }).getByRole('button', { name: 'Entwürfe' }).click();
  await page.locator('.doc-open').first().click();
  await page.getByRole('heading', { name: 'Neue Rechnung' }).waitFor();
}

/** Captures what the print routine hands to the dialog instead of opening it. */
async function capturePrint() {
  await page.evaluate(() => {
    window.__printed = null;
    const obs = new MutationObserver((list) => {
      for (const m of list) for (const n of m.addedNodes) {
        if (n.tagName !== 'IFRAME') continue;
        n.contentWindow.print = () => { window.__printed = { html: n.contentDocument.documentElement.outerHTML, style: n.getAttribute('style') }; };
      }
    });
    obs.observe(document.body, { childList: true });
    window.__printObs = obs;
  });
}

/** The printed frame rendered to PDF by the browser (what "Als PDF drucken" gives). */
async function printedPdf(file) {
  await until(() => page.evaluate(() => !!window.__printed), 'print dialog asked for');
  const printed = await page.evaluate(() => { window.__printObs.disconnect(); return window.__printed; });
  const p2 = await profile.context.newPage();
  await p2.setContent(printed.html, { waitUntil: 'load' });
  await p2.pdf({ path: file, preferCSSPageSize: true, printBackground: true });
  await p2.close();
  return printed;
}

describe('preview and printing', () => {
  test('a draft: design panel changes the sheet, saves per document, resets to the workspace default', async () => {
    await openDraft();
    await page.getByRole('button', { name: 'Vorschau' }).click();
    await sheet().waitFor();
    assert.match(await sheet().textContent(), /Vorschau eines Entwurfs — noch nicht finalisiert/);
    assert.equal(await sheet().locator('.p--num').textContent(), 'Entwurf');
    // The draft shows the live contact.
    assert.match(await sheet().locator('.p--to').textContent(), /Hafenbau AG.*Hanna Hafen.*Deichstraße 9.*20459 Hamburg/);
    assert.equal(await cssVar('--p-base'), '10.5pt');

    await page.getByRole('button', { name: 'Design', exact: true }).click();
    const panel = page.getByRole('complementary', { name: 'Design dieses Belegs' });
    await panel.getByText('Wirkt sofort in der Vorschau — und im heruntergeladenen PDF.').waitFor();
    await panel.getByLabel('Grundschrift').fill('14');
    await until(async () => (await cssVar('--p-base')) === '14pt', 'base size applied');
    // Out of range is clamped like the stored designs.
    await panel.getByLabel('Überschriften').fill('40');
    await until(async () => (await cssVar('--p-hmul')) === String(26 / 15), 'heading size clamped to 26');
    assert.equal(await sheet().locator('[data-block="intro"] .p--intro').count(), 1);
    await panel.getByRole('button', { name: 'Einleitungstext ausblenden' }).click();
    await until(async () => (await sheet().locator('[data-block="intro"]').count()) === 0, 'intro hidden');
    await panel.getByRole('button', { name: 'Summen nach oben' }).click();
    const order = await sheet().locator('.p--block').evaluateAll((els) => els.map((e) => e.dataset.block));
    assert.deepEqual(order.slice(0, 3), ['parties', 'totals', 'items']);
    await panel.getByRole('button', { name: 'rechts' }).first().click();
    assert.equal(await sheet().locator('.p--head.is-right').count(), 1);
    await page.setViewportSize({ width: 1400, height: 1000 });
    await page.screenshot({ path: path.join(shots, 'print-preview-design.png') });
    await page.setViewportSize({ width: 1280, height: 800 });

    await panel.getByRole('button', { name: 'Für diesen Beleg speichern' }).click();
    await page.getByText('Design für diesen Beleg gespeichert.').waitFor();
    const stored = first(await rest(`/rest/v1/documents_fin?id=eq.${draftId}&select=design`)).design;
    assert.equal(stored.baseSize, 14);
    assert.equal(stored.headingSize, 26);
    assert.deepEqual(stored.hidden, ['intro']);
    assert.equal(stored.logoPos, 'right');
    assert.equal(stored.marginX, undefined, 'only the changed fields are stored');

    await panel.getByRole('button', { name: 'Auf Bereichs-Standard zurücksetzen' }).click();
    await until(async () => (await cssVar('--p-base')) === '10.5pt', 'back to the workspace default');
    assert.equal(await sheet().locator('[data-block="intro"]').count(), 1);
    await page.getByRole('button', { name: 'Design schließen' }).click();
    await page.getByRole('button', { name: 'Schließen', exact: true }).click();
    await sheet().waitFor({ state: 'detached' });
  });

  test('"Als PDF drucken": the frame repeats header and footer on each page of a two-page invoice', async () => {
    await openDocument(twoPage.number);
    await page.getByRole('button', { name: 'Vorschau' }).click();
    await sheet().waitFor();
    assert.equal(await page.getByRole('button', { name: 'Design', exact: true }).count(), 0, 'no design panel for finalised documents');
    assert.equal(await sheet().locator('.p--draftflag').count(), 0);
    await capturePrint();
    await page.getByRole('button', { name: 'Als PDF drucken' }).click();
    const file = path.join(tmp, 'html-2page.pdf');
    const printed = await printedPdf(file);
    assert.match(printed.style, /position: fixed/);
    assert.match(printed.html, /<thead><tr><td class="p--rh"><header class="p--head/);
    assert.match(printed.html, /<tfoot><tr><td class="p--rf"><footer class="p--foot/);
    assert.doesNotMatch(printed.html, /class="p--draftflag"/);
    const pages = pdfPages(file);
    assert.ok(pages >= 2, `printed on ${pages} pages`);
    let itemPages = 0;
    for (let n = 1; n <= pages; n++) {
      const t = pdfText(file, n);
      assert.match(t, new RegExp(twoPage.number), `header on page ${n}`);
      assert.match(t, /IBAN DE02100100109307118603/, `footer on page ${n}`);
      if (/Arbeitsschritt/.test(t)) {
        itemPages++;
        assert.match(t, /Pos\s+Beschreibung\s+Menge/, `column header on page ${n}`);
      }
    }
    assert.ok(itemPages >= 2, 'the items span pages');
    // After the dialog the page has the keyboard again: Escape closes the preview.
    await page.keyboard.press('Escape');
    await sheet().waitFor({ state: 'detached' });
    // The frame is gone once the dialog closed (afterprint) or at the latest after 60 s.
    await page.evaluate(() => document.querySelector('iframe[title="Druck"]')?.contentWindow.dispatchEvent(new Event('afterprint')));
    await until(async () => (await page.locator('iframe[title="Druck"]').count()) === 0, 'frame removed');
    rasterise(file, 'print-html-2page');
  });
});

describe('server PDF against the HTML sheet', () => {
  for (const [name, which] of [['1page', () => onePage], ['2page', () => twoPage]]) {
    test(`${name}: pdftoppm pictures of the server PDF and a screenshot of the HTML sheet`, async () => {
      const doc = which();
      const file = path.join(tmp, `server-${name}.pdf`);
      fs.writeFileSync(file, await serverPdf(doc.id));
      const pages = rasterise(file, `print-pdf-${name}`);
      assert.equal(pages, name === '1page' ? 1 : 2);
      await openDocument(doc.number);
      await page.getByRole('button', { name: 'Vorschau' }).click();
      await sheet().waitFor();
      await page.setViewportSize({ width: 1280, height: name === '1page' ? 1300 : 2600 });
      await sheet().locator('img.p--logo').evaluate((img) => img.decode());
      await sheet().screenshot({ path: path.join(shots, `print-sheet-${name}.png`) });
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.getByRole('button', { name: 'Schließen', exact: true }).click();
      // One picture with the PDF pages (left) beside the sheet (right), both at the sheet's width.
      const img = (f) => `data:image/png;base64,${fs.readFileSync(path.join(shots, f)).toString('base64')}`;
      const pdfImgs = Array.from({ length: pages }, (_, i) => `<img src="${img(`print-pdf-${name}-${i + 1}.png`)}" style="width:397px;display:block;border:1px solid #999;margin-bottom:8px">`).join('');
      const cmp = await profile.context.newPage();
      await cmp.setViewportSize({ width: 820, height: 600 });
      await cmp.setContent(`<body style="margin:0;background:#ddd;display:flex;gap:12px;padding:8px;align-items:flex-start">
        <div>${pdfImgs}</div><img src="${img(`print-sheet-${name}.png`)}" style="width:397px;border:1px solid #999"></body>`, { waitUntil: 'load' });
      await cmp.screenshot({ path: path.join(shots, `print-compare-${name}.png`), fullPage: true });
      await cmp.close();
    });
  }
});

describe('downloads', () => {
  test('PDF (ZUGFeRD) and XML of a finalised invoice save under the server\'s file names', async () => {
    await openDocument(onePage.number);
    await page.screenshot({ path: path.join(shots, 'print-editor-actions.png') });
    const [pdf] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'PDF (ZUGFeRD)' }).click()]);
    assert.equal(pdf.suggestedFilename(), `${onePage.number}.pdf`);
    const pdfBytes = fs.readFileSync(await pdf.path());
    assert.equal(pdfBytes.subarray(0, 5).toString(), '%PDF-');
    const pdfFile = path.join(tmp, 'download.pdf');
    fs.writeFileSync(pdfFile, pdfBytes);
    assert.match(execFileSync('pdfdetach', ['-list', pdfFile], { encoding: 'utf8' }), /factur-x\.xml/);

    const xmlButton = page.getByRole('button', { name: 'XML', exact: true });
    assert.equal(await xmlButton.getAttribute('title'), 'Reines XML nach EN 16931 — für Behörden (XRechnung) und Buchhaltungssoftware');
    const [xml] = await Promise.all([page.waitForEvent('download'), xmlButton.click()]);
    assert.equal(xml.suggestedFilename(), `${onePage.number}.xml`);
    const text = fs.readFileSync(await xml.path(), 'utf8');
    assert.match(text, /<rsm:CrossIndustryInvoice/);
    assert.match(text, new RegExp(`<ram:ID>${onePage.number}</ram:ID>`));
  });

  test('both buttons are disabled while one download runs', async () => {
    await openDocument(onePage.number);
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/functions/v1/render-invoice-pdf', async (route) => { await held; await route.continue(); });
    const dl = page.waitForEvent('download');
    await page.getByRole('button', { name: 'PDF (ZUGFeRD)' }).click();
    await until(async () => await page.getByRole('button', { name: 'XML', exact: true }).isDisabled(), 'XML disabled while the PDF runs');
    assert.ok(await page.getByRole('button', { name: 'PDF (ZUGFeRD)' }).isDisabled());
    release();
    await dl;
    await page.unroute('**/functions/v1/render-invoice-pdf');
    await until(async () => !(await page.getByRole('button', { name: 'XML', exact: true }).isDisabled()), 'enabled again');
  });

  test('an order confirmation has no e-invoice: the server\'s message in the danger box', async () => {
    await openDocument(confirmation.number, 'Auftragsbestätigungen');
    await page.getByRole('button', { name: 'XML', exact: true }).click();
    const box = page.locator('.inv-errbox');
    await box.waitFor();
    assert.match(await box.textContent(), /Belegart „order_confirmation" ist kein Steuerdokument und darf nicht als E-Rechnung erzeugt werden\. Zulässig: invoice, credit_note, cancellation\./);
  });
});

describe('layout settings', () => {
  test('"Dokument-Layouts": sample sheet, save per kind with the dot, reset with confirmation', async () => {
    await nav('Einstellungen');
    await page.getByRole('tab', { name: 'Dokumente' }).click();
    const section = page.getByRole('region', { name: 'Dokument-Layouts' });
    await section.waitFor();
    const sample = section.getByLabel('Musterbeleg').locator('.proposal');
    assert.match(await sample.textContent(), /Muster GmbH.*Erika Musterfrau.*Beispielstraße 1.*10115 Berlin/);
    assert.match(await sample.textContent(), /RE-2026-0001/);
    // The sample is zoomed to the column's width.
    const zoom = await section.locator('.dl-zoom').evaluate((el) => el.style.transform);
    assert.match(zoom, /^scale\(0\.\d+\)$/);

    await section.getByRole('tab', { name: 'Angebot' }).click();
    await until(async () => /AN-2026-0001/.test(await sample.textContent()), 'quote sample number');
    await section.getByRole('tab', { name: 'Rechnung' }).click();
    await section.getByLabel('Grundschrift').fill('12');
    await section.getByLabel('Schriftart').selectOption({ label: 'Serif (klassisch)' });
    await until(async () => (await sample.evaluate((el) => el.style.getPropertyValue('--p-base'))) === '12pt', 'sample follows');
    await page.setViewportSize({ width: 1400, height: 1300 });
    await section.screenshot({ path: path.join(shots, 'print-settings-layouts.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
    await section.getByRole('button', { name: 'Layout für Rechnung speichern' }).click();
    await page.getByText('Layout für Rechnung gespeichert.').waitFor();
    const rows = await rest(`/rest/v1/document_layouts?workspace_id=eq.${ws}&select=doc_type,design`);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].doc_type, 'invoice');
    assert.equal(rows[0].design.baseSize, 12);
    assert.equal(rows[0].design.font, 'serif');
    await section.getByRole('tab', { name: 'Rechnung' }).locator('.dl-dot').waitFor();

    // The kind layout reaches a draft's preview (drafts only); the draft's own design (saved above) goes over it.
    await openDraft();
    await page.getByRole('button', { name: 'Vorschau' }).click();
    await until(async () => (await cssVar('--p-base')) === '14pt', 'the draft keeps its own saved size');
    await page.getByRole('button', { name: 'Schließen', exact: true }).click();
    await rest(`/rest/v1/documents_fin?id=eq.${draftId}`, { method: 'PATCH', body: { design: {} } });
    await page.reload();
    await openDraft();
    await page.getByRole('button', { name: 'Vorschau' }).click();
    await until(async () => (await cssVar('--p-base')) === '12pt', 'the kind layout applies to a draft without own design');
    assert.equal(await sheet().getAttribute('data-font'), 'serif');
    await page.getByRole('button', { name: 'Schließen', exact: true }).click();
    await openDocument(onePage.number);
    await page.getByRole('button', { name: 'Vorschau' }).click();
    await sheet().waitFor();
    assert.equal(await cssVar('--p-base'), '10.5pt', 'a finalised document ignores the kind layout');
    await page.getByRole('button', { name: 'Schließen', exact: true }).click();

    await nav('Einstellungen');
    await section.getByRole('button', { name: 'Auf Bereichs-Standard zurücksetzen' }).click();
    const dialog = page.getByRole('dialog', { name: 'Layout für Rechnung zurücksetzen?' });
    await dialog.getByText('Dieser Dokumenttyp nutzt danach wieder das Standard-Design des Bereichs. Bereits ausgestellte Belege bleiben unverändert.').waitFor();
    await dialog.getByRole('button', { name: 'Zurücksetzen' }).click();
    await page.getByText('Auf Bereichs-Standard zurückgesetzt.').waitFor();
    assert.deepEqual((await rest(`/rest/v1/document_layouts?workspace_id=eq.${ws}&select=design`))[0].design, {});
    await until(async () => (await section.locator('.dl-dot').count()) === 0, 'dot gone');
  });
});

describe('glossary', () => {
  test('"Begriffe": count, search, no match, cards', async () => {
    await nav('Begriffe');
    await page.getByRole('heading', { name: 'Begriffe' }).waitFor();
    await page.getByText('22 Kennzahlen und Fachbegriffe — dieselben Erklärungen, die im Programm an den Zahlen stehen.').waitFor();
    const search = page.getByPlaceholder('Begriff, Formel oder Stichwort suchen …');
    assert.ok(await search.evaluate((el) => el === document.activeElement), 'search focused on opening');
    assert.equal(await page.locator('.gl-card').count(), 22);
    const names = await page.locator('.gl-card h3').allTextContents();
    assert.equal(names[0], 'ACOS');
    assert.equal(names.at(-1), 'Zahlungsziel');
    await search.fill('÷');
    await until(async () => (await page.locator('.gl-card').count()) === 13, 'entries with a division');
    await search.fill('Ist-Versteuerung');
    await until(async () => (await page.locator('.gl-card').count()) === 1, 'pitfall text is searched');
    const card = page.locator('.gl-card').first();
    assert.match(await card.locator('.gl-falle').textContent(), /^Achtung: Nicht mit dem Rechnungsdatum verwechseln/);
    await search.fill('Quantenschaum');
    await page.getByText('Zu „Quantenschaum" steht hier nichts. Fehlt ein Begriff, gehört er in lib/kennzahlen — dann erscheint er zugleich an jeder Zahl im Programm.').waitFor();
    await search.fill('');
    await page.setViewportSize({ width: 1280, height: 1000 });
    await page.screenshot({ path: path.join(shots, 'print-glossary.png') });
  });

  test('term tooltip opens on hover and click, closes on Escape and on a press outside', async () => {
    const acos = page.locator('.gl-card[data-key="acos"]');
    const tip = page.getByRole('tooltip');
    await acos.getByRole('button', { name: 'ROAS' }).hover();
    await tip.waitFor();
    assert.match(await tip.textContent(), /^ROASUmsatz aus der Werbung ÷ WerbekostenWie viel Umsatz ein Euro Werbung gebracht hat\..*Achtung: ROAS rechnet mit UMSATZ.*Siehe auch: ACOS, Break-even-ACOS$/);
    const box = await tip.boundingBox();
    assert.ok(box.x >= 8 && box.x + box.width <= 1280 - 8, 'panel inside the viewport');
    await page.screenshot({ path: path.join(shots, 'print-glossary-tooltip.png') });
    await page.keyboard.press('Escape');
    await tip.waitFor({ state: 'detached' });
    const db = acos.getByRole('button', { name: 'Deckungsbeitrag' });
    await db.click();
    await tip.waitFor();
    assert.match(await tip.textContent(), /^Deckungsbeitrag/);
    await sleep(500);
    await db.click(); // a second click closes
    await tip.waitFor({ state: 'detached' });
    await db.click();
    await tip.waitFor();
    await page.mouse.click(5, 790);
    await tip.waitFor({ state: 'detached' });
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});
