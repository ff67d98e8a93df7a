// The document editor: header fields saved on leaving, custom fields, items, totals from the server,
// readiness, finalising, cancelling and payments. Finalised documents are shown read-only.
import { useEffect, useMemo, useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { AlertTriangle, ArrowLeft, Lock, Plus, Trash2, X } from 'lucide-react';
import { Button, ConfirmDialog, Dialog, Field, Input, Spinner } from '../../lib/ui/ui';
import { toast } from '../../lib/ui/toast';
import { centsToInput, formatCents, parseCentsOrNull } from '../../lib/money';
import { useFrame } from '../../core/frame/context';
import { clientFor } from '../../core/clients';
import {
  recipientFromContact, useDocFields, useDocMutations, useDocTypes, useDocument, useItems, useReadiness, useRecipients,
} from './api';
import {
  categoryLabel, contactLabel, customFieldRows, decimalText, descriptionRows, germanDateTime, kindLabel, kindPlural, offeredCategories, parseDiscount, parsePrice, parseQuantity,
  statusOf, taxGroupLabel, todayIso, withCustomValue, type Doc, type FieldDef, type Item,
} from './logic';
import { CommitArea, CommitInput, StatusChip } from './inputs';
import DocumentActions from '../print/document-actions';
import RecipientPicker from './recipient-picker';

interface Props { ws: string; id: string; onClose: () => void; onOpen: (id: string) => void }

export default function Editor({ ws, id, onClose, onOpen }: Props) {
  const doc = useDocument(ws, id);
  // A deleted or unreadable document: back to the list.
  useEffect(() => {
    if (doc.isError) onClose();
  }, [doc.isError, onClose]);
  if (doc.isPending || doc.isError) return <Spinner />;
  return <EditorBody ws={ws} d={doc.data} onClose={onClose} onOpen={onOpen} />;
}

function EditorBody({ ws, d, onClose, onOpen }: { ws: string; d: Doc; onClose: () => void; onOpen: (id: string) => void }) {
  const m = useDocMutations(ws, d.id);
  const items = useItems(ws, d.id);
  const types = useDocTypes(ws);
  const fields = useDocFields(ws);
  const smallBusiness = !!(useFrame().workspace as { small_business?: boolean }).small_business;
  const draft = d.status === 'draft';
  const ready = useReadiness(ws, d.id, [d.contact_id, d.delivery_date, d.issue_date, items.dataUpdatedAt], draft);
  const [ask, setAsk] = useState<'finalize' | 'cancel' | 'discard' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const status = statusOf(d.effective_status);
  const cancellable = !draft && !d.is_cancelled && d.doc_type !== 'cancellation';

  async function run<T>(p: Promise<T>): Promise<T | undefined> {
    setError(null);
    try {
      return await p;
    } catch (e) {
      setError((e as Error).message);
      return undefined;
    }
  }

  async function finalize() {
    setAsk(null);
    const r = await run(m.finalize.mutateAsync());
    if (r) toast(`Finalisiert als ${r.number ?? ''}.`);
  }
  async function cancel() {
    setAsk(null);
    const r = await run(m.cancel.mutateAsync());
    if (r) toast(`Storno ${r.number ?? ''} erzeugt.`);
  }
  async function discard() {
    const r = await run(m.remove.mutateAsync().then(() => true));
    setAsk(null);
    if (r) onClose();
  }

  const heading = d.number ?? (d.doc_type === 'quote' ? 'Neues Angebot' : 'Neue Rechnung');
  const kindFields = (fields.data ?? []).filter((x) => x.doc_type === d.doc_type && x.active !== false);
  return (
    <div className="stack inv-editor">
      <div><Button variant="link" onClick={onClose}><ArrowLeft size={14} />Alle {kindPlural(d.doc_type, types.data)}</Button></div>
      {error && (
        <div className="inv-errbox row" role="alert">
          <span className="spacer">{error}</span>
          <Button variant="ghost" small aria-label="Meldung schließen" onClick={() => setError(null)}><X size={14} /></Button>
        </div>
      )}
      {draft && ready.data && <ReadinessBox r={ready.data} />}

      <div className="row">
        <div className="spacer row">
          <h1 style={{ margin: 0 }}>{heading}</h1>
          <StatusChip status={d.effective_status} />
        </div>
        <DocumentActions ws={ws} doc={d} items={items.data ?? []} kindLabel={kindLabel(d.doc_type, types.data)}
          fields={customFieldRows(kindFields, d.custom_fields)} onError={setError} />
        {draft && (
          <>
            <Button variant="danger" onClick={() => setAsk('discard')}><Trash2 size={15} />Verwerfen</Button>
            <span title={ready.data && !ready.data.ready ? 'Es fehlen noch Pflichtangaben' : undefined}>
              <Button variant="primary" busy={m.finalize.isPending} disabled={!ready.data?.ready || m.finalize.isPending}
                onClick={() => setAsk('finalize')}><Lock size={15} />Finalisieren</Button>
            </span>
          </>
        )}
        {cancellable && <Button variant="danger" busy={m.cancel.isPending} onClick={() => setAsk('cancel')}>Stornieren</Button>}
      </div>
      {!draft && (
        <p className="muted" style={{ margin: 0 }}>
          Finalisiert am {germanDateTime(d.finalized_at)} — unveränderbar. Korrektur nur per Storno.
        </p>
      )}
      {d.is_cancelled && (
        <div className="warnbox" role="status">
          <AlertTriangle size={16} />
          <span>Diese Rechnung wurde storniert durch <CancellationLink ws={ws} id={d.id} number={d.cancelled_by_number ?? ''} onOpen={onOpen} />.
            {' '}Sie bleibt unverändert im Bestand — das verlangen die GoBD.</span>
        </div>
      )}

      <HeaderFields ws={ws} d={d} draft={draft} update={(p) => run(m.update.mutateAsync(p))} refuse={setError} />
      {kindFields.length > 0 && <CustomFields d={d} defs={kindFields} draft={draft} update={(p) => run(m.update.mutateAsync(p))} />}

      <ItemsTable items={items.data ?? []} loading={items.isPending} draft={draft} categories={offeredCategories(smallBusiness)}
        save={(row) => run(m.saveItem.mutateAsync(row))} remove={(itemId) => run(m.removeItem.mutateAsync(itemId))} />

      <div className="inv-bottom">
        <div className="stack" style={{ flex: 1 }}>
          {!!d.legal_notes?.length && (
            <section className="card">
              <h3>Pflichthinweise auf dem Beleg</h3>
              <ul className="inv-notes">{d.legal_notes.map((n, i) => <li key={i}>{n}</li>)}</ul>
            </section>
          )}
          {!draft && !d.is_cancelled && d.doc_type !== 'cancellation' && status !== 'cancelled' && <Payment d={d} add={(p) => m.addPayment.mutateAsync(p)} />}
        </div>
        <Totals d={d} />
      </div>

      {!draft && d.hash && (
        <p className="muted inv-hash">
          Prüfsumme: <code>{d.hash.slice(0, 32)}…</code> — jede nachträgliche Änderung würde die Kette nachweisbar brechen.
        </p>
      )}

      {ask === 'finalize' && (
        <Dialog title="Rechnung verbindlich festschreiben?" onClose={() => setAsk(null)}>
          <p style={{ margin: 0 }}>Sie bekommt dann eine fortlaufende Nummer und lässt sich danach nicht mehr ändern — Korrekturen nur noch per Storno. Das verlangen die GoBD.</p>
          <div className="row" style={{ justifyContent: 'flex-end' }}>
            <Button onClick={() => setAsk(null)}>Abbrechen</Button>
            <Button variant="primary" onClick={() => void finalize()}>Finalisieren</Button>
          </div>
        </Dialog>
      )}
      {ask === 'cancel' && (
        <ConfirmDialog title={`Rechnung ${d.number ?? ''} stornieren?`} confirmLabel="Stornieren" cancelLabel="Abbrechen"
          text="Es wird ein eigener Storno-Beleg mit negativem Betrag erzeugt. Die ursprüngliche Rechnung bleibt unverändert bestehen — so verlangen es die GoBD."
          onConfirm={() => void cancel()} onCancel={() => setAsk(null)} />
      )}
      {ask === 'discard' && (
        <ConfirmDialog title="Entwurf verwerfen?" text="Der Entwurf und seine Positionen werden gelöscht." confirmLabel="Verwerfen" cancelLabel="Abbrechen"
          busy={m.remove.isPending} onConfirm={() => void discard()} onCancel={() => setAsk(null)} />
      )}
    </div>
  );
}

function CancellationLink({ ws, id, number, onOpen }: { ws: string; id: string; number: string; onOpen: (id: string) => void }) {
  const q = useQuery({
    queryKey: ['cancellation_of', id],
    queryFn: async () => {
      const { data } = await clientFor(ws).from('documents_fin').select('id').eq('cancels_id', id).eq('status', 'finalized').limit(1);
      return (data?.[0]?.id as string | undefined) ?? null;
    },
  });
  if (!q.data) return <strong>{number}</strong>;
  return <button type="button" className="btn-link" onClick={() => onOpen(q.data!)}><strong>{number}</strong></button>;
}

function ReadinessBox({ r }: { r: { problems: string[]; hints: string[]; warnings: string[] } }) {
  if (!r.problems.length && !r.hints.length && !r.warnings.length) return null;
  return (
    <div className="stack inv-ready">
      {r.warnings.length > 0 && (
        <div className="warnbox" role="note">
          <AlertTriangle size={16} />
          <div>
            <strong>Steuerlicher Warnhinweis</strong>
            {r.warnings.map((w, i) => <p key={i} style={{ whiteSpace: 'pre-line', margin: '0.35rem 0' }}>{w}</p>)}
            <p style={{ margin: '0.35rem 0 0' }}>Diese Rechnung lässt sich trotzdem finalisieren — die Entscheidung liegt bei dir. Aber triff sie bewusst, und sprich im Zweifel mit deinem Steuerberater.</p>
          </div>
        </div>
      )}
      {r.problems.length > 0 && (
        <div className="inv-problems" role="status">
          <strong>Noch nicht finalisierbar — Pflichtangaben nach §14 UStG fehlen</strong>
          <ul>{r.problems.map((p, i) => <li key={i}>· {p}</li>)}</ul>
        </div>
      )}
      {r.hints.length > 0 && <ul className="muted inv-hints">{r.hints.map((h, i) => <li key={i}>{h}</li>)}</ul>}
    </div>
  );
}

type Update = (patch: Record<string, unknown>) => Promise<unknown>;

function HeaderFields({ ws, d, draft, update, refuse }: { ws: string; d: Doc; draft: boolean; update: Update; refuse: (msg: string) => void }) {
  const contacts = useRecipients(ws);
  const dateField = (col: 'issue_date' | 'delivery_date' | 'due_date') => (
    <CommitInput type="date" display={d[col] ?? ''} disabled={!draft}
      commit={(t) => {
        // Every document has an issue date; an emptied field keeps the stored one.
        if (col === 'issue_date' && !t) { refuse('Ein Beleg braucht ein Rechnungsdatum — das bisherige bleibt stehen.'); return; }
        return update({ [col]: t || null });
      }} />
  );
  const chosen = contacts.data?.find((c) => c.id === d.contact_id);
  const current = chosen ? contactLabel(chosen) : (d.recipient?.company || d.recipient?.name || (d.contact_id ? 'Kontakt' : ''));
  return (
    <div className="card form-grid">
      <Field label="Empfänger">
        <RecipientPicker contacts={contacts.data} current={current} disabled={!draft}
          onPick={(c) => void update({ contact_id: c.id, company_id: c.company_id, recipient: recipientFromContact(c) })}
          onClear={d.contact_id ? () => void update({ contact_id: null, company_id: null, recipient: {} }) : null} />
      </Field>
      <Field label="Rechnungsdatum">{dateField('issue_date')}</Field>
      <Field label="Leistungsdatum" hint="Bestimmt den Steuersatz. Fehlt es, gilt das Rechnungsdatum.">{dateField('delivery_date')}</Field>
      <Field label="Fällig am" hint="Leer = Zahlungsziel aus den Einstellungen.">{dateField('due_date')}</Field>
      <div style={{ gridColumn: '1 / -1' }}>
        <Field label="Einleitungstext">
          <CommitArea display={d.intro ?? ''} disabled={!draft} rows={() => 2}
            placeholder={draft ? 'für die folgenden Leistungen erlaube ich mir zu berechnen:' : undefined}
            commit={(t) => update({ intro: t.trim() ? t : null })} />
        </Field>
      </div>
    </div>
  );
}

function CustomFields({ d, defs, draft, update }: { d: Doc; defs: FieldDef[]; draft: boolean; update: Update }) {
  const save = (key: string, value: string) => update({ custom_fields: withCustomValue(d.custom_fields, key, value) });
  return (
    <section className="card stack">
      <h3 style={{ margin: 0 }}>Eigene Felder</h3>
      <div className="form-grid">
        {defs.map((f) => {
          const v = d.custom_fields?.[f.key];
          const display = v === null || v === undefined ? '' : Array.isArray(v) ? v.join(', ') : String(v);
          const label = f.label + (f.required ? ' *' : '');
          let input;
          if (f.field_type === 'select') {
            input = (
              <select className="select" value={display} disabled={!draft} onChange={(e) => void save(f.key, e.target.value)}>
                <option value="">— bitte wählen —</option>
                {display && !(f.options ?? []).includes(display) && <option value={display}>{display}</option>}
                {(f.options ?? []).map((o) => <option key={o} value={o}>{o}</option>)}
              </select>
            );
          } else if (f.field_type === 'multiline') {
            input = <CommitArea display={display} disabled={!draft} rows={(t) => descriptionRows(t)} commit={(t) => save(f.key, t)} />;
          } else {
            const type = f.field_type === 'number' ? 'number' : f.field_type === 'date' ? 'date' : 'text';
            input = <CommitInput type={type} display={display} disabled={!draft} commit={(t) => save(f.key, t)} />;
          }
          return <Field key={f.id} label={label}>{input}</Field>;
        })}
      </div>
    </section>
  );
}

type SaveItem = (row: { id?: string } & Record<string, unknown>) => Promise<unknown>;

function ItemsTable({ items, loading, draft, categories, save, remove }:
  { items: Item[]; loading: boolean; draft: boolean; categories: string[]; save: SaveItem; remove: (id: string) => Promise<unknown> }) {
  const [adding, setAdding] = useState(false);
  async function add() {
    setAdding(true);
    await save({ position: items.length, description: '', quantity: 1, unit: 'Stück', unit_price_net_cents: 0, discount_percent: 0, tax_category: categories[0] });
    setAdding(false);
  }
  return (
    <section className="card inv-items">
      <table className="inv-table">
        <thead>
          <tr>
            <th>Beschreibung</th><th className="num">Menge</th><th>Einheit</th><th className="num">Einzelpreis</th>
            <th className="num">Rabatt</th><th>Steuer</th><th className="num">Netto</th>{draft && <th aria-label="Aktionen" />}
          </tr>
        </thead>
        <tbody>
          {items.map((it) => <ItemRow key={it.id} it={it} draft={draft} categories={categories} save={save} remove={remove} />)}
        </tbody>
      </table>
      {loading ? <Spinner /> : items.length === 0 && <p className="muted" style={{ margin: '0.75rem 0' }}>Noch keine Positionen.</p>}
      {draft && <Button small busy={adding} onClick={() => void add()}><Plus size={14} />Position hinzufügen</Button>}
    </section>
  );
}

function ItemRow({ it, draft, categories, save, remove }:
  { it: Item; draft: boolean; categories: string[]; save: SaveItem; remove: (id: string) => Promise<unknown> }) {
  const cats = categories.includes(it.tax_category) ? categories : [it.tax_category, ...categories];
  return (
    <tr>
      <td className="inv-desc">
        <CommitArea aria-label="Beschreibung" display={it.description ?? ''} disabled={!draft} rows={descriptionRows}
          commit={(t) => save({ id: it.id, description: t })} />
      </td>
      <td className="num w-qty">
        <CommitInput aria-label="Menge" inputMode="decimal" display={decimalText(it.quantity)} disabled={!draft}
          commit={(t) => { const q = parseQuantity(t); if (q === null) return; return save({ id: it.id, quantity: q }); }} />
      </td>
      <td className="w-unit">
        <CommitInput aria-label="Einheit" display={it.unit ?? ''} disabled={!draft} commit={(t) => save({ id: it.id, unit: t })} />
      </td>
      <td className="num w-price">
        <CommitInput aria-label="Einzelpreis" inputMode="decimal" display={centsToInput(it.unit_price_net_cents ?? 0)} disabled={!draft}
          commit={(t, show) => {
            const c = parsePrice(t);
            if (c === null) return;
            show(centsToInput(c));
            return save({ id: it.id, unit_price_net_cents: c });
          }} />
      </td>
      <td className="num w-disc">
        <CommitInput aria-label="Rabatt" inputMode="decimal" display={decimalText(it.discount_percent)} disabled={!draft}
          commit={(t, show) => {
            const v = parseDiscount(t);
            if (v === null) return;
            show(decimalText(v));
            return save({ id: it.id, discount_percent: v });
          }} />
      </td>
      <td className="w-tax">
        <select className="select" aria-label="Steuer" value={it.tax_category} disabled={!draft}
          onChange={(e) => void save({ id: it.id, tax_category: e.target.value })}>
          {cats.map((c) => <option key={c} value={c}>{categoryLabel(c)}</option>)}
        </select>
      </td>
      <td className="num inv-line">{formatCents(it.line_net_cents)}</td>
      {draft && (
        <td><Button variant="ghost" small aria-label="Position entfernen" title="Position entfernen" onClick={() => void remove(it.id)}><Trash2 size={14} /></Button></td>
      )}
    </tr>
  );
}

function Totals({ d }: { d: Doc }) {
  const paid = d.paid_cents ?? 0;
  return (
    <section className="card inv-totals" aria-label="Summen">
      <dl>
        <dt>Nettobetrag</dt><dd>{formatCents(d.total_net_cents)}</dd>
        {(d.tax_groups ?? []).map((g) => (
          <div key={g.tax_category} className="inv-group">
            <dt title={g.note ?? undefined}>{taxGroupLabel(g)}{g.note ? <small className="muted"> ({g.note})</small> : null}</dt>
            <dd>{formatCents(g.tax)}</dd>
          </div>
        ))}
        <dt className="inv-gross">Gesamtbetrag</dt><dd className="inv-gross">{formatCents(d.total_gross_cents)}</dd>
        {paid !== 0 && (
          <>
            <dt>Bezahlt</dt><dd>{formatCents(paid)}</dd>
            <dt>Offen</dt><dd>{formatCents(d.open_cents)}</dd>
          </>
        )}
      </dl>
    </section>
  );
}

function Payment({ d, add }: { d: Doc; add: (p: { amount_cents: number; paid_on: string }) => Promise<unknown> }) {
  const open = d.open_cents ?? 0;
  const [amount, setAmount] = useState(() => centsToInput(Math.max(0, open)));
  const [date, setDate] = useState(todayIso());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setAmount(centsToInput(Math.max(0, open))), [open]);
  const cents = useMemo(() => parseCentsOrNull(amount), [amount]);
  if (open <= 0) return <p className="ok" role="status">Vollständig bezahlt.</p>;
  async function book() {
    if (cents === null || cents <= 0 || busy) return;
    setBusy(true);
    setError(null);
    try {
      await add({ amount_cents: cents, paid_on: date });
      toast(`Zahlung über ${formatCents(cents)} gebucht.`);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  }
  return (
    <section className="card stack">
      <h3 style={{ margin: 0 }}>Zahlung erfassen</h3>
      <form className="row inv-pay" onSubmit={(e) => { e.preventDefault(); void book(); }}>
        <Field label="Betrag"><Input inputMode="decimal" value={amount} onChange={(e) => setAmount(e.target.value)} /></Field>
        <Field label="Zahlungsdatum"><Input type="date" value={date} onChange={(e) => setDate(e.target.value)} /></Field>
        <Button type="submit" variant="primary" busy={busy}>Buchen</Button>
      </form>
      {error && <p className="err" role="alert">{error}</p>}
    </section>
  );
}
