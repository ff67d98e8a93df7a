// Settings tab "Steuern & Konten": dated tax rates and number ranges with the number preview.
import '../invoices.css';
import { useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { Plus, Trash2 } from 'lucide-react';
import { Button, ConfirmDialog, Dialog, Field, Input, Select } from '../../../lib/ui/ui';
import { useFrame } from '../../../core/frame/context';
import { clientFor } from '../../../core/clients';
import { useLive } from '../../../core/live';
import { Section } from '../../settings/section';
import { keys, useRanges, useTaxRates, write, type NumberRange } from '../api';
import {
  BUILTIN_KINDS, categoryLabel, defaultPattern, overlaps, parseCounter, previewNumber, rateActive, TAX_CATEGORIES, todayIso, type TaxRate,
} from '../logic';
import { CommitInput } from '../inputs';

export default function SteuernTab() {
  const ws = useFrame().workspace.id;
  useLive('tax_rates', [keys.taxRates(ws)], ws);
  useLive('number_ranges', [keys.ranges(ws)], ws);
  return (
    <div className="stack">
      <TaxRates ws={ws} />
      <NumberRanges ws={ws} />
    </div>
  );
}

const rateText = (r: number | string) => String(r).replace('.', ',');

function TaxRates({ ws }: { ws: string }) {
  const qc = useQueryClient();
  const rates = useTaxRates(ws);
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState<TaxRate | null>(null);
  const today = todayIso();

  async function save(p: PromiseLike<{ data: unknown; error: { message: string; code?: string } | null }>) {
    setError(null);
    try {
      await write(p);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      await qc.invalidateQueries({ queryKey: keys.taxRates(ws) });
    }
  }
  const patch = (id: string, cols: Record<string, unknown>) => save(clientFor(ws).from('tax_rates').update(cols).eq('id', id));

  return (
    <Section title="Steuersätze" hint="Sätze gelten für einen Zeitraum. Maßgeblich ist das Leistungsdatum der Rechnung, nicht das Rechnungsdatum — deshalb bekommt eine Leistung aus 2020 korrekt 16 %, auch wenn du sie heute abrechnest.">
      {error && <p className="inv-errbox" role="alert">{error}</p>}
      <div style={{ overflowX: 'auto' }}>
        <table className="inv-table">
          <thead><tr><th>Kategorie</th><th>Satz</th><th>Gültig ab</th><th>Gültig bis</th><th>Bezeichnung</th><th aria-label="Aktionen" /></tr></thead>
          <tbody>
            {(rates.data ?? []).map((r) => {
              const active = rateActive(r, today);
              return (
                <tr key={r.id} className={active ? undefined : 'inv-dim'}>
                  <td>{categoryLabel(r.category, true)}{active && <> <span className="chip chip-success">aktiv</span></>}</td>
                  <td style={{ width: '7rem' }}>
                    <CommitInput type="number" step="0.01" min="0" max="100" aria-label="Satz" display={String(r.rate)}
                      commit={(t) => { if (t.trim() === '' || Number.isNaN(Number(t))) return; return patch(r.id, { rate: Number(t) }); }} />
                  </td>
                  <td style={{ width: '10rem' }}>
                    <CommitInput type="date" aria-label="Gültig ab" display={r.valid_from}
                      commit={(t) => { if (!t) return; return patch(r.id, { valid_from: t }); }} />
                  </td>
                  <td style={{ width: '10rem' }}>
                    <CommitInput type="date" aria-label="Gültig bis" display={r.valid_to ?? ''} commit={(t) => patch(r.id, { valid_to: t || null })} />
                  </td>
                  <td>{r.label}{r.note && <small className="muted"> — {r.note}</small>}</td>
                  <td><Button variant="ghost" small title="Entfernen" aria-label="Satz entfernen" onClick={() => setRemoving(r)}><Trash2 size={14} /></Button></td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
      <div><Button onClick={() => setAdding(true)}><Plus size={15} />Steuersatz anlegen</Button></div>
      <p className="muted" style={{ margin: 0, fontSize: 13 }}>Zeiträume derselben Kategorie dürfen sich nicht überschneiden — sonst wäre nicht eindeutig, welcher Satz gilt. Um eine Steueränderung einzutragen: den alten Satz zum Stichtag befristen, dann einen neuen ab dem Folgetag anlegen.</p>
      {adding && (
        <NewRate rows={rates.data ?? []} onClose={() => setAdding(false)} onSave={async (row) => {
          await save(clientFor(ws).from('tax_rates').insert({ ...row, note: null, workspace_id: ws }));
          setAdding(false);
        }} />
      )}
      {removing && (
        <ConfirmDialog title={`Satz „${removing.label ?? ''}" (${rateText(removing.rate)} % ab ${removing.valid_from}) entfernen?`}
          text={<p style={{ margin: 0 }}>Belege mit einem Leistungsdatum in diesem Zeitraum finden danach keinen Satz mehr. Wenn er nur abgelöst werden soll: nicht entfernen, sondern befristen.</p>}
          confirmLabel="Entfernen" cancelLabel="Abbrechen" onCancel={() => setRemoving(null)}
          onConfirm={() => { const id = removing.id; setRemoving(null); void save(clientFor(ws).from('tax_rates').delete().eq('id', id)); }} />
      )}
    </Section>
  );
}

function NewRate({ rows, onClose, onSave }:
  { rows: TaxRate[]; onClose: () => void; onSave: (r: { category: string; rate: number; valid_from: string; valid_to: string | null; label: string }) => Promise<void> }) {
  const [v, setV] = useState({ category: 'standard', rate: '19', valid_from: todayIso(), valid_to: '', label: '' });
  const [busy, setBusy] = useState(false);
  const overlap = !!v.valid_from && overlaps(rows, { category: v.category, valid_from: v.valid_from, valid_to: v.valid_to || null });
  const rate = Number(v.rate.replace(',', '.'));
  const rateOk = v.rate.trim() !== '' && Number.isFinite(rate) && rate >= 0 && rate <= 100;
  const blocked = overlap || !v.label.trim() || !v.valid_from || !rateOk;
  return (
    <Dialog title="Steuersatz anlegen" onClose={onClose}>
      <div className="form-grid">
        <Field label="Kategorie">
          <Select value={v.category} onChange={(e) => setV({ ...v, category: e.target.value })}
            options={TAX_CATEGORIES.map((c) => ({ value: c.key, label: c.settingsLabel }))} />
        </Field>
        <Field label="Satz (%)"><Input type="number" step="0.01" min="0" max="100" value={v.rate} onChange={(e) => setV({ ...v, rate: e.target.value })} /></Field>
        <Field label="Gültig ab"><Input type="date" value={v.valid_from} onChange={(e) => setV({ ...v, valid_from: e.target.value })} /></Field>
        <Field label="Gültig bis"><Input type="date" value={v.valid_to} onChange={(e) => setV({ ...v, valid_to: e.target.value })} /></Field>
      </div>
      <Field label="Bezeichnung"><Input value={v.label} placeholder="z. B. 19 % ab 2027" onChange={(e) => setV({ ...v, label: e.target.value })} /></Field>
      {overlap && <p className="err" role="alert" style={{ margin: 0 }}>Für diese Kategorie gilt in dem Zeitraum bereits ein Satz. Befriste zuerst den bestehenden — sonst wäre nicht mehr bestimmbar, welcher auf einer Rechnung steht.</p>}
      {!overlap && !v.label.trim() && <p className="muted" style={{ margin: 0 }}>Es fehlt noch: eine Bezeichnung</p>}
      <div className="row" style={{ justifyContent: 'flex-end' }}>
        <Button onClick={onClose}>Abbrechen</Button>
        <Button variant="primary" disabled={blocked} busy={busy} onClick={async () => {
          setBusy(true);
          await onSave({ category: v.category, rate, valid_from: v.valid_from, valid_to: v.valid_to || null, label: v.label.trim() });
          setBusy(false);
        }}>Speichern</Button>
      </div>
    </Dialog>
  );
}

const RANGE_KINDS = ['invoice', 'quote', 'credit_note', 'cancellation', 'order_confirmation', 'delivery_note'];
const rangePlural = (k: string) => BUILTIN_KINDS.find((b) => b.key === k)?.plural ?? k;

function NumberRanges({ ws }: { ws: string }) {
  const qc = useQueryClient();
  const ranges = useRanges(ws);
  const [error, setError] = useState<string | null>(null);
  const year = new Date().getFullYear();

  async function save(p: PromiseLike<{ data: unknown; error: { message: string; code?: string } | null }>) {
    setError(null);
    try {
      await write(p);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      await qc.invalidateQueries({ queryKey: keys.ranges(ws) });
    }
  }
  const missing = RANGE_KINDS.filter((k) => !(ranges.data ?? []).some((r) => r.doc_type === k && r.year === year));
  return (
    <Section title="Nummernkreise" hint="Format frei wählbar. Beim Umstieg von einem alten System setzt du den Zähler auf deine letzte Nummer — die nächste Rechnung zählt dann weiter.">
      {error && <p className="inv-errbox" role="alert">{error}</p>}
      <div className="inv-ranges">
        {(ranges.data ?? []).map((r) => <RangeCard key={r.id} r={r} save={(cols) => save(clientFor(ws).from('number_ranges').update(cols).eq('id', r.id))} />)}
      </div>
      {missing.length > 0 && (
        <div className="row">
          {missing.map((k) => (
            <Button key={k} small onClick={() => void save(clientFor(ws).from('number_ranges').insert({ workspace_id: ws, doc_type: k, year, pattern: defaultPattern(k) }))}>
              <Plus size={14} />{rangePlural(k)}
            </Button>
          ))}
        </div>
      )}
      <p className="muted" style={{ margin: 0, fontSize: 13 }}>Platzhalter: {'{YYYY}'} Jahr vierstellig · {'{YY}'} zweistellig · {'{NNNN}'} laufende Nummer mit vier Stellen (auch {'{NNN}'}, {'{NNNNN}'}). Der Zähler lässt sich nur erhöhen — ihn zu senken würde doppelte Belegnummern erzeugen und ist nach GoBD unzulässig.</p>
    </Section>
  );
}

function RangeCard({ r, save }: { r: NumberRange; save: (cols: Record<string, unknown>) => Promise<void> }) {
  const [pattern, setPattern] = useState<string | null>(null);
  const [counter, setCounter] = useState<string | null>(null);
  const p = pattern ?? r.pattern;
  const c = counter !== null ? parseCounter(counter) : r.current_value;
  const next = (c === null || c < r.current_value ? r.current_value : c) + 1;
  return (
    <div className="card stack inv-range" aria-label={`${rangePlural(r.doc_type)} ${r.year}`}>
      <div className="row"><strong className="spacer">{rangePlural(r.doc_type)}</strong><span className="muted">Jahr {r.year}</span></div>
      <Field label="Format">
        <input className="input" value={p} onChange={(e) => setPattern(e.target.value)}
          onBlur={async () => { if (pattern !== null && pattern !== r.pattern) await save({ pattern }); setPattern(null); }} />
      </Field>
      <Field label="Letzte vergebene Nummer">
        <input className="input" inputMode="numeric" value={counter ?? String(r.current_value)} onChange={(e) => setCounter(e.target.value)}
          onBlur={async () => {
            const v = counter === null ? null : parseCounter(counter);
            // Only raising is allowed; a lower or invalid value is not saved.
            if (v !== null && v > r.current_value) await save({ current_value: v });
            setCounter(null);
          }} />
      </Field>
      <p className="muted" style={{ margin: 0 }}>nächste: <strong className="inv-preview">{previewNumber(p, r.year, next)}</strong></p>
    </div>
  );
}
