// Settings "Eigene Dokumente & Felder": workspace-defined document kinds and custom fields per kind.
import '../invoices.css';
import { useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { ArrowDown, ArrowUp, Plus, Trash2 } from 'lucide-react';
import { Button, ConfirmDialog, Field, Input, Select, Tabs } from '../../../lib/ui/ui';
import { toast } from '../../../lib/ui/toast';
import { useFrame } from '../../../core/frame/context';
import { clientFor } from '../../../core/clients';
import { useLive } from '../../../core/live';
import { Section } from '../../settings/section';
import { keys, useDocFields, useDocTypes, write } from '../api';
import { CommitInput } from '../inputs';
import {
  BUILTIN_KINDS, checkNewKind, deriveKey, FIELD_TYPES, groupFields, hasCounter, kindList, moveField, splitOptions, type DocType, type FieldDef,
} from '../logic';

export default function DokumenteTab() {
  const ws = useFrame().workspace.id;
  useLive('document_types', [keys.types(ws)], ws);
  useLive('document_fields', [keys.fields(ws)], ws);
  return (
    <Section title="Eigene Dokumente & Felder" hint="Eigene Belegarten mit eigenem Nummernkreis und zusätzliche Felder je Belegart — sie erscheinen im Editor unter „Eigene Felder“.">
      <Kinds ws={ws} />
      <Fields ws={ws} />
    </Section>
  );
}

async function run(p: PromiseLike<{ data: unknown; error: { message: string; code?: string } | null }>, ok?: string): Promise<boolean> {
  try {
    await write(p);
    if (ok) toast(ok);
    return true;
  } catch (e) {
    toast((e as Error).message, { error: true });
    return false;
  }
}

function Kinds({ ws }: { ws: string }) {
  const qc = useQueryClient();
  const types = useDocTypes(ws);
  const own = (types.data ?? []).filter((t) => !BUILTIN_KINDS.some((b) => b.key === t.key));
  const [name, setName] = useState('');
  const [pattern, setPattern] = useState('');
  const [removing, setRemoving] = useState<DocType | null>(null);
  const refresh = () => qc.invalidateQueries({ queryKey: keys.types(ws) });

  async function add() {
    const r = checkNewKind(name, pattern, (types.data ?? []).map((t) => t.key));
    if (!r.ok) { toast(r.error, { error: true }); return; }
    const label = name.trim();
    const ok = await run(clientFor(ws).from('document_types').upsert({
      workspace_id: ws, key: r.key, label, plural: null, number_pattern: r.pattern, sort: own.length, active: true, updated_at: new Date().toISOString(),
    }, { onConflict: 'workspace_id,key' }), `„${label}" angelegt.`);
    await refresh();
    if (ok) { setName(''); setPattern(''); }
  }
  // Returns nothing when refused, so the input shows the stored value again.
  async function edit(t: DocType, cols: { label?: string; number_pattern?: string; active?: boolean }) {
    const label = cols.label ?? t.label;
    if (!label.trim()) { toast('Die Bezeichnung darf nicht leer sein.', { error: true }); return; }
    const p = cols.number_pattern === undefined || !cols.number_pattern.trim() ? t.number_pattern : cols.number_pattern.trim();
    if (!hasCounter(p ?? '')) { toast('Das Nummernmuster braucht einen Zähler wie {NNNN}.', { error: true }); return; }
    if (label.trim() === t.label && p === t.number_pattern && (cols.active ?? t.active) === t.active) return;
    await run(clientFor(ws).from('document_types').upsert({
      workspace_id: ws, key: t.key, label: label.trim(), plural: t.plural, number_pattern: p, sort: t.sort ?? 0,
      active: cols.active ?? t.active ?? true, updated_at: new Date().toISOString(),
    }, { onConflict: 'workspace_id,key' }), 'Gespeichert.');
    await refresh();
  }
  async function remove(t: DocType) {
    setRemoving(null);
    await run(clientFor(ws).from('document_fields').delete().eq('workspace_id', ws).eq('doc_type', t.key));
    await run(clientFor(ws).from('document_types').delete().eq('id', t.id));
    await refresh();
    await qc.invalidateQueries({ queryKey: keys.fields(ws) });
  }

  return (
    <div className="stack">
      <h3 style={{ margin: 0 }}>Eigene Belegarten</h3>
      {own.length === 0 && <p className="muted" style={{ margin: 0 }}>Noch keine eigenen Belegarten.</p>}
      {own.map((t) => (
        <div key={t.id} className="row inv-kind">
          <CommitInput aria-label="Bezeichnung" display={t.label} style={{ flex: 2 }} commit={(v) => edit(t, { label: v })} />
          <CommitInput aria-label="Nummernmuster" display={t.number_pattern ?? ''} style={{ flex: 2 }} commit={(v) => edit(t, { number_pattern: v })} />
          <code className="muted">{t.key}</code>
          <Button variant="ghost" small aria-label={`„${t.label}" löschen`} onClick={() => setRemoving(t)}><Trash2 size={14} /></Button>
        </div>
      ))}
      <form className="row" onSubmit={(e) => { e.preventDefault(); void add(); }}>
        <div style={{ flex: 2 }}><Field label="Name des Dokuments"><Input value={name} placeholder="z. B. Arbeitsnachweis" onChange={(e) => setName(e.target.value)} /></Field></div>
        <div style={{ flex: 2 }}><Field label="Nummernmuster"><Input value={pattern} placeholder="AN-{YYYY}-{NNNN}" onChange={(e) => setPattern(e.target.value)} /></Field></div>
        <Button type="submit" style={{ alignSelf: 'flex-end' }}><Plus size={15} />Anlegen</Button>
      </form>
      {removing && (
        <ConfirmDialog title={`„${removing.label}" löschen?`} confirmLabel="Löschen" cancelLabel="Abbrechen"
          text="Der Typ und seine Feld-Definitionen werden entfernt. Bereits erstellte Belege dieses Typs bleiben unverändert erhalten."
          onCancel={() => setRemoving(null)} onConfirm={() => void remove(removing)} />
      )}
    </div>
  );
}

function Fields({ ws }: { ws: string }) {
  const qc = useQueryClient();
  const types = useDocTypes(ws);
  const fields = useDocFields(ws);
  const kinds = kindList(types.data ?? []);
  const [kind, setKind] = useState('invoice');
  const list = groupFields(fields.data ?? [])[kind] ?? [];
  const [label, setLabel] = useState('');
  const [type, setType] = useState<FieldDef['field_type']>('text');
  const [options, setOptions] = useState('');
  const [removing, setRemoving] = useState<FieldDef | null>(null);
  const refresh = () => qc.invalidateQueries({ queryKey: keys.fields(ws) });

  const upsert = (f: Partial<FieldDef> & { key: string }) =>
    clientFor(ws).from('document_fields').upsert({ workspace_id: ws, doc_type: kind, ...f }, { onConflict: 'workspace_id,doc_type,key' });

  async function add() {
    const key = deriveKey(label);
    if (key.length < 2) { toast('Bitte einen Feldnamen mit mindestens 2 Buchstaben.', { error: true }); return; }
    if (list.some((f) => f.key === key)) { toast('Dieses Feld gibt es schon.', { error: true }); return; }
    const ok = await run(upsert({ key, label: label.trim(), field_type: type, options: type === 'select' ? splitOptions(options) : [], required: false, sort: list.length, active: true }),
      `„${label.trim()}" angelegt.`);
    await refresh();
    if (ok) { setLabel(''); setOptions(''); }
  }
  async function change(f: FieldDef, cols: Partial<FieldDef>) {
    await run(upsert({ id: f.id, key: f.key, label: f.label, field_type: f.field_type, options: f.options ?? [], required: !!f.required, sort: f.sort ?? 0, active: f.active ?? true, ...cols }));
    await refresh();
  }
  async function move(i: number, dir: -1 | 1) {
    for (const m of moveField(list, i, dir)) await run(clientFor(ws).from('document_fields').update({ sort: m.sort }).eq('id', m.id));
    await refresh();
  }
  async function remove(f: FieldDef) {
    setRemoving(null);
    await run(clientFor(ws).from('document_fields').delete().eq('id', f.id));
    await refresh();
  }

  return (
    <div className="stack">
      <h3 style={{ margin: 0 }}>Eigene Felder</h3>
      <Tabs tabs={kinds.map((k) => ({ key: k.key, label: k.label }))} active={kind} onChange={setKind} />
      {list.length === 0 && <p className="muted" style={{ margin: 0 }}>Für diese Belegart gibt es noch keine eigenen Felder.</p>}
      {list.map((f, i) => (
        <div key={f.id} className="row inv-kind">
          <CommitInput aria-label="Feldname" display={f.label} style={{ flex: 2 }}
            commit={(v) => { if (!v.trim()) return; return change(f, { label: v.trim() }); }} />
          <span className="chip">{FIELD_TYPES.find((t) => t.value === f.field_type)?.label ?? f.field_type}</span>
          <Button small onClick={() => void change(f, { required: !f.required })}>{f.required ? 'Pflicht' : 'optional'}</Button>
          <Button variant="ghost" small aria-label="Nach oben" disabled={i === 0} onClick={() => void move(i, -1)}><ArrowUp size={14} /></Button>
          <Button variant="ghost" small aria-label="Nach unten" disabled={i === list.length - 1} onClick={() => void move(i, 1)}><ArrowDown size={14} /></Button>
          <Button variant="ghost" small aria-label={`„${f.label}" löschen`} onClick={() => setRemoving(f)}><Trash2 size={14} /></Button>
        </div>
      ))}
      <form className="row" onSubmit={(e) => { e.preventDefault(); void add(); }}>
        <div style={{ flex: 2 }}><Field label="Feldname"><Input value={label} placeholder="z. B. Kennzeichen" onChange={(e) => setLabel(e.target.value)} /></Field></div>
        <div style={{ flex: 1 }}><Field label="Art"><Select value={type} onChange={(e) => setType(e.target.value as FieldDef['field_type'])} options={FIELD_TYPES} /></Field></div>
        {type === 'select' && <div style={{ flex: 2 }}><Field label="Auswahl (Komma-getrennt)"><Input value={options} onChange={(e) => setOptions(e.target.value)} /></Field></div>}
        <Button type="submit" style={{ alignSelf: 'flex-end' }}><Plus size={15} />Feld hinzufügen</Button>
      </form>
      {removing && (
        <ConfirmDialog title={`„${removing.label}" löschen?`} confirmLabel="Löschen" cancelLabel="Abbrechen"
          text="Bereits ausgefüllte Werte bleiben auf den Belegen erhalten." onCancel={() => setRemoving(null)} onConfirm={() => void remove(removing)} />
      )}
    </div>
  );
}
