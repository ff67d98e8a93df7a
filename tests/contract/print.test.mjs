// Document downloads against a live server with the official client: the PDF with the attached
// e-invoice and the XML of finalised documents (validated with the CII schema and the EN 16931
// rules), archiving once per document and kind, retention lock, drafts, kinds without e-invoice,
// kind layouts and refusals.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { startInstance, createWorkspace, randomPassword, repoRoot } from './harness.mjs';

const execFileP = promisify(execFile);
const year = new Date().getUTCFullYear();
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kt-print-'));
const xmlDir = path.join(tmp, 'xml');
fs.mkdirSync(xmlDir);
let inst, boss, member, outsider, W, SB;

// 1×1 PNG.
const LOGO = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
const profile = {
  name: 'Muster & Söhne Werkstatt GmbH', street: 'Hauptstraße 1', zip: '10115', city: 'Berlin',
  email: 'buero@muster.test', phone: '030 123456', tax_number: '12/345/67890', vat_id: 'DE111111111',
  register_court: 'Amtsgericht Berlin', register_number: 'HRB 12345', representatives: 'Erika Muster',
  bank: 'Musterbank', iban: 'DE02100100109307118603', bic: 'PBNKDEFFXXX', logo: LOGO,
};
const customer = {
  company: 'Kunde AG', name: 'Erika Beispiel', email: 'erika@kunde.test', vat_id: 'DE999999999',
  address: { street: 'Ring 5', zip: '80331', city: 'München', country: 'DE' },
};

function ok({ data, error, status }) {
  if (error) throw new Error(`unexpected error (HTTP ${status}): ${JSON.stringify(error)}`);
  return data;
}

async function finalised(client, ws, { fields = {}, items }) {
  const doc = ok(await client.from('documents_fin').insert({ workspace_id: ws, doc_type: 'invoice', recipient: customer, ...fields }).select().single());
  ok(await client.from('document_items').insert(items.map((i) => ({ document_id: doc.id, ...i }))));
  ok(await client.rpc('recalc_document', { p_document_id: doc.id }));
  if (fields.status === 'draft') return doc;
  return ok(await client.rpc('finalize_document', { p_document_id: doc.id }));
}

// One download through the official client: bytes, type and file name; or the refusal.
async function download(who, fn, documentId) {
  const { data, error, response } = await who.client.functions.invoke(fn, { body: { document_id: documentId } });
  if (error) {
    const status = error.context?.status;
    const body = await error.context?.json?.().catch(() => null);
    return { status, message: body?.error };
  }
  const bytes = data instanceof Blob ? Buffer.from(await data.arrayBuffer()) : Buffer.from(data, 'utf8');
  const disposition = response.headers.get('content-disposition') || '';
  const m = /filename\*=UTF-8''([^;]+)/.exec(disposition);
  return { status: response.status, bytes, type: response.headers.get('content-type'), name: m ? decodeURIComponent(m[1]) : '', disposition };
}

async function archived(documentId) {
  return ok(await boss.client.from('files').select('*').eq('entity_type', 'document').eq('entity_id', documentId).order('name'));
}

// Objects are reached only through signed links.
async function stored(key) {
  const { data, error } = await boss.client.storage.from('documents').createSignedUrl(key, 60);
  if (error) throw new Error(`no link for ${key}: ${error.message}`);
  const res = await fetch(data.signedUrl);
  assert.equal(res.status, 200);
  return Buffer.from(await res.arrayBuffer());
}

async function sh(cmd, args) {
  return execFileP(cmd, args, { maxBuffer: 64 << 20 });
}

before(async () => {
  inst = await startInstance();
  boss = await inst.signIn(inst.owner.email, inst.owner.password);
  W = await createWorkspace(boss.client, 'Werkstatt');
  SB = await createWorkspace(boss.client, 'Kleinbetrieb');
  ok(await boss.client.from('workspaces').update({ company: profile }).eq('id', W.id));
  ok(await boss.client.from('workspaces').update({ company: { ...profile, vat_id: '' }, small_business: true }).eq('id', SB.id));
  const X = await createWorkspace(boss.client, 'Fremd');
  for (const [ws, name, role] of [[W.id, 'mitarbeiter', 'member'], [X.id, 'fremd', 'member']]) {
    const email = `${name}@print.test`;
    const password = randomPassword();
    await inst.addMember(ws, email, role, password);
    const s = await inst.signIn(email, password);
    if (name === 'fremd') outsider = s; else member = s;
  }
});
after(async () => {
  await inst?.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

const std = (description, cents, extra = {}) => ({ description, quantity: 1, unit: 'Stück', unit_price_net_cents: cents, ...extra });

describe('finalised invoice', () => {
  let doc, pdf, xml;

  test('PDF and XML downloads: types, names, attachment equals the XML download, € amounts in the text', async () => {
    doc = await finalised(boss.client, W.id, { items: [
      std('Beratung', 12000, { quantity: '2.5', unit: 'Std' }),
      std('Fachbuch „Steuern“ <2026> & mehr', 3990, { tax_category: 'reduced' }),
      std('Montage', 20000, { discount_percent: 10 }),
    ] });
    assert.match(doc.number, new RegExp(`^RE-${year}-\\d{4}$`));
    pdf = await download(member, 'render-invoice-pdf', doc.id);
    assert.equal(pdf.status, 200);
    assert.equal(pdf.type, 'application/pdf');
    assert.equal(pdf.name, `${doc.number}.pdf`);
    assert.match(pdf.disposition, /^attachment;/);
    assert.equal(pdf.bytes.subarray(0, 5).toString(), '%PDF-');
    xml = await download(member, 'invoice-xml', doc.id);
    assert.equal(xml.status, 200);
    assert.equal(xml.type, 'application/xml');
    assert.equal(xml.name, `${doc.number}.xml`);
    assert.match(xml.bytes.toString(), /<ram:ID>RE-\d{4}-\d{4}<\/ram:ID>/);
    fs.writeFileSync(path.join(xmlDir, 'invoice.xml'), xml.bytes);

    const file = path.join(tmp, 'invoice.pdf');
    fs.writeFileSync(file, pdf.bytes);
    await sh('qpdf', ['--check', file]);
    await sh('pdfdetach', ['-save', '1', '-o', path.join(tmp, 'factur-x.xml'), file]);
    const list = (await sh('pdfdetach', ['-list', file])).stdout;
    assert.match(list, /1: factur-x\.xml/);
    assert.ok(fs.readFileSync(path.join(tmp, 'factur-x.xml')).equals(xml.bytes), 'attachment differs from the XML download');
    const text = (await sh('pdftotext', ['-layout', file, '-'])).stdout;
    assert.match(text, /\d+,\d\d\s€/);
    assert.match(text, /Fachbuch „Steuern“ <2026> & mehr/);
    assert.match(text, /abzüglich 10 % Rabatt/);
  });

  test('archived once per kind: later downloads return the archived bytes, the rows are retention-locked', async () => {
    for (const [fn, first] of [['render-invoice-pdf', pdf], ['invoice-xml', xml]]) {
      const again = await download(boss, fn, doc.id);
      assert.ok(again.bytes.equals(first.bytes), `${fn}: second download differs`);
      assert.equal(again.name, first.name);
    }
    const rows = await archived(doc.id);
    assert.deepEqual(rows.map((r) => r.name), [`${doc.number}.pdf`, `${doc.number}.xml`]);
    for (const r of rows) {
      assert.equal(r.workspace_id, W.id);
      assert.equal(r.retain_until, `${year + 8}-12-31`);
      assert.deepEqual(r.tags, ['beleg', 'archiv']);
      assert.equal(r.mime_type, r.name.endsWith('.pdf') ? 'application/pdf' : 'application/xml');
      assert.equal(r.size_bytes, r.name.endsWith('.pdf') ? pdf.bytes.length : xml.bytes.length);
      assert.ok(r.storage_key.startsWith(`${W.id}/`));
      // The stored object is what the customer got.
      assert.ok((await stored(r.storage_key)).equals(r.name.endsWith('.pdf') ? pdf.bytes : xml.bytes));
    }
    const del = await boss.client.from('files').delete().eq('id', rows[0].id);
    assert.equal(del.error?.code, '42501');
    assert.equal(del.error?.message, `Aufbewahrungspflichtig bis 31.12.${year + 8} (§147 AO). Löschen ist gesperrt.`);
    const rm = await boss.client.storage.from('documents').remove([rows[0].storage_key]);
    assert.ok(rm.error, 'removal of an archived object must fail');
    assert.equal((await archived(doc.id)).length, 2);
  });

  test('simultaneous first downloads archive once and all get the same bytes', async () => {
    const d = await finalised(boss.client, W.id, { items: [std('Wartung', 9900)] });
    const results = await Promise.all([boss, member, boss, member].map((who) => download(who, 'render-invoice-pdf', d.id)));
    for (const r of results) {
      assert.equal(r.status, 200);
      assert.ok(r.bytes.equals(results[0].bytes), 'concurrent downloads differ');
    }
    const rows = await archived(d.id);
    assert.equal(rows.length, 1);
    assert.ok((await stored(rows[0].storage_key)).equals(results[0].bytes));
  });
});

describe('every kind of e-invoice passes the CII schema and the EN 16931 rules', () => {
  test('generated through the server, one validator run over all files', async () => {
    const foreign = (country, vat) => ({ ...customer, vat_id: vat, address: { street: 'Rue 1', zip: '75001', city: 'Paris', country } });
    const cases = [
      ['mixed-discount', W.id, {}, [std('A', 1999, { quantity: '2.5' }), std('B', 20000, { discount_percent: '12.5' }), std('C', 800, { tax_category: 'reduced', quantity: 3 })]],
      ['small-business', SB.id, {}, [std('Reparatur', 5000, { tax_category: 'small_business' })]],
      ['reverse-charge', W.id, {}, [std('Bauleistung', 100000, { tax_category: 'reverse_charge' })]],
      ['intra-community', W.id, { recipient: foreign('FR', 'FR12345678901') }, [std('Maschine', 250000, { tax_category: 'intra_community' })]],
      ['export', W.id, { recipient: { ...foreign('CH', ''), address: { street: 'Weg 1', zip: '8001', city: 'Zürich', country: 'CH' } } }, [std('Ausfuhr', 70000, { tax_category: 'zero' })]],
      ['credit-note', W.id, { doc_type: 'credit_note' }, [std('Gutschrift Porto', 1500)]],
      ['long', W.id, {}, Array.from({ length: 42 }, (_, i) => std(`Position ${i + 1} mit etwas längerer Beschreibung`, 1000 + i, { tax_category: i % 3 ? 'standard' : 'reduced' }))],
      ['special-characters', W.id, { recipient: { ...customer, company: 'Ärger & „Söhne“ <GmbH>', name: "O'Brien \"Łukasz\"" }, intro: 'Grüße — 5 € … ß' }, [std('Café "Crème" & <Brûlée> — €', 450)]],
    ];
    const pdfs = [];
    for (const [name, ws, fields, items] of cases) {
      const d = await finalised(boss.client, ws, { fields, items });
      const x = await download(boss, 'invoice-xml', d.id);
      assert.equal(x.status, 200, `${name}: ${x.message}`);
      fs.writeFileSync(path.join(xmlDir, `${name}.xml`), x.bytes);
      const p = await download(boss, 'render-invoice-pdf', d.id);
      assert.equal(p.status, 200, name);
      pdfs.push([name, p.bytes, x.bytes]);
      if (name === 'mixed-discount') {
        const storno = ok(await boss.client.rpc('cancel_document', { p_document_id: d.id }));
        const s = await download(boss, 'invoice-xml', storno.id);
        assert.equal(s.status, 200);
        assert.match(s.bytes.toString(), /<ram:TypeCode>384<\/ram:TypeCode>/);
        fs.writeFileSync(path.join(xmlDir, 'cancellation.xml'), s.bytes);
        const sp = await download(boss, 'render-invoice-pdf', storno.id);
        pdfs.push(['cancellation', sp.bytes, s.bytes]);
      }
    }
    for (const [name, bytes, xmlBytes] of pdfs) {
      const file = path.join(tmp, `${name}.pdf`);
      fs.writeFileSync(file, bytes);
      await sh('qpdf', ['--check', file]);
      const out = path.join(tmp, `${name}.factur-x.xml`);
      await sh('pdfdetach', ['-save', '1', '-o', out, file]);
      assert.ok(fs.readFileSync(out).equals(xmlBytes), `${name}: attachment differs from the XML download`);
      // KT_PRINT_OUT=dir keeps the PDFs for looking at them.
      if (process.env.KT_PRINT_OUT) fs.copyFileSync(file, path.join(process.env.KT_PRINT_OUT, `${name}.pdf`));
      if (name === 'long') {
        const pages = (await sh('pdftotext', ['-layout', file, '-'])).stdout.split('\f').filter((p) => p.trim());
        assert.ok(pages.length >= 2, 'the 42-line invoice spans pages');
        pages.forEach((p, i) => {
          assert.match(p, /Beschreibung/, `page ${i + 1}: column header`);
          assert.match(p, new RegExp(`Seite ${i + 1} von ${pages.length}`), `page ${i + 1}: page count`);
        });
      }
    }

    const corpus = path.join(process.env.KT_SHARED_DIR || path.resolve(repoRoot, '..', 'shared'), 'corpus');
    const xsd = path.join(corpus, 'en16931-validation/cii/schema/D16B SCRDM (Subset)/uncoupled clm/CII/uncefact/data/standard/CrossIndustryInvoice_100pD16B.xsd');
    const xslt = path.join(corpus, 'en16931-validation/cii/xslt/EN16931-CII-validation.xslt');
    if (!fs.existsSync(xslt)) return test.skip?.('validation corpus not found');
    const files = fs.readdirSync(xmlDir).map((f) => path.join(xmlDir, f));
    assert.equal(files.length, cases.length + 2);
    await sh('xmllint', ['--noout', '--schema', xsd, ...files]);
    const svrl = path.join(tmp, 'svrl');
    fs.mkdirSync(svrl);
    await sh('java', ['-cp', '/usr/share/java/Saxon-HE.jar', 'net.sf.saxon.Transform', `-s:${xmlDir}`, `-xsl:${xslt}`, `-o:${svrl}`]);
    const fatal = [];
    for (const f of fs.readdirSync(xmlDir)) {
      const report = fs.readFileSync(path.join(svrl, f), 'utf8');
      assert.ok((report.match(/fired-rule/g) || []).length > 50, `${f}: the rules did not run`);
      for (const m of report.matchAll(/<svrl:failed-assert\b([^>]*)>([\s\S]*?)<\/svrl:failed-assert>/g)) {
        const id = /id="([^"]*)"/.exec(m[1])?.[1];
        const flag = /flag="([^"]*)"/.exec(m[1])?.[1];
        const text = /<svrl:text>([\s\S]*?)<\/svrl:text>/.exec(m[2])?.[1]?.trim();
        if (flag === 'fatal') fatal.push(`${f}: ${id} ${text}`);
        else console.log(`warning ${f}: ${id} ${text}`);
      }
    }
    assert.deepEqual(fatal, []);
  });
});

describe('drafts, other kinds and layouts', () => {
  test('a draft downloads under a draft name and is not archived; its kind layout applies', async () => {
    const d = await finalised(member.client, W.id, { fields: { status: 'draft' }, items: [std('Entwurfsposition', 1000)] });
    const before = await download(member, 'render-invoice-pdf', d.id);
    assert.equal(before.status, 200);
    assert.equal(before.name, `Entwurf-Rechnung-${d.id.slice(0, 8)}.pdf`);
    const x = await download(member, 'invoice-xml', d.id);
    assert.equal(x.name, `Entwurf-Rechnung-${d.id.slice(0, 8)}.xml`);
    assert.match(x.bytes.toString(), /<ram:ID>ENTWURF<\/ram:ID>/);
    assert.equal((await archived(d.id)).length, 0);
    // No e-invoice in a draft's PDF.
    const file = path.join(tmp, 'draft.pdf');
    fs.writeFileSync(file, before.bytes);
    assert.doesNotMatch((await sh('pdfdetach', ['-list', file])).stdout, /factur-x/);

    // Layouts are settings: members read them, only settings rights write them.
    const denied = await member.client.from('document_layouts').insert({ workspace_id: W.id, doc_type: 'invoice', design: { baseSize: 14 } });
    assert.ok(denied.error, 'a member without settings rights must not write layouts');
    ok(await boss.client.from('document_layouts').upsert({ workspace_id: W.id, doc_type: 'invoice', design: { baseSize: 14, hidden: ['intro'] } }, { onConflict: 'workspace_id,doc_type' }));
    ok(await boss.client.from('document_layouts').upsert({ workspace_id: W.id, doc_type: 'invoice', design: { baseSize: 14, accent: '#0a7d3b' } }, { onConflict: 'workspace_id,doc_type' }));
    assert.equal(ok(await member.client.from('document_layouts').select('*').eq('workspace_id', W.id)).length, 1);
    const bad = await boss.client.from('document_layouts').upsert({ workspace_id: W.id, doc_type: 'invoice', design: 'groß' }, { onConflict: 'workspace_id,doc_type' });
    assert.equal(bad.error?.message, 'Das Layout muss ein Objekt sein.');
    const after = await download(member, 'render-invoice-pdf', d.id);
    // 14 pt body text instead of 10.5 pt: the item line is drawn larger.
    const height = async (bytes) => {
      fs.writeFileSync(file, bytes);
      const html = (await sh('pdftotext', ['-bbox', file, '-'])).stdout;
      const m = /<word xMin="[\d.]+" yMin="([\d.]+)" xMax="[\d.]+" yMax="([\d.]+)">Entwurfsposition<\/word>/.exec(html);
      assert.ok(m, 'item text not found');
      return Number(m[2]) - Number(m[1]);
    };
    const [h0, h1] = [await height(before.bytes), await height(after.bytes)];
    assert.ok(h1 > h0 * 1.2, `item text height ${h0} → ${h1}`);
    // A finalised document ignores its kind's layout.
    const fin = await finalised(boss.client, W.id, { items: [std('Entwurfsposition', 1000)] });
    const h2 = await height((await download(boss, 'render-invoice-pdf', fin.id)).bytes);
    assert.ok(Math.abs(h2 - h0) < 0.5, `finalised item text height ${h2}, default ${h0}`);
    ok(await boss.client.from('document_layouts').delete().eq('workspace_id', W.id));
  });

  test('an order confirmation prints without e-invoice; its XML is refused with the German message', async () => {
    const d = await finalised(boss.client, W.id, { fields: { doc_type: 'order_confirmation' }, items: [std('Lieferung', 5000)] });
    assert.match(d.number, /^AB-/);
    const p = await download(boss, 'render-invoice-pdf', d.id);
    assert.equal(p.status, 200);
    assert.equal(p.name, `${d.number}.pdf`);
    const file = path.join(tmp, 'ab.pdf');
    fs.writeFileSync(file, p.bytes);
    await sh('qpdf', ['--check', file]);
    assert.match((await sh('pdfdetach', ['-list', file])).stdout, /^0 embedded files/);
    const x = await download(boss, 'invoice-xml', d.id);
    assert.equal(x.status, 422);
    assert.equal(x.message, 'Belegart „order_confirmation" ist kein Steuerdokument und darf nicht als E-Rechnung erzeugt werden. Zulässig: invoice, credit_note, cancellation.');
    // Only the PDF went to the archive.
    assert.deepEqual((await archived(d.id)).map((r) => r.name), [`${d.number}.pdf`]);
  });

  test('refusals: other workspaces, unknown or missing documents, anonymous callers', async () => {
    const d = await finalised(boss.client, W.id, { fields: { status: 'draft' }, items: [std('Geheim', 100)] });
    for (const fn of ['render-invoice-pdf', 'invoice-xml']) {
      const foreign = await download(outsider, fn, d.id);
      assert.equal(foreign.status, 404);
      assert.equal(foreign.message, 'Der Beleg wurde nicht gefunden.');
      assert.equal((await download(boss, fn, '00000000-0000-4000-8000-000000000000')).status, 404);
      assert.equal((await download(boss, fn, "x' OR 1=1 --")).status, 404);
      const missing = await boss.client.functions.invoke(fn, { body: {} });
      assert.equal(missing.error?.context?.status, 400);
      assert.equal((await missing.error.context.json()).error, 'Bitte einen Beleg angeben (document_id).');
      const anon = await inst.client().functions.invoke(fn, { body: { document_id: d.id } });
      assert.equal(anon.error?.context?.status, 401);
    }
    assert.equal((await archived(d.id)).length, 0);
  });
});
