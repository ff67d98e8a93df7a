// Commercial documents against a live server: defaults, totals with dated rates, readiness,
// finalising with numbers and the audit chain, cancellation, immutability through every REST
// and rpc path, number ranges, tax periods, concurrent finalising and the check-chain command.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { startInstance, createWorkspace, randomPassword, serverBin } from './harness.mjs';

const execFileP = promisify(execFile);
let inst, boss, W, SB, member, admin;
const year = new Date().getUTCFullYear();

function ok({ data, error, status }) {
  if (error) throw new Error(`unexpected error (HTTP ${status}): ${JSON.stringify(error)}`);
  return data;
}
function refused(res, pattern) {
  assert.ok(res.error, `expected a refusal, got HTTP ${res.status} ${JSON.stringify(res.data)}`);
  assert.ok(res.status >= 400 && res.status < 500, `expected a 4xx, got ${res.status}: ${res.error.message}`);
  if (pattern) assert.match(res.error.message, pattern);
}

const profile = {
  name: 'Muster Werkstatt GmbH', street: 'Hauptstraße 1', zip: '10115', city: 'Berlin',
  email: 'buero@muster.test', tax_number: '12/345/67890', vat_id: 'DE111111111', iban: 'DE02100100109307118603',
  logo: 'data:image/png;base64,AAAA',
};
const customer = {
  company: 'Kunde AG', name: 'Erika Beispiel', email: 'erika@kunde.test', vat_id: 'DE999999999',
  address: { street: 'Ring 5', zip: '80331', city: 'München', country: 'DE' },
};

async function draft(client, ws, fields = {}, items = [{ description: 'Beratung', quantity: 2, unit_price_net_cents: 10000 }]) {
  const doc = ok(await client.from('documents_fin').insert({ workspace_id: ws, doc_type: 'invoice', recipient: customer, ...fields }).select().single());
  if (items.length) ok(await client.from('document_items').insert(items.map((i) => ({ document_id: doc.id, ...i }))));
  ok(await client.rpc('recalc_document', { p_document_id: doc.id }));
  return doc;
}
async function view(client, id) {
  return ok(await client.from('documents_view').select('*').eq('id', id).single());
}
async function finalized(client, ws, fields, items) {
  const d = await draft(client, ws, fields, items);
  return ok(await client.rpc('finalize_document', { p_document_id: d.id }));
}

before(async () => {
  inst = await startInstance();
  boss = await inst.signIn(inst.owner.email, inst.owner.password);
  W = await createWorkspace(boss.client, 'Werkstatt');
  SB = await createWorkspace(boss.client, 'Kleinbetrieb');
  ok(await boss.client.from('workspaces').update({ company: profile, default_payment_days: 10, default_payment_terms: 'Zahlbar binnen 10 Tagen.' }).eq('id', W.id));
  ok(await boss.client.from('workspaces').update({ company: profile, small_business: true, small_business_note: 'Kein Steuerausweis nach § 19 UStG.' }).eq('id', SB.id));
  for (const [name, role] of [['mitarbeiter', 'member'], ['verwaltung', 'admin']]) {
    const email = `${name}@werkstatt.test`;
    const password = randomPassword();
    await inst.addMember(W.id, email, role, password);
    const s = await inst.signIn(email, password);
    if (role === 'member') member = s; else admin = s;
  }
});
after(async () => { await inst?.close(); });

describe('drafts and totals', () => {
  test('a new workspace carries the German rates with their history', async () => {
    const rates = ok(await boss.client.from('tax_rates').select('category,rate,valid_from,valid_to').eq('workspace_id', W.id).order('category').order('valid_from'));
    const std = rates.filter((r) => r.category === 'standard').map((r) => [Number(r.rate), r.valid_from, r.valid_to]);
    assert.deepEqual(std, [[19, '2007-01-01', '2020-06-30'], [16, '2020-07-01', '2020-12-31'], [19, '2021-01-01', null]]);
    const red = rates.filter((r) => r.category === 'reduced').map((r) => Number(r.rate));
    assert.deepEqual(red, [7, 5, 7]);
    for (const c of ['zero', 'exempt', 'reverse_charge', 'intra_community', 'small_business'])
      assert.equal(Number(rates.find((r) => r.category === c)?.rate), 0, c);
    // A member without settings rights still reads them (the editor needs them).
    assert.equal(ok(await member.client.from('tax_rates').select('id').eq('workspace_id', W.id)).length, rates.length);
  });

  test('the server fills the defaults of a new document', async () => {
    const d = ok(await member.client.from('documents_fin').insert({ workspace_id: W.id, doc_type: 'invoice' }).select().single());
    const today = new Date().toISOString().slice(0, 10);
    assert.equal(d.status, 'draft');
    assert.equal(d.number, null);
    assert.equal(d.issue_date, today);
    assert.equal(d.currency, 'EUR');
    assert.equal(d.due_date, new Date(Date.parse(today + 'T12:00:00Z') + 10 * 864e5).toISOString().slice(0, 10));
    assert.equal(d.payment_terms, 'Zahlbar binnen 10 Tagen.');
    assert.ok(d.outro);
    assert.deepEqual(d.legal_notes, []);
    const s = ok(await boss.client.from('documents_fin').insert({ workspace_id: SB.id, doc_type: 'invoice' }).select().single());
    assert.deepEqual(s.legal_notes, ['Kein Steuerausweis nach § 19 UStG.']);
    // New lines of a small business default to its category.
    const it = ok(await boss.client.from('document_items').insert({ document_id: s.id, description: 'Reparatur', unit_price_net_cents: 5000 }).select().single());
    assert.equal(it.tax_category, 'small_business');
    assert.equal(it.position, 0);
    const v = ok(await boss.client.rpc('recalc_document', { p_document_id: s.id }));
    assert.equal(v.total_gross_cents, 5000);
    assert.equal(v.total_tax_cents, 0);
    // Drafts can be deleted, items with them — by a role with the delete right.
    assert.equal(ok(await member.client.from('documents_fin').delete().eq('id', d.id).select()).length, 0);
    ok(await boss.client.from('documents_fin').delete().eq('id', d.id));
    assert.equal(ok(await member.client.from('documents_fin').select('id').eq('id', d.id)).length, 0);
  });

  test('recalc_document: line amounts, one group per category, dated rates', async () => {
    const cases = [
      { name: 'mixed with discount and credit line', delivery: null,
        items: [
          { description: 'A', quantity: '2.5', unit_price_net_cents: 1999, discount_percent: 0, tax_category: 'standard' },
          { description: 'B', quantity: 1, unit_price_net_cents: 20000, discount_percent: 10, tax_category: 'standard' },
          { description: 'C', quantity: 1, unit_price_net_cents: -2500, tax_category: 'standard' },
          { description: 'D', quantity: '1.25', unit_price_net_cents: 800, tax_category: 'reduced' },
          { description: 'E', quantity: 1, unit_price_net_cents: 5000, tax_category: 'reverse_charge' },
        ],
        lines: [4998, 18000, -2500, 1000, 5000],
        groups: [['standard', '19', 20498, 3895], ['reduced', '7', 1000, 70], ['reverse_charge', '0', 5000, 0]] },
      { name: 'delivery in 2020-08 gets 16 % and 5 %', delivery: '2020-08-15',
        items: [{ description: 'A', unit_price_net_cents: 10000 }, { description: 'B', unit_price_net_cents: 10000, tax_category: 'reduced' }],
        lines: [10000, 10000], groups: [['standard', '16', 10000, 1600], ['reduced', '5', 10000, 500]] },
      { name: 'delivery in 2020-06 gets 19 %', delivery: '2020-06-30',
        items: [{ description: 'A', unit_price_net_cents: 10000 }], lines: [10000], groups: [['standard', '19', 10000, 1900]] },
    ];
    for (const c of cases) {
      const d = await draft(member.client, W.id, { delivery_date: c.delivery }, c.items);
      const v = await view(member.client, d.id);
      const items = ok(await member.client.from('document_items').select('line_net_cents').eq('document_id', d.id).order('position'));
      assert.deepEqual(items.map((i) => i.line_net_cents), c.lines, c.name);
      assert.deepEqual(v.tax_groups.map((g) => [g.tax_category, String(g.rate), g.net, g.tax]), c.groups, c.name);
      const net = c.lines.reduce((a, b) => a + b, 0);
      const tax = c.groups.reduce((a, g) => a + g[3], 0);
      assert.equal(v.total_net_cents, net, c.name);
      assert.equal(v.total_tax_cents, tax, c.name);
      assert.equal(v.total_gross_cents, net + tax, c.name);
      assert.equal(v.effective_status, 'draft');
    }
  });

  test('bad item values are refused with a clear message', async () => {
    const d = await draft(member.client, W.id);
    for (const [fields, re] of [
      [{ quantity: 0 }, /Menge/], [{ quantity: -1 }, /Menge/], [{ discount_percent: 150 }, /Rabatt/],
      [{ tax_category: 'luxus' }, /Steuerkategorie/],
    ]) refused(await member.client.from('document_items').insert({ document_id: d.id, description: 'x', ...fields }), re);
    refused(await member.client.rpc('recalc_document', { p_document_id: 'kein-beleg' }));
    refused(await member.client.rpc('recalc_document', { p_document_id: '00000000-0000-4000-8000-00000000abcd' }), /nicht gefunden/);
  });
});

describe('readiness, finalising and cancelling', () => {
  test('check_invoice_ready lists problems, hints and non-blocking warnings', async () => {
    const bare = await draft(member.client, W.id, { recipient: {} }, [{ description: '', unit_price_net_cents: 90000 }]);
    const r1 = ok(await member.client.rpc('check_invoice_ready', { p_document_id: bare.id }));
    assert.equal(r1.ready, false);
    assert.ok(r1.problems.some((p) => /Kein Empfänger/.test(p)), r1.problems.join('|'));
    assert.ok(r1.problems.some((p) => /Bezeichnung/.test(p)));
    const rc = await draft(member.client, W.id, { recipient: { ...customer, vat_id: '' } },
      [{ description: 'Montage', unit_price_net_cents: 50000, tax_category: 'reverse_charge' }]);
    const r2 = ok(await member.client.rpc('check_invoice_ready', { p_document_id: rc.id }));
    assert.equal(r2.ready, true, r2.problems.join('|'));
    assert.ok(r2.warnings.some((w) => /13b/.test(w)), r2.warnings.join('|'));
    assert.ok(Array.isArray(r2.hints));
    refused(await boss.client.rpc('finalize_document', { p_document_id: bare.id }), /Pflichtangaben/);
  });

  test('finalising needs the finalize right and freezes the document', async () => {
    const d = await draft(member.client, W.id, { delivery_date: `${year}-01-02` });
    refused(await member.client.rpc('finalize_document', { p_document_id: d.id }), /festschreiben/);
    const f = ok(await admin.client.rpc('finalize_document', { p_document_id: d.id }));
    assert.equal(f.status, 'finalized');
    assert.match(f.number, new RegExp(`^RE-${year}-\\d{4}$`));
    assert.match(f.hash, /^[0-9a-f]{64}$/);
    assert.match(f.prev_hash, /^[0-9a-f]{64}$/);
    assert.ok(f.finalized_at);
    assert.equal(f.issuer.name, profile.name);
    assert.equal(f.issuer.logo, undefined);
    assert.equal(f.recipient.company, 'Kunde AG');
    assert.equal(f.effective_status, 'open');
    assert.equal(f.open_cents, 23800);
    refused(await admin.client.rpc('finalize_document', { p_document_id: d.id }), /bereits finalisiert/);
    // Payments move the effective status.
    ok(await member.client.from('payments').insert({ workspace_id: W.id, document_id: d.id, amount_cents: 10000, paid_on: `${year}-01-20` }));
    let v = await view(member.client, d.id);
    assert.deepEqual([v.paid_cents, v.open_cents, v.effective_status], [10000, 13800, 'partial']);
    ok(await member.client.from('payments').insert({ workspace_id: W.id, document_id: d.id, amount_cents: 13800 }));
    v = await view(member.client, d.id);
    assert.deepEqual([v.paid_cents, v.open_cents, v.effective_status], [23800, 0, 'paid']);
    refused(await member.client.from('payments').insert({ workspace_id: W.id, document_id: d.id, amount_cents: 0 }), /größer als 0/);
    const dr = await draft(member.client, W.id);
    refused(await member.client.from('payments').insert({ workspace_id: W.id, document_id: dr.id, amount_cents: 100 }), /finalisierte/);
  });

  test('the recipient is frozen from the chosen contact and its company', async () => {
    const co = ok(await boss.client.from('companies').insert({ workspace_id: W.id, name: 'Hafen GmbH', legal_name: 'Hafen Logistik GmbH', vat_id: 'DE222222222', address: { street: 'Kai 3', zip: '20457', city: 'Hamburg' } }).select().single());
    const ct = ok(await boss.client.from('contacts').insert({ workspace_id: W.id, first_name: 'Jan', last_name: 'Kai', email: 'jan@hafen.test', company_id: co.id }).select().single());
    const d = await draft(boss.client, W.id, { recipient: {}, contact_id: ct.id });
    const r = ok(await boss.client.rpc('check_invoice_ready', { p_document_id: d.id }));
    assert.equal(r.ready, true, r.problems.join('|'));
    const f = ok(await boss.client.rpc('finalize_document', { p_document_id: d.id }));
    assert.deepEqual(f.recipient, { company: 'Hafen Logistik GmbH', name: 'Jan Kai', email: 'jan@hafen.test', vat_id: 'DE222222222',
      address: { street: 'Kai 3', zip: '20457', city: 'Hamburg', country: '' } });
    // Later edits of the contact leave the finalised document alone.
    ok(await boss.client.from('contacts').update({ email: 'neu@hafen.test' }).eq('id', ct.id));
    assert.equal((await view(boss.client, f.id)).recipient.email, 'jan@hafen.test');
  });

  test('an overdue invoice shows as overdue', async () => {
    const f = await finalized(boss.client, W.id, { issue_date: `${year}-01-01`, due_date: '2020-01-01' });
    const v = await view(boss.client, f.id);
    assert.equal(v.effective_status, 'overdue');
  });

  test('cancelling creates a finalised cancellation with negated amounts and its own number', async () => {
    const f = await finalized(boss.client, W.id, {}, [
      { description: 'A', quantity: '1.5', unit_price_net_cents: 1001 },
      { description: 'B', quantity: 3, unit_price_net_cents: 333, tax_category: 'reduced', discount_percent: '12.5' },
    ]);
    refused(await member.client.rpc('cancel_document', { p_document_id: f.id }), /festschreiben/);
    const c = ok(await boss.client.rpc('cancel_document', { p_document_id: f.id }));
    assert.equal(c.doc_type, 'cancellation');
    assert.equal(c.status, 'finalized');
    assert.match(c.number, new RegExp(`^ST-${year}-\\d{4}$`));
    assert.equal(c.total_net_cents, -f.total_net_cents);
    assert.equal(c.total_tax_cents, -f.total_tax_cents);
    assert.equal(c.total_gross_cents, -f.total_gross_cents);
    assert.deepEqual(c.tax_groups.map((g) => [g.tax_category, g.net, g.tax, g.gross]), f.tax_groups.map((g) => [g.tax_category, -g.net, -g.tax, -g.gross]));
    const items = ok(await boss.client.from('document_items').select('line_net_cents,unit_price_net_cents').eq('document_id', c.id).order('position'));
    assert.deepEqual(items.map((i) => i.unit_price_net_cents), [-1001, -333]);
    assert.equal(items.reduce((a, i) => a + i.line_net_cents, 0), c.total_net_cents);
    const o = await view(boss.client, f.id);
    assert.equal(o.is_cancelled, true);
    assert.equal(o.cancelled_by_number, c.number);
    assert.equal(o.effective_status, 'cancelled');
    assert.equal(o.hash, f.hash);
    refused(await boss.client.rpc('cancel_document', { p_document_id: f.id }), /bereits storniert/);
    refused(await boss.client.rpc('cancel_document', { p_document_id: c.id }), /Storno-Beleg/);
    refused(await boss.client.from('payments').insert({ workspace_id: W.id, document_id: f.id, amount_cents: 100 }), /storniert/);
    // A cancellation is made only by cancelling.
    refused(await boss.client.from('documents_fin').insert({ workspace_id: W.id, doc_type: 'cancellation' }), /Stornieren/);
  });

  test('every kind draws from its own range without colliding', async () => {
    const numbers = [];
    for (const kind of ['quote', 'order_confirmation', 'delivery_note', 'credit_note']) {
      const f = await finalized(boss.client, W.id, { doc_type: kind });
      numbers.push(f.number);
    }
    assert.equal(new Set(numbers).size, numbers.length, numbers.join(' '));
    assert.match(numbers[0], new RegExp(`^AN-${year}-0001$`));
    const kinds = ok(await boss.client.from('number_ranges').select('doc_type,pattern').eq('workspace_id', W.id));
    assert.equal(new Set(kinds.map((k) => k.pattern)).size, kinds.length);
  });
});

describe('immutability of finalised documents', () => {
  test('no REST or rpc path changes or deletes a finalised document or its items', async () => {
    const f = await finalized(boss.client, W.id);
    const [item] = ok(await boss.client.from('document_items').select('*').eq('document_id', f.id));
    const before = await view(boss.client, f.id);
    const other = await draft(boss.client, W.id);
    const attempts = [
      ['update intro', () => boss.client.from('documents_fin').update({ intro: 'geändert' }).eq('id', f.id)],
      ['update totals', () => boss.client.from('documents_fin').update({ total_gross_cents: 1 }).eq('id', f.id)],
      ['update design', () => boss.client.from('documents_fin').update({ design: { accent: '#000000' } }).eq('id', f.id)],
      ['back to draft', () => boss.client.from('documents_fin').update({ status: 'draft' }).eq('id', f.id)],
      ['new number', () => boss.client.from('documents_fin').update({ number: 'RE-X' }).eq('id', f.id)],
      ['new hash', () => boss.client.from('documents_fin').update({ hash: 'abc' }).eq('id', f.id)],
      ['upsert', () => boss.client.from('documents_fin').upsert({ id: f.id, workspace_id: W.id, doc_type: 'invoice', intro: 'x' })],
      ['delete', () => boss.client.from('documents_fin').delete().eq('id', f.id)],
      ['update item', () => boss.client.from('document_items').update({ unit_price_net_cents: 1 }).eq('id', item.id)],
      ['upsert item', () => boss.client.from('document_items').upsert({ ...item, description: 'neu' })],
      ['add item', () => boss.client.from('document_items').insert({ document_id: f.id, description: 'neu', unit_price_net_cents: 5 })],
      ['move item away', () => boss.client.from('document_items').update({ document_id: other.id }).eq('id', item.id)],
      ['delete item', () => boss.client.from('document_items').delete().eq('id', item.id)],
      ['recalc', () => boss.client.rpc('recalc_document', { p_document_id: f.id })],
      ['finalize again', () => boss.client.rpc('finalize_document', { p_document_id: f.id })],
      ['write the view', () => boss.client.from('documents_view').update({ intro: 'x' }).eq('id', f.id).select()],
      ['insert into the view', () => boss.client.from('documents_view').insert({ workspace_id: W.id, doc_type: 'invoice' })],
    ];
    for (const [name, run] of attempts) {
      const res = await run();
      const changedRows = Array.isArray(res.data) ? res.data.length : 0;
      assert.ok(res.error || changedRows === 0, `${name}: not refused (HTTP ${res.status})`);
      if (name !== 'write the view') assert.ok(res.error, `${name}: no error (HTTP ${res.status})`);
    }
    const after = await view(boss.client, f.id);
    assert.deepEqual(after, before);
    const itemsAfter = ok(await boss.client.from('document_items').select('*').eq('document_id', f.id));
    assert.deepEqual(itemsAfter, [item]);
    // Later steps may still record their own columns (dunning level).
    ok(await boss.client.from('documents_fin').update({ dunning_level: 1 }).eq('id', f.id));
  });

  test('a draft cannot be given server-set columns', async () => {
    const d = await draft(boss.client, W.id);
    for (const patch of [{ status: 'finalized' }, { number: 'RE-1' }, { hash: 'x' }, { issuer: { name: 'Fremd' } }])
      refused(await boss.client.from('documents_fin').update(patch).eq('id', d.id), /setzt der Server/);
    refused(await boss.client.from('documents_fin').insert({ workspace_id: W.id, status: 'finalized', number: 'RE-1' }));
  });

  test('number ranges only rise, tax periods never overlap', async () => {
    const [range] = ok(await boss.client.from('number_ranges').select('*').eq('workspace_id', W.id).eq('doc_type', 'invoice').eq('year', year));
    refused(await boss.client.from('number_ranges').update({ current_value: range.current_value - 1 }).eq('id', range.id), /nur erhöhen/);
    refused(await boss.client.from('number_ranges').update({ current_value: 0 }).eq('id', range.id), /nur erhöhen/);
    refused(await boss.client.from('number_ranges').delete().eq('id', range.id), /bleibt bestehen/);
    refused(await boss.client.from('number_ranges').update({ pattern: 'RE-{YYYY}' }).eq('id', range.id), /Zähler/);
    // Without settings rights nothing is written.
    const byMember = await member.client.from('number_ranges').update({ current_value: 999 }).eq('id', range.id).select();
    assert.ok(byMember.error || byMember.data.length === 0);
    const [still] = ok(await boss.client.from('number_ranges').select('current_value').eq('id', range.id));
    assert.equal(still.current_value, range.current_value);
    ok(await boss.client.from('number_ranges').update({ current_value: 1233, pattern: 'RE-{YY}/{NNN}' }).eq('id', range.id));
    const f = await finalized(boss.client, W.id);
    assert.equal(f.number, `RE-${String(year).slice(2)}/1234`);

    const base = { workspace_id: W.id, category: 'standard', label: 'Test' };
    refused(await boss.client.from('tax_rates').insert({ ...base, rate: 20, valid_from: '2030-01-01' }), /bereits ein Satz/);
    refused(await boss.client.from('tax_rates').insert({ ...base, rate: 16, valid_from: '2020-12-31', valid_to: '2020-12-31' }), /bereits ein Satz/);
    const [open] = ok(await boss.client.from('tax_rates').select('*').eq('workspace_id', W.id).eq('category', 'standard').is('valid_to', null));
    ok(await boss.client.from('tax_rates').update({ valid_to: '2029-12-31' }).eq('id', open.id));
    const added = ok(await boss.client.from('tax_rates').insert({ ...base, rate: 20, valid_from: '2030-01-01' }).select().single());
    refused(await boss.client.from('tax_rates').update({ valid_from: '2029-06-01' }).eq('id', added.id), /bereits ein Satz/);
    refused(await boss.client.from('tax_rates').update({ valid_to: null }).eq('id', open.id), /bereits ein Satz/);
    refused(await boss.client.from('tax_rates').insert({ ...base, category: 'reduced', rate: 150, valid_from: '2040-01-01' }), /Steuersatz/);
  });
});

describe('numbers under load', () => {
  test('8 clients finalise 400 drafts of one kind at once: distinct numbers without gaps', async () => {
    const ws = await createWorkspace(boss.client, 'Lasttest');
    ok(await boss.client.from('workspaces').update({ company: profile }).eq('id', ws.id));
    const docs = ok(await boss.client.from('documents_fin').insert(
      Array.from({ length: 400 }, () => ({ workspace_id: ws.id, doc_type: 'invoice', recipient: customer }))).select('id'));
    ok(await boss.client.from('document_items').insert(docs.map((d, i) => ({ document_id: d.id, description: `Posten ${i}`, unit_price_net_cents: 100 + i }))));
    const clients = [];
    for (let i = 0; i < 8; i++) clients.push((await inst.signIn(inst.owner.email, inst.owner.password)).client);
    const queue = docs.map((d) => d.id);
    const results = [];
    await Promise.all(clients.map(async (c) => {
      for (let id = queue.shift(); id; id = queue.shift()) {
        results.push(ok(await c.rpc('finalize_document', { p_document_id: id })));
      }
    }));
    assert.equal(results.length, 400);
    const counters = results.map((r) => Number(r.number.match(/^RE-\d{4}-(\d{4})$/)[1])).sort((a, b) => a - b);
    assert.deepEqual(counters, Array.from({ length: 400 }, (_, i) => i + 1));
    const seqs = results.map((r) => r.chain_seq).sort((a, b) => a - b);
    assert.deepEqual(seqs, Array.from({ length: 400 }, (_, i) => i + 1));
    const out = await inst.admin('check-chain', '--data', inst.dataDir, '--workspace', ws.id);
    const report = JSON.parse(out.trim());
    assert.equal(report.ok, true, report.message);
    assert.equal(report.documents, 400);
  });
});

describe('check-chain', () => {
  test('finds a row changed behind the server\'s back and names it', async () => {
    const ws = await createWorkspace(boss.client, 'Kettenprobe');
    ok(await boss.client.from('workspaces').update({ company: profile }).eq('id', ws.id));
    const docs = [];
    for (let i = 0; i < 4; i++) docs.push(await finalized(boss.client, ws.id, {}, [{ description: `Leistung ${i}`, unit_price_net_cents: 1000 * (i + 1) }]));
    const run = async () => {
      try {
        const { stdout } = await execFileP(serverBin, ['check-chain', '--data', inst.dataDir, '--workspace', ws.id, ...inst.dbArgs()]);
        return { code: 0, report: JSON.parse(stdout.trim()) };
      } catch (e) {
        return { code: e.code, report: JSON.parse(String(e.stdout).trim()) };
      }
    };
    let r = await run();
    assert.equal(r.code, 0, r.report.message);
    assert.equal(r.report.documents, 4);
    // Edit the stored data directly: the amount of the second invoice.
    const sql = `UPDATE documents_fin SET total_gross_cents = total_gross_cents + 100 WHERE id = '${docs[1].id}'`;
    if (inst.pgBase) await execFileP('psql', [`${inst.pgBase} dbname=${inst.pgName}`, '-qc', sql]);
    else await execFileP('sqlite3', [path.join(inst.dataDir, 'kontorra.db'), sql]);
    r = await run();
    assert.equal(r.code, 1);
    assert.equal(r.report.ok, false);
    assert.equal(r.report.broken_document_id, docs[1].id);
    assert.equal(r.report.broken_number, docs[1].number);
    assert.match(r.report.message, new RegExp(docs[1].number));
    // An item of the first one, changed the same way, is found first.
    const sql2 = `UPDATE document_items SET description = 'anders' WHERE document_id = '${docs[0].id}'`;
    if (inst.pgBase) await execFileP('psql', [`${inst.pgBase} dbname=${inst.pgName}`, '-qc', sql2]);
    else await execFileP('sqlite3', [path.join(inst.dataDir, 'kontorra.db'), sql2]);
    r = await run();
    assert.equal(r.report.broken_document_id, docs[0].id);
  });
});
