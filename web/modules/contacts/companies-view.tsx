// "Firmen": list, detail page and edit form. The open company is remembered per workspace.
import './contacts.css';
import { useEffect, useMemo, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { ArrowLeft, Building2, Pencil, Plus, Trash2 } from 'lucide-react';
import { Button, ConfirmDialog, EmptyState, Field, Input, Spinner } from '../../lib/ui/ui';
import { toast } from '../../lib/ui/toast';
import { useFrame } from '../../core/frame/context';
import { useLive } from '../../core/live';
import { companyImpact, deleteCompany, keys, saveCompany, useCompaniesFull, useCompany, useCompanyContacts, type CompanyFields } from './api';
import Relations from './relations';
import { addressLine, companyMatches, contactCountText, deleteMessage, websiteHref, websiteText, type Company, type Impact } from './logic';

export default function CompaniesView() {
  const f = useFrame();
  const ws = f.workspace.id;
  const open = f.openRecord('companies');
  const [editing, setEditing] = useState<{ id: string | null } | null>(null);
  useLive('companies', [keys.companiesFull(ws), ['company']], ws);
  useLive('contacts', [keys.companiesFull(ws), ['company_contacts']], ws);

  const show = (id: string | null) => { setEditing(null); f.setOpenRecord('companies', id); };
  if (editing) return <CompanyForm ws={ws} id={editing.id} onDone={(id) => show(id ?? open)} onCancel={() => setEditing(null)} />;
  if (open) return <CompanyDetail ws={ws} id={open} onBack={() => show(null)} onEdit={() => setEditing({ id: open })} />;
  return <CompanyList ws={ws} onOpen={show} onNew={() => setEditing({ id: null })} />;
}

function CompanyList({ ws, onOpen, onNew }: { ws: string; onOpen: (id: string) => void; onNew: () => void }) {
  const list = useCompaniesFull(ws);
  const [search, setSearch] = useState('');
  const shown = useMemo(() => (list.data ?? []).filter((c) => companyMatches(c, search)), [list.data, search]);
  return (
    <div className="stack">
      <div className="row">
        <h1 className="spacer">Firmen</h1>
        <Button variant="primary" onClick={onNew}><Plus size={16} />Neue Firma</Button>
      </div>
      <Input placeholder="Firma suchen…" aria-label="Firma suchen…" value={search} onChange={(e) => setSearch(e.target.value)} />
      {list.isPending ? <Spinner /> : list.isError ? <p className="err" role="alert">{list.error.message}</p> : shown.length === 0 ? (
        search.trim() ? <EmptyState title="Keine Firma gefunden." /> : (
          <EmptyState icon={<Building2 size={28} />} title="Noch keine Firmen.">
            <span>Lege eine an oder verknüpfe sie an einem Kontakt.</span>
            <Button variant="primary" onClick={onNew}>Neue Firma anlegen</Button>
          </EmptyState>
        )
      ) : (
        <div className="card list" role="list">
          {shown.map((c) => (
            <button key={c.id} type="button" role="listitem" className="list-row" onClick={() => onOpen(c.id)}>
              <Building2 size={16} className="muted" />
              <strong className="ellipsis">{c.name}</strong>
              <span className="muted ellipsis">
                {contactCountText(c.contact_count ?? 0)}{c.website ? ` · ${websiteText(c.website)}` : ''}
              </span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function CompanyDetail({ ws, id, onBack, onEdit }: { ws: string; id: string; onBack: () => void; onEdit: () => void }) {
  const f = useFrame();
  const qc = useQueryClient();
  const company = useCompany(ws, id);
  const contacts = useCompanyContacts(ws, id);
  const [confirm, setConfirm] = useState<{ c: Company; impact: Impact } | null>(null);
  const [busy, setBusy] = useState(false);

  // Deleted meanwhile or no access: back to the list.
  useEffect(() => {
    if (company.isError) onBack();
  }, [company.isError, onBack]);

  if (company.isPending || company.isError) return <Spinner />;
  const c = company.data;

  async function askDelete() {
    try {
      setConfirm({ c, impact: await companyImpact(ws, c.id) });
    } catch (e) {
      toast((e as Error).message, { error: true });
    }
  }
  async function doDelete() {
    setBusy(true);
    try {
      await deleteCompany(qc, ws, c.id);
      setConfirm(null);
      toast('Firma gelöscht.');
      onBack();
    } catch (e) {
      toast((e as Error).message, { error: true });
    } finally {
      setBusy(false);
    }
  }

  const addr = addressLine(c.address);
  return (
    <div className="stack">
      <div><Button variant="link" onClick={onBack}><ArrowLeft size={14} />Alle Firmen</Button></div>
      <div className="row">
        <div className="spacer">
          <h1>{c.name}</h1>
          {c.legal_name && <p className="muted" style={{ margin: 0 }}>{c.legal_name}</p>}
        </div>
        <Button onClick={onEdit}><Pencil size={15} />Bearbeiten</Button>
        <Button variant="danger" onClick={() => void askDelete()}><Trash2 size={15} />Löschen</Button>
      </div>
      <dl className="card facts">
        {c.website && <><dt>Website</dt><dd><a href={websiteHref(c.website)} target="_blank" rel="noopener noreferrer">{websiteText(c.website)}</a></dd></>}
        {c.vat_id && <><dt>USt-IdNr.</dt><dd>{c.vat_id}</dd></>}
        {c.tax_number && <><dt>Steuernummer</dt><dd>{c.tax_number}</dd></>}
        {addr && <><dt>Adresse</dt><dd>{addr}</dd></>}
        {!c.website && !c.vat_id && !c.tax_number && !addr && <dd className="muted">Keine weiteren Angaben.</dd>}
      </dl>
      {c.notes && <div className="card" style={{ whiteSpace: 'pre-wrap' }}>{c.notes}</div>}
      {!!contacts.data?.length && (
        <section className="stack">
          <h3>Kontakte ({contacts.data.length})</h3>
          <div className="card list" role="list">
            {contacts.data.map((k) => {
              const name = [k.first_name, k.last_name].map((x) => (x ?? '').trim()).filter(Boolean).join(' ') || k.email || 'Kontakt';
              return (
                <button key={k.id} type="button" role="listitem" className="list-row" onClick={() => f.openEntity('contact', k.id)}>
                  <span className="ellipsis">{name}{k.position ? ` · ${k.position}` : ''}</span>
                </button>
              );
            })}
          </div>
        </section>
      )}
      <Relations kind="company" workspaceId={ws} id={c.id} />
      {confirm && (
        <ConfirmDialog title={`Firma „${confirm.c.name}" löschen?`} text={deleteMessage(confirm.impact)} confirmLabel="Löschen"
          cancelLabel="Abbrechen" busy={busy} onConfirm={() => void doDelete()} onCancel={() => setConfirm(null)} />
      )}
    </div>
  );
}

const FIELDS: { key: keyof CompanyFields | 'street' | 'zip' | 'city' | 'country'; label: string; placeholder?: string; full?: boolean }[] = [
  { key: 'name', label: 'Firmenname', placeholder: 'Muster GmbH', full: true },
  { key: 'legal_name', label: 'Rechtlicher Name', placeholder: 'Muster Gesellschaft mbH' },
  { key: 'website', label: 'Website', placeholder: 'muster.de' },
  { key: 'vat_id', label: 'USt-IdNr.', placeholder: 'DE123456789' },
  { key: 'tax_number', label: 'Steuernummer' },
  { key: 'street', label: 'Straße & Nr.', full: true },
  { key: 'zip', label: 'PLZ' },
  { key: 'city', label: 'Ort' },
  { key: 'country', label: 'Land' },
];

function CompanyForm({ ws, id, onDone, onCancel }: { ws: string; id: string | null; onDone: (id: string) => void; onCancel: () => void }) {
  const qc = useQueryClient();
  const existing = useCompany(ws, id);
  if (id && existing.isPending) return <Spinner />;
  return <CompanyFormBody key={id ?? 'neu'} ws={ws} company={id ? existing.data ?? null : null} qc={qc} onDone={onDone} onCancel={onCancel} />;
}

function CompanyFormBody({ ws, company, qc, onDone, onCancel }:
  { ws: string; company: Company | null; qc: ReturnType<typeof useQueryClient>; onDone: (id: string) => void; onCancel: () => void }) {
  const [v, setV] = useState<Record<string, string>>(() => ({
    name: company?.name ?? '', legal_name: company?.legal_name ?? '', website: company?.website ?? '', vat_id: company?.vat_id ?? '',
    tax_number: company?.tax_number ?? '', notes: company?.notes ?? '', street: company?.address?.street ?? '',
    zip: company?.address?.zip ?? '', city: company?.address?.city ?? '', country: company?.address?.country ?? '',
  }));
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => { if (e.key === 'Escape') onCancel(); };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onCancel]);

  async function save() {
    if (!v.name.trim()) {
      toast('Bitte einen Firmennamen angeben.', { error: true });
      return;
    }
    setBusy(true);
    try {
      const id = await saveCompany(qc, ws, {
        id: company?.id, name: v.name, legal_name: v.legal_name, website: v.website, vat_id: v.vat_id, tax_number: v.tax_number,
        notes: v.notes, address: { street: v.street, zip: v.zip, city: v.city, country: v.country },
      });
      toast('Firma gespeichert.');
      onDone(id);
    } catch (e) {
      toast((e as Error).message, { error: true });
    } finally {
      setBusy(false);
    }
  }

  return (
    <form className="stack" onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <div><Button variant="link" onClick={onCancel}><ArrowLeft size={14} />Zurück</Button></div>
      <h1>{company ? 'Firma bearbeiten' : 'Neue Firma'}</h1>
      <div className="card form-grid">
        {FIELDS.map((fd) => (
          <div key={fd.key} className={fd.full ? 'full' : undefined}>
            <Field label={fd.label}>
              <Input autoFocus={fd.key === 'name'} placeholder={fd.placeholder} value={v[fd.key]} onChange={(e) => setV({ ...v, [fd.key]: e.target.value })} />
            </Field>
          </div>
        ))}
        <div className="full">
          <Field label="Notizen"><textarea className="input" rows={4} value={v.notes} onChange={(e) => setV({ ...v, notes: e.target.value })} /></Field>
        </div>
      </div>
      <div className="row">
        <Button variant="primary" type="submit" busy={busy}>Speichern</Button>
        <Button onClick={onCancel}>Abbrechen</Button>
      </div>
    </form>
  );
}
