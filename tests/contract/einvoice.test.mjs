// Reading incoming e-invoices through the server function "erechnung-lesen" with the official
// client: uploads as Blob/File, stored documents by key, the workspace boundary, refusals in German.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { FunctionsHttpError } from '@supabase/supabase-js';
import { startInstance, buildWorld, repoRoot } from './harness.mjs';

const corpus = path.join(process.env.KT_SHARED_DIR || path.join(repoRoot, '..', 'shared'), 'corpus');
const read = (rel) => fs.readFileSync(path.join(corpus, rel));
const CII = 'zugferd-corpus/XML-Rechnung/CII/EN16931_Einfach.cii.xml';
const PDF = 'zugferd-corpus/XML-Rechnung/FX/EN16931_Einfach.pdf';
const UBL = 'xrechnung-testsuite/src/test/business-cases/standard/01.01a-INVOICE_ubl.xml';
const NOT_EINVOICE = 'Das ist keine E-Rechnung nach EN 16931 — weder CrossIndustryInvoice (ZUGFeRD/Factur-X) noch UBL (XRechnung).';
const NO_ATTACHMENT = 'Dieses PDF enthält keine eingebettete E-Rechnung — es ist vermutlich ein gescannter oder gedruckter Beleg. Bitte die Werte von Hand eintragen.';

// A PDF without any attachment, as a scanner writes one (minus the image).
const SCAN = '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n';

let inst, A, B, U;
const keyIn = (ws, name) => `${ws.id}/${Math.random().toString(16).slice(2, 10)}-${name}`;

before(async () => {
  inst = await startInstance();
  ({ A, B, users: U } = await buildWorld(inst));
});
after(async () => { await inst?.close(); });

// Upload form: the file is the body, workspace and file name ride in the query.
function upload(who, ws, file) {
  const q = new URLSearchParams({ workspace_id: ws.id, name: file.name });
  return U[who].client.functions.invoke(`erechnung-lesen?${q}`, { body: file });
}
function stored(who, ws, key) {
  return U[who].client.functions.invoke('erechnung-lesen', { body: { workspace_id: ws.id, storage_key: key } });
}
// A refusal: the client's FunctionsHttpError with the answer's status and German text.
async function refusal({ data, error }) {
  assert.equal(data, null);
  assert.ok(error instanceof FunctionsHttpError, `expected an HTTP error, got ${error}`);
  return { status: error.context.status, message: (await error.context.json()).error };
}

test('an uploaded CII file, a UBL file and a ZUGFeRD PDF are read with number and amounts', async () => {
  const cases = [
    { file: new File([read(CII)], 'EN16931_Einfach.cii.xml', { type: 'text/xml' }), format: 'cii', nummer: '471102', netto: 47300, steuer: 5687, brutto: 52987, anhang: null },
    { file: new File([read(UBL)], 'xrechnung.xml', { type: 'application/xml' }), format: 'ubl', nummer: '123456XX', netto: 31486, steuer: 2204, brutto: 33690, anhang: null },
    { file: new File([read(PDF)], 'Rechnung März.pdf', { type: 'application/pdf' }), format: 'cii', nummer: '471102', netto: 47300, steuer: 5687, brutto: 52987, anhang: 'factur-x.xml' },
  ];
  for (const c of cases) {
    const { data, error } = await upload('member', A, c.file);
    assert.equal(error, null, `${c.file.name}: ${error?.message}`);
    assert.equal(data.rechnung.format, c.format, c.file.name);
    assert.equal(data.rechnung.nummer, c.nummer, c.file.name);
    assert.deepEqual([data.rechnung.nettoCent, data.rechnung.steuerCent, data.rechnung.bruttoCent], [c.netto, c.steuer, c.brutto], c.file.name);
    assert.equal(data.ausPdfAnhang, c.anhang, c.file.name);
    assert.equal(data.extraktion.rechnungsnummer, c.nummer);
    assert.equal(data.extraktion.brutto_cent, c.brutto);
    assert.equal(data.extraktion.quelle, 'erechnung');
    assert.ok(['standard', 'reduced', 'zero', 'exempt', 'reverse_charge', 'intra_community'].includes(data.steuerkategorie));
    assert.deepEqual(data.hinweise, data.rechnung.auffaelligkeiten);
  }
});

test('a FormData upload is read from its file part', async () => {
  const form = new FormData();
  form.append('file', new File([read(PDF)], 'beleg.pdf', { type: 'application/pdf' }));
  const q = new URLSearchParams({ workspace_id: A.id, name: 'beleg.pdf' });
  const { data, error } = await U.member.client.functions.invoke(`erechnung-lesen?${q}`, { body: form });
  assert.equal(error, null, error?.message);
  assert.equal(data.ausPdfAnhang, 'factur-x.xml');
  assert.equal(data.rechnung.bruttoCent, 52987);
});

test('a stored document of the own workspace is read by its key; the file type comes from the store', async () => {
  const key = keyIn(A, 'eingang');  // no extension: only the stored type says PDF
  const up = await U.member.client.storage.from('documents').upload(key, new Blob([read(PDF)], { type: 'application/pdf' }));
  assert.equal(up.error, null, JSON.stringify(up.error));
  for (const who of ['member', 'guest']) {
    const { data, error } = await stored(who, A, key);
    assert.equal(error, null, `${who}: ${error?.message}`);
    assert.equal(data.ausPdfAnhang, 'factur-x.xml');
    assert.equal(data.rechnung.nummer, '471102');
    assert.equal(data.extraktion.steuer_cent, 5687);
  }
});

test("the workspace's VAT id is the own party of the buyer check", async () => {
  const owner = U.owner.client;
  const { error } = await owner.from('workspaces').update({ company: { name: 'Bereich A GmbH', vat_id: 'DE 111 111 111' } }).eq('id', A.id);
  assert.equal(error, null, error?.message);
  const xml = read(CII).toString('utf8').replace('<ram:BuyerTradeParty>',
    '<ram:BuyerTradeParty><ram:SpecifiedTaxRegistration><ram:ID schemeID="VA">DE999999999</ram:ID></ram:SpecifiedTaxRegistration>');
  const { data } = await upload('member', A, new File([xml], 'r.xml', { type: 'text/xml' }));
  assert.ok(data.hinweise.includes('Diese Rechnung ist an Kunden AG Mitte (USt-IdNr. DE999999999) adressiert, nicht an diesen Bereich (DE 111 111 111). Bitte prüfen, ob sie überhaupt hierher gehört.'),
    JSON.stringify(data.hinweise));
  // The same file in workspace B (no VAT id there) has no such note.
  const other = await upload('bonly', B, new File([xml], 'r.xml', { type: 'text/xml' }));
  assert.equal(other.error, null);
  assert.ok(!other.data.hinweise.some((h) => h.startsWith('Diese Rechnung ist an')));
});

test('refusals: not an e-invoice, a scan, strangers and foreign keys', async () => {
  const foreignKey = keyIn(B, 'fremd.xml');
  assert.equal((await U.bonly.client.storage.from('documents').upload(foreignKey, new Blob([read(CII)], { type: 'text/xml' }))).error, null);
  const scanKey = keyIn(A, 'scan.pdf');
  assert.equal((await U.member.client.storage.from('documents').upload(scanKey, new Blob([SCAN], { type: 'application/pdf' }))).error, null);

  const cases = [
    ['a text file', upload('member', A, new File(['Hallo, hier ist keine Rechnung.'], 'notiz.txt', { type: 'text/plain' })), 422, NOT_EINVOICE],
    ['HTML named .xml', upload('member', A, new File(['<html><body/></html>'], 'x.xml', { type: 'text/xml' })), 422, NOT_EINVOICE],
    ['a PDF without attachment', upload('member', A, new File([SCAN], 's.pdf', { type: 'application/pdf' })), 422, NO_ATTACHMENT],
    ['a member of B uploading to A', upload('bonly', A, new File([read(CII)], 'r.xml', { type: 'text/xml' })), 403, 'Kein Zugriff auf diesen Bereich.'],
    ['an outsider reading a key of A', stored('outsider', A, scanKey), 403, 'Kein Zugriff auf diesen Bereich.'],
    ["B's key under workspace A", stored('member', A, foreignKey), 403, 'Diese Datei gehört nicht zu diesem Bereich.'],
    ["B's key under workspace B, by a member of A", stored('member', B, foreignKey), 403, 'Kein Zugriff auf diesen Bereich.'],
    ['a key escaping its folder', stored('member', A, `${A.id}/../${foreignKey}`), 400, 'Ungültiger Speicherort der Datei.'],
    ['a key that does not exist', stored('member', A, keyIn(A, 'fehlt.xml')), 404, 'Die Datei wurde nicht gefunden.'],
  ];
  for (const [what, call, status, message] of cases) {
    const r = await refusal(await call);
    assert.deepEqual(r, { status, message }, what);
  }
  // The stored scan gives the PDF message too; a file that is no PDF at all says why it did not open.
  assert.deepEqual(await refusal(await stored('member', A, scanKey)), { status: 422, message: NO_ATTACHMENT });
  const broken = await refusal(await upload('member', A, new File(['kein PDF'], 'kaputt.pdf', { type: 'application/pdf' })));
  assert.equal(broken.status, 422);
  assert.match(broken.message, /^Die Datei ließ sich nicht als PDF öffnen: /);
});

test('anonymous callers are refused; oversized uploads are cut off by the body limit', async () => {
  const anon = inst.client();
  const r = await refusal(await anon.functions.invoke(`erechnung-lesen?workspace_id=${A.id}&name=r.xml`, { body: new Blob([read(CII)], { type: 'text/xml' }) }));
  assert.equal(r.status, 401);
  const big = new Uint8Array(11 * 1024 * 1024);
  const tooBig = await refusal(await upload('member', A, new File([big], 'gross.pdf', { type: 'application/pdf' })));
  assert.equal(tooBig.status, 413);
  // Under the body limit the reader's own size message applies.
  const nine = await refusal(await upload('member', A, new File([new Uint8Array(9 * 1024 * 1024)], 'gross.pdf', { type: 'application/pdf' })));
  assert.deepEqual(nine, { status: 422, message: 'Die Datei ist 9.0 MB groß und damit zu groß zum Einlesen. Bitte die Werte von Hand eintragen — der Beleg ist gespeichert.' });
});
