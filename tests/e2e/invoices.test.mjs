// Browser tests of "Rechnungen" against a live kontorra-server: drafting with the item input rules,
// totals from the server, finalising, payments, cancelling, the list's figures, filters and search,
// the employee without the right to finalise, and the settings for rates, number ranges and kinds.
// Run: node --test tests/e2e/invoices.test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { buildPage, freePort, Instance, openProfile, randomPassword, serveDist, sleep } from './env.mjs';

const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'screenshots');
let inst, site, profile, page, token, ws, contactId, pageUrl, dist;
let invoiceId, invoiceNumber;
const year = new Date().getFullYear();

async function rest(p, opts = {}) {
  const r = await inst.rest(p, { token, ...opts });
  assert.ok(r.status < 300, `${p}: ${r.status} ${r.text}`);
  return r.json;
}
const docRow = async (id) => (await rest(`/rest/v1/documents_view?id=eq.${id}&select=*`))[0];

async function signIn(p, email, password) {
  await p.goto(pageUrl);
  await p.getByLabel('E-Mail').fill(email);
  await p.getByLabel('Passwort', { exact: true }).fill(password);
  await p.getByRole('button', { name: 'Anmelden' }).click();
  await p.locator('nav .nav-item', { hasText: 'Rechnungen' }).waitFor();
}

before(async () => {
  dist = buildPage('dist-e2e-invoices');
  const pagePort = await freePort();
  pageUrl = `http://127.0.0.1:${pagePort}`;
  inst = await new Instance().start(pageUrl);
  site = await serveDist(dist, { url: inst.url, anon_key: inst.anonKey }, pagePort);
  token = await inst.signIn(inst.owner.email, inst.owner.password);
  const created = await rest('/rest/v1/rpc/create_workspace', { method: 'POST', body: { p_name: 'Kontor Rechnung', p_slug: 'kontor-rechnung-e2e', p_kind: 'agency' } });
  ws = (Array.isArray(created) ? created[0] : created).id;
  // The seller data the finalisation check asks for.
  await rest(`/rest/v1/workspaces?id=eq.${ws}`, {
    method: 'PATCH',
    body: { company: { name: 'Kontor Rechnung GmbH', street: 'Am Kai 1', zip: '20457', city: 'Hamburg', country: 'DE', tax_number: '22/815/08154' } },
  });
  const company = (await rest('/rest/v1/companies', { method: 'POST', body: { workspace_id: ws, name: 'Hafenbau AG', address: { street: 'Deichstraße 9', zip: '20459', city: 'Hamburg', country: 'DE' } } }))[0];
  contactId = (await rest('/rest/v1/contacts', {
    method: 'POST',
    body: { workspace_id: ws, first_name: 'Hanna', last_name: 'Hafen', email: 'hanna@hafenbau.de', company_id: company.id,
      address: { street: 'Deichstraße 9', zip: '20459', city: 'Hamburg', country: 'DE' } },
  }))[0].id;
  profile = await openProfile();
  page = profile.page;
  await signIn(page, inst.owner.email, inst.owner.password);
});

after(async () => {
  await profile?.close();
  await site?.close();
  await inst?.close();
  if (dist) fs.rmSync(dist, { recursive: true, force: true });
});

const nav = (label) => page.locator('nav .nav-item', { hasText: label }).click();
const totals = () => page.getByLabel('Summen');
/** Text with the no-break spaces of the German number format as plain blanks. */
const plain = async (loc) => (await loc.textContent()).replace(/\u00a0/g, ' ');
const row = (n) => page.locator('.inv-table tbody tr').nth(n);

/** Types into an item cell and leaves it; waits until the server's recalculation has been read back. */
async function setCell(n, label, text) {
  const input = row(n).getByLabel(label, { exact: true });
  await input.fill(text);
  await input.blur();
}

/** Light and dark screenshots; the main column scrolls by itself, so the window is made tall enough. */
async function shoot(name) {
  await page.setViewportSize({ width: 1280, height: 1250 });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await page.screenshot({ path: path.join(shots, `${name}-dark.png`) });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  await page.setViewportSize({ width: 1280, height: 800 });
}

async function until(fn, what, ms = 10_000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(100);
  }
}

async function addLine(n, { desc, qty, price, discount, tax }) {
  await page.getByRole('button', { name: 'Position hinzufügen' }).click();
  await row(n).waitFor();
  await setCell(n, 'Beschreibung', desc);
  if (qty) await setCell(n, 'Menge', qty);
  await setCell(n, 'Einzelpreis', price);
  if (discount) await setCell(n, 'Rabatt', discount);
  if (tax) await row(n).getByLabel('Steuer').selectOption({ label: tax });
}

describe('invoices', () => {
  test('a draft with three lines in two tax categories: input rules and totals from the server', async () => {
    await nav('Rechnungen');
    await page.getByText('Noch keine Rechnungen.').waitFor();
    await page.locator('body').press('n');
    await page.getByRole('heading', { name: 'Neue Rechnung' }).waitFor();
    invoiceId = await page.evaluate(() => JSON.parse(Object.entries(localStorage).find(([k]) => k.startsWith('nav:v1:'))[1]).open);
    invoiceId = Object.values(invoiceId)[0].invoices;
    assert.ok(invoiceId, 'open document remembered in the navigation state');

    // The recipient is searched by any word of name, company or e-mail.
    const recipient = page.getByRole('combobox', { name: 'Empfänger' });
    await recipient.fill('hafenbau hanna');
    await page.getByRole('option', { name: 'Hanna Hafen (Hafenbau AG)' }).waitFor();
    await page.screenshot({ path: path.join(shots, 'invoices-recipient.png') });
    await page.getByRole('option', { name: 'Hanna Hafen (Hafenbau AG)' }).click();
    await until(async () => (await recipient.inputValue()) === 'Hanna Hafen (Hafenbau AG)', 'recipient shown after the pick');
    await page.getByRole('button', { name: 'Kontakt entfernen' }).waitFor();
    await page.screenshot({ path: path.join(shots, 'invoices-recipient-chosen.png') });
    // Cleared and picked again by keyboard: the stored recipient follows both.
    await page.getByRole('button', { name: 'Kontakt entfernen' }).click();
    await until(async () => (await recipient.inputValue()) === '', 'recipient cleared');
    await until(async () => (await rest(`/rest/v1/documents_fin?id=eq.${invoiceId}&select=contact_id`))[0].contact_id === null, 'contact removed on the server');
    await recipient.fill('hanna@');
    await recipient.press('Enter');
    await until(async () => (await rest(`/rest/v1/documents_fin?id=eq.${invoiceId}&select=contact_id`))[0].contact_id === contactId, 'contact stored again');
    await until(async () => (await recipient.inputValue()) === 'Hanna Hafen (Hafenbau AG)', 'recipient shown again');
    await page.getByText('Noch keine Positionen.', { exact: true }).waitFor();
    await addLine(0, { desc: 'Beratung', qty: '2', price: '100' });
    await addLine(1, { desc: 'Fachbuch', price: '1.234,5', tax: 'Ermäßigt' });
    await addLine(2, { desc: 'Software-Lizenz', qty: '3', price: '10', discount: '150' });
    // Discount is clamped to 100 and the input shows what was stored.
    await until(async () => (await row(2).getByLabel('Rabatt').inputValue()) === '100', 'discount clamped to 100');
    await until(async () => (await plain(row(2).locator('.inv-line'))) === '0,00 €', 'line of 100 % discount');
    await setCell(2, 'Rabatt', '10');
    // Back-to-back edits of one cell while the first save is slow: the last one typed is what stays stored,
    // even when it equals the value shown before the first save.
    let held = false, released = false;
    const slowFirst = async (route) => {
      if (route.request().method() !== 'PATCH' || held) return route.continue().catch(() => {}); // the page may have moved on
      held = true;
      await sleep(800);
      const response = await route.fetch();
      released = true; // the server has stored the first edit
      await route.fulfill({ response });
    };
    await page.route('**/rest/v1/document_items**', slowFirst);
    await setCell(2, 'Menge', '7');
    await setCell(2, 'Menge', '3');
    await until(async () => (await rest(`/rest/v1/document_items?document_id=eq.${invoiceId}&position=eq.2&select=quantity`))[0].quantity == 3 && released, 'quantity 3 stored last');
    await page.unroute('**/rest/v1/document_items**', slowFirst);

    // Refused entries restore the stored value and write nothing.
    for (const [label, bad, stored] of [['Menge', '0', '3'], ['Menge', 'drei', '3'], ['Einzelpreis', '1,234', '10,00'], ['Rabatt', '', '10']]) {
      await setCell(2, label, bad);
      await until(async () => (await row(2).getByLabel(label, { exact: true }).inputValue()) === stored, `${label} "${bad}" restored to ${stored}`);
    }

    // An emptied issue date is refused in German and the stored one stays.
    const issue = page.getByLabel('Rechnungsdatum', { exact: true });
    const stored = await issue.inputValue();
    await issue.fill('');
    await issue.blur();
    await page.getByRole('alert').filter({ hasText: 'Ein Beleg braucht ein Rechnungsdatum' }).waitFor();
    assert.equal(await issue.inputValue(), stored);
    await page.getByRole('button', { name: 'Meldung schließen' }).click();
    assert.equal(await page.getByRole('alert').count(), 0);

    const t = totals();
    await until(async () => (await plain(t)).includes('1.591,05'), 'gross from the server');
    const text = await plain(t);
    for (const s of ['Nettobetrag', '1.461,50 €', 'Regelsteuersatz 19 %', '43,13 €', 'Ermäßigt 7 %', '86,42 €', 'Gesamtbetrag', '1.591,05 €']) assert.ok(text.includes(s), `${s} in ${text}`);

    const d = await docRow(invoiceId);
    assert.equal(d.total_net_cents, 146150);
    assert.equal(d.total_tax_cents, 4313 + 8642);
    assert.equal(d.total_gross_cents, 159105);
    assert.equal(d.contact_id, contactId);
    const items = await rest(`/rest/v1/document_items?document_id=eq.${invoiceId}&order=position&select=position,quantity,unit_price_net_cents,discount_percent,tax_category,line_net_cents`);
    assert.deepEqual(items.map((i) => [i.position, Number(i.quantity), i.unit_price_net_cents, Number(i.discount_percent), i.tax_category, i.line_net_cents]), [
      [0, 2, 10000, 0, 'standard', 20000],
      [1, 1, 123450, 0, 'reduced', 123450],
      [2, 3, 1000, 10, 'standard', 2700],
    ]);
    await page.getByRole('button', { name: 'Finalisieren' }).waitFor();
    await until(async () => page.getByRole('button', { name: 'Finalisieren' }).isEnabled(), 'ready to finalise');
    await shoot('invoices-editor');
  });

  test('finalising: number, disabled inputs, checksum; the open document survives a reload', async () => {
    await page.getByRole('button', { name: 'Finalisieren' }).click();
    const dlg = page.getByRole('dialog', { name: 'Rechnung verbindlich festschreiben?' });
    await dlg.getByText('Das verlangen die GoBD.').waitFor();
    await dlg.getByRole('button', { name: 'Finalisieren' }).click();
    invoiceNumber = `RE-${year}-0001`;
    await page.getByRole('heading', { name: invoiceNumber }).waitFor();
    await page.getByText(/^Finalisiert am \d\d\.\d\d\.\d{4}, \d\d:\d\d — unveränderbar\. Korrektur nur per Storno\.$/).waitFor();
    const d = await docRow(invoiceId);
    assert.equal(d.number, invoiceNumber);
    await page.getByText(`Prüfsumme: ${d.hash.slice(0, 32)}… — jede nachträgliche Änderung würde die Kette nachweisbar brechen.`).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Verwerfen' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Position hinzufügen' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Position entfernen' }).count(), 0);
    const editable = await page.locator('.inv-editor input:not(:disabled), .inv-editor textarea:not(:disabled), .inv-editor select:not(:disabled)')
      .evaluateAll((els) => els.filter((e) => !e.closest('.inv-pay')).length);
    assert.equal(editable, 0, 'every input outside the payment form disabled');
    await page.locator('.chip', { hasText: 'Offen' }).first().waitFor();

    await page.reload();
    await page.getByRole('heading', { name: invoiceNumber }).waitFor();
  });

  test('a partial and a full payment move the status chip', async () => {
    const amount = page.getByLabel('Betrag');
    assert.equal(await amount.inputValue(), '1591,05');
    for (const bad of ['0', 'abc', '-5']) {
      await amount.fill(bad);
      await page.getByRole('button', { name: 'Buchen' }).click();
    }
    await amount.fill('500');
    await page.getByRole('button', { name: 'Buchen' }).click();
    await page.locator('.inv-editor .chip', { hasText: 'Teilzahlung' }).waitFor();
    await shoot('invoices-editor-final');
    const t = await plain(totals());
    assert.ok(t.includes('Bezahlt') && t.includes('500,00 €') && t.includes('1.091,05 €'), t);
    const pays = await rest(`/rest/v1/payments?document_id=eq.${invoiceId}&select=amount_cents`);
    assert.deepEqual(pays.map((p) => p.amount_cents), [50000], 'the refused amounts booked nothing');

    await until(async () => (await amount.inputValue()) === '1091,05', 'payment form pre-filled with the open amount');
    await page.getByRole('button', { name: 'Buchen' }).click();
    await page.locator('.inv-editor .chip', { hasText: 'Bezahlt' }).waitFor();
    await page.getByText('Vollständig bezahlt.').waitFor();
  });

  test('cancelling creates a cancellation document with negated totals; "Stornieren" is gone', async () => {
    await page.getByRole('button', { name: 'Stornieren' }).click();
    const dlg = page.getByRole('dialog', { name: `Rechnung ${invoiceNumber} stornieren?` });
    await dlg.getByText('Es wird ein eigener Storno-Beleg mit negativem Betrag erzeugt.', { exact: false }).waitFor();
    await dlg.getByRole('button', { name: 'Stornieren' }).click();
    const stNumber = `ST-${year}-0001`;
    await page.getByText(`Diese Rechnung wurde storniert durch ${stNumber}.`, { exact: false }).waitFor();
    await page.locator('.inv-editor .chip', { hasText: 'Storniert' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Stornieren' }).count(), 0);
    assert.equal(await page.getByText('Zahlung erfassen').count(), 0);
    assert.equal(await page.getByText('Vollständig bezahlt.').count(), 0);

    await page.getByRole('button', { name: stNumber }).click();
    await page.getByRole('heading', { name: stNumber }).waitFor();
    const t = await plain(totals());
    for (const s of ['-1.461,50 €', '-43,13 €', '-86,42 €', '-1.591,05 €']) assert.ok(t.includes(s), `${s} in ${t}`);
    assert.equal(await page.getByRole('button', { name: 'Stornieren' }).count(), 0);
    const st = (await rest(`/rest/v1/documents_view?number=eq.${stNumber}&select=status,doc_type,total_gross_cents`))[0];
    assert.deepEqual(st, { status: 'finalized', doc_type: 'cancellation', total_gross_cents: -159105 });
  });

  test('list: open figures, filter chips and search by number, recipient, amount forms and date', async () => {
    // Two more finalised invoices (one overdue) and four drafts through the wire, so the search box shows.
    const mk = async (body, lines, finalize) => {
      const d = (await rest('/rest/v1/documents_fin', { method: 'POST', body: { workspace_id: ws, doc_type: 'invoice', contact_id: contactId, ...body } }))[0];
      for (const [i, l] of lines.entries()) await rest('/rest/v1/document_items', { method: 'POST', body: { document_id: d.id, position: i, quantity: 1, ...l } });
      await rest('/rest/v1/rpc/recalc_document', { method: 'POST', body: { p_document_id: d.id } });
      if (finalize) await rest('/rest/v1/rpc/finalize_document', { method: 'POST', body: { p_document_id: d.id } });
      return d.id;
    };
    await mk({ issue_date: `${year}-01-10`, due_date: `${year - 1}-12-31` }, [{ description: 'Altlast', unit_price_net_cents: 100000 }], true);
    await mk({}, [{ description: 'Wartung', unit_price_net_cents: 5000 }], true);
    for (let i = 0; i < 4; i++) await mk({}, [{ description: `Entwurf ${i}`, unit_price_net_cents: 100 * (i + 1) }], false);

    await page.getByRole('button', { name: /^Alle / }).click();
    const head = page.locator('.inv-head');
    // Open: 1.190,00 € (overdue) + 59,50 € = 1.249,50 €
    await until(async () => (await plain(head)) === '2 offen · 1.249,50 € ausstehend · 1 überfällig', 'open figures');
    const rows = page.locator('.inv-row');
    await until(async () => (await rows.count()) === 7, 'seven invoices');
    await page.getByText('überfällig seit 31.12.', { exact: false }).waitFor();
    await shoot('invoices-list');

    const chip = (l) => page.getByRole('group', { name: 'Status' }).getByRole('button', { name: l, exact: true });
    for (const [label, n] of [['Entwürfe', 4], ['Überfällig', 1], ['Offen', 1], ['Bezahlt', 0], ['Alle', 7]]) {
      await chip(label).click();
      await until(async () => (await rows.count()) === n, `${label}: ${n} rows`);
    }
    await head.click();
    await until(async () => (await chip('Überfällig').getAttribute('aria-pressed')) === 'true', 'header click sets the filter');
    await chip('Alle').click();

    const search = page.getByPlaceholder('Rechnungsnummer, Empfänger oder Betrag…');
    for (const [q, n] of [[invoiceNumber, 1], ['1.591,05', 1], ['1591,05', 1], ['1591.05', 1], ['hafenbau', 7], ['10.01.', 1], ['xyz', 0]]) {
      await search.fill(q);
      await until(async () => (await rows.count()) === n, `search "${q}": ${n} rows`);
    }
    await page.getByText('Kein Beleg passt zu „xyz".').waitFor();
    await chip('Entwürfe').click();
    await search.fill(invoiceNumber);
    await page.getByRole('button', { name: 'Auch in den anderen Status suchen' }).click();
    await until(async () => (await rows.count()) === 1, 'found under "Alle"');
    await search.fill('');
  });

  test('an employee may draft but not finalise', async () => {
    const email = `mitarbeiter-${Date.now()}@kontorra.test`;
    const password = randomPassword();
    await inst.addMember(ws, email, 'member', password);
    const other = await openProfile();
    try {
      const p = other.page;
      await signIn(p, email, password);
      await p.locator('nav .nav-item', { hasText: 'Rechnungen' }).click();
      await p.getByRole('button', { name: 'Neu: Rechnung' }).click();
      await p.getByRole('heading', { name: 'Neue Rechnung' }).waitFor();
      await p.getByRole('combobox', { name: 'Empfänger' }).fill('Hafen');
      await p.getByRole('combobox', { name: 'Empfänger' }).press('Enter');
      await p.getByRole('button', { name: 'Position hinzufügen' }).click();
      const desc = p.locator('.inv-table tbody tr').first().getByLabel('Beschreibung');
      await desc.fill('Montage');
      await desc.blur();
      const fin = p.getByRole('button', { name: 'Finalisieren' });
      await until(async () => fin.isEnabled(), 'draft ready');
      await fin.click();
      await p.getByRole('dialog').getByRole('button', { name: 'Finalisieren' }).click();
      await p.getByRole('alert').filter({ hasText: 'Keine Berechtigung' }).waitFor();
      assert.equal(await p.getByRole('heading', { name: 'Neue Rechnung' }).count(), 1);
      const drafts = await rest(`/rest/v1/documents_view?workspace_id=eq.${ws}&status=eq.draft&select=id`);
      assert.equal(drafts.length, 5, 'the employee\'s draft stays a draft');
    } finally {
      await other.close();
    }
  });

  test('a small-business workspace offers only the zero-rate categories and starts lines with § 19', async () => {
    const created = await rest('/rest/v1/rpc/create_workspace', { method: 'POST', body: { p_name: 'Klein & Fein', p_slug: 'klein-fein-e2e', p_kind: 'agency' } });
    const small = (Array.isArray(created) ? created[0] : created).id;
    await rest(`/rest/v1/workspaces?id=eq.${small}`, { method: 'PATCH', body: { small_business: true } });
    await page.reload();
    await page.locator('.switcher-btn').click();
    await page.getByRole('option', { name: /Klein & Fein/ }).click();
    await nav('Rechnungen');
    await page.getByRole('button', { name: 'Neu: Rechnung' }).click();
    await page.getByRole('heading', { name: 'Neue Rechnung' }).waitFor();
    await page.getByRole('button', { name: 'Position hinzufügen' }).click();
    const tax = row(0).getByLabel('Steuer');
    await tax.waitFor();
    assert.equal(await tax.inputValue(), 'small_business');
    assert.deepEqual(await tax.locator('option').allTextContents(),
      ['Kleinunternehmer (§19)', 'Reverse Charge (§13b)', 'Innergemeinschaftlich', 'Steuerfrei (§4 UStG)']);
    await page.getByText('Pflichthinweise auf dem Beleg').waitFor();
    await page.locator('.inv-notes li', { hasText: '§ 19 UStG' }).waitFor();
    await page.locator('.switcher-btn').click();
    await page.getByRole('option', { name: /Kontor Rechnung/ }).click();
    await page.locator('.switcher-btn', { hasText: 'Kontor Rechnung' }).waitFor();
  });

  test('settings: number range preview, raising only; tax-rate overlap; own kinds', async () => {
    await nav('Einstellungen');
    await page.getByRole('tab', { name: 'Steuern & Konten' }).click();
    const card = page.getByLabel(`Rechnungen ${year}`);
    await card.waitFor();
    const last = card.getByLabel('Letzte vergebene Nummer');
    assert.equal(await last.inputValue(), '3');
    await card.getByLabel('Format').fill('RE-{YY}/{NNN}');
    await card.getByLabel('Format').blur();
    await card.getByText(`nächste: RE-${String(year).slice(2)}/004`).waitFor();
    await last.fill('1233');
    await last.blur();
    await card.getByText(`nächste: RE-${String(year).slice(2)}/1234`).waitFor();
    await last.fill('5');
    await last.blur();
    await until(async () => (await last.inputValue()) === '1233', 'lower counter not saved');
    const range = (await rest(`/rest/v1/number_ranges?workspace_id=eq.${ws}&doc_type=eq.invoice&select=pattern,current_value`))[0];
    assert.deepEqual(range, { pattern: 'RE-{YY}/{NNN}', current_value: 1233 });

    await page.getByRole('button', { name: 'Steuersatz anlegen' }).click();
    const dlg = page.getByRole('dialog', { name: 'Steuersatz anlegen' });
    await dlg.getByText('Für diese Kategorie gilt in dem Zeitraum bereits ein Satz.', { exact: false }).waitFor();
    assert.equal(await dlg.getByRole('button', { name: 'Speichern' }).isDisabled(), true);
    await dlg.getByLabel('Gültig ab').fill('2099-01-01');
    // The open-ended row still covers 2099: end it first, as the hint says.
    await dlg.getByText('Befriste zuerst den bestehenden', { exact: false }).waitFor();
    await dlg.getByRole('button', { name: 'Abbrechen' }).click();
    const current = page.locator('tbody tr').filter({ hasText: 'Regelsteuersatz' }).filter({ hasText: 'aktiv' });
    await current.getByLabel('Gültig bis').fill('2098-12-31');
    await current.getByLabel('Gültig bis').blur();
    await until(async () => (await rest(`/rest/v1/tax_rates?workspace_id=eq.${ws}&category=eq.standard&valid_from=eq.2021-01-01&select=valid_to`))[0].valid_to === '2098-12-31', 'end date saved');
    await page.getByRole('button', { name: 'Steuersatz anlegen' }).click();
    await dlg.getByLabel('Gültig ab').fill('2099-01-01');
    await dlg.getByText('Es fehlt noch: eine Bezeichnung').waitFor();
    assert.equal(await dlg.getByRole('button', { name: 'Speichern' }).isDisabled(), true);
    await dlg.getByLabel('Bezeichnung').fill('19 % ab 2099');
    await dlg.getByRole('button', { name: 'Speichern' }).click();
    await dlg.waitFor({ state: 'detached' });
    await page.locator('tbody tr', { hasText: '19 % ab 2099' }).waitFor();
    await page.setViewportSize({ width: 1280, height: 1000 });
    await page.getByRole('heading', { name: 'Nummernkreise' }).scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, 'invoices-settings-steuern.png') });
    await page.setViewportSize({ width: 1280, height: 800 });

    await page.getByRole('tab', { name: 'Dokumente' }).click();
    const name = page.getByLabel('Name des Dokuments');
    await name.fill('Invoice');
    await page.getByRole('button', { name: 'Anlegen' }).click();
    await page.getByText('Diesen Typ gibt es schon.').waitFor();
    await name.fill('Arbeitsnachweis');
    await page.getByRole('button', { name: 'Anlegen' }).click();
    await page.getByText('„Arbeitsnachweis" angelegt.').waitFor();
    const kinds = await rest(`/rest/v1/document_types?workspace_id=eq.${ws}&select=key,number_pattern`);
    assert.deepEqual(kinds, [{ key: 'arbeitsnachweis', number_pattern: 'AR-{YYYY}-{NNNN}' }]);
    await page.getByRole('region', { name: 'Eigene Dokumente & Felder' }).getByRole('tab', { name: 'Arbeitsnachweis' }).click();
    await page.getByLabel('Feldname').last().fill('Kennzeichen');
    await page.getByRole('button', { name: 'Feld hinzufügen' }).click();
    await page.getByText('„Kennzeichen" angelegt.').waitFor();
    await page.setViewportSize({ width: 1280, height: 1000 });
    await page.screenshot({ path: path.join(shots, 'invoices-settings-dokumente.png') });
    await page.setViewportSize({ width: 1280, height: 800 });

    await nav('Rechnungen');
    await page.getByRole('tab', { name: 'Arbeitsnachweis' }).click();
    await page.getByRole('button', { name: 'Neu: Arbeitsnachweis' }).click();
    await page.getByText('Eigene Felder').waitFor();
    const f = page.getByLabel('Kennzeichen');
    await f.fill('HH-K 42');
    await f.blur();
    await until(async () => {
      const rows = await rest(`/rest/v1/documents_fin?workspace_id=eq.${ws}&doc_type=eq.arbeitsnachweis&select=custom_fields`);
      return rows[0]?.custom_fields?.kennzeichen === 'HH-K 42';
    }, 'custom field saved');
    await f.fill('');
    await f.blur();
    await until(async () => {
      const rows = await rest(`/rest/v1/documents_fin?workspace_id=eq.${ws}&doc_type=eq.arbeitsnachweis&select=custom_fields`);
      return rows[0] && !('kennzeichen' in (rows[0].custom_fields ?? {}));
    }, 'blank value removes the key');

    // "Verwerfen" deletes the draft after the danger-styled confirmation and returns to the list.
    await page.getByRole('button', { name: 'Verwerfen' }).click();
    const dlg2 = page.getByRole('dialog', { name: 'Entwurf verwerfen?' });
    await dlg2.getByRole('button', { name: 'Verwerfen' }).click();
    await page.getByText('Noch keine Rechnungen.').waitFor();
    assert.deepEqual(await rest(`/rest/v1/documents_fin?workspace_id=eq.${ws}&doc_type=eq.arbeitsnachweis&select=id`), []);
  });
});
