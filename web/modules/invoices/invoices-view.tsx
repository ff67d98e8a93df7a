// "Rechnungen": kind tabs, open figures, filter chips, search and the document list; the open
// document (remembered per workspace in the navigation state) shows the editor instead.
import './invoices.css';
import { lazy, Suspense, useEffect, useMemo, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { FileText, Plus, Search } from 'lucide-react';
import { Button, EmptyState, Input, Spinner, Tabs } from '../../lib/ui/ui';
import { toast } from '../../lib/ui/toast';
import { formatCents } from '../../lib/money';
import { useFrame } from '../../core/frame/context';
import { useLive } from '../../core/live';
import { usePref } from '../../core/prefs/use-pref';
import { createDocument, keys, recipientFromContact, useDocTypes, useDocuments, useRecipients } from './api';
import {
  dueText, FILTERS, germanDate, headerLine, kindLabel, kindList, kindPlural, matchesSearch, passesFilter, recipientName,
  statusOf, validFilter, validKindPref, type Doc, type StatusFilter,
} from './logic';
import { StatusChip } from './inputs';

const Editor = lazy(() => import('./editor'));

export default function InvoicesView() {
  const f = useFrame();
  const ws = f.workspace.id;
  const open = f.openRecord('invoices');
  useLive('documents_fin', [['documents', ws], ['document'], ['ready']], ws);
  useLive('document_items', [['items'], ['document'], ['ready']], ws);
  useLive('payments', [['documents', ws], ['document']], ws);
  useLive('document_types', [keys.types(ws)], ws);
  useLive('document_fields', [keys.fields(ws)], ws);
  useLive('contacts', [keys.recipients(ws)], ws);

  if (open) {
    return (
      <Suspense fallback={<Spinner />}>
        <Editor key={open} ws={ws} id={open} onClose={() => f.setOpenRecord('invoices', null)} onOpen={(id) => f.setOpenRecord('invoices', id)} />
      </Suspense>
    );
  }
  return <DocumentList ws={ws} onOpen={(id) => f.setOpenRecord('invoices', id)} />;
}

function isTyping(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el) return false;
  return el.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName);
}

function DocumentList({ ws, onOpen }: { ws: string; onOpen: (id: string) => void }) {
  const qc = useQueryClient();
  const types = useDocTypes(ws);
  const kinds = kindList(types.data ?? []);
  const [storedKind, setKind] = usePref<string>('invoices.type', 'invoice', validKindPref);
  const kind = kinds.some((k) => k.key === storedKind) ? storedKind : 'invoice';
  const [filter, setFilter] = usePref<StatusFilter>(`invoices.filter.${kind}`, 'all', validFilter);
  const docs = useDocuments(ws, kind);
  const [search, setSearch] = useState('');
  const [creating, setCreating] = useState(false);
  const label = kindLabel(kind, types.data);
  const contacts = useRecipients(ws);
  // Drafts made elsewhere may carry only the contact; its current name stands in until finalising freezes one.
  const all = useMemo(() => (docs.data ?? []).map((d) => {
    if (recipientName(d.recipient) || !d.contact_id) return d;
    const c = contacts.data?.find((x) => x.id === d.contact_id);
    return c ? { ...d, recipient: recipientFromContact(c) } : d;
  }), [docs.data, contacts.data]);
  const shown = useMemo(() => all.filter((d) => (kind === 'quote' || passesFilter(d.effective_status, filter)) && matchesSearch(d, search)),
    [all, filter, search, kind]);

  async function create() {
    if (creating) return;
    setCreating(true);
    try {
      const d = await createDocument(qc, ws, kind);
      onOpen(d.id);
    } catch (e) {
      toast((e as Error).message, { error: true });
    } finally {
      setCreating(false);
    }
  }

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'n' || e.metaKey || e.ctrlKey || e.altKey || isTyping(e.target) || document.querySelector('[role="dialog"]')) return;
      e.preventDefault();
      void create();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const head = headerLine(kind, all, types.data);
  const showFilters = kind !== 'quote' && all.length > 0;
  return (
    <div className="stack">
      <Tabs tabs={kinds.map((k) => ({ key: k.key, label: k.plural }))} active={kind} onChange={(k) => { setKind(k); setSearch(''); }} />
      <div className="row">
        <div className="spacer">
          <h1>{kindPlural(kind, types.data)}</h1>
          {kind === 'invoice' ? (
            <button type="button" className="btn-link inv-head" onClick={() => setFilter(head.overdue ? 'overdue' : 'open')}>
              {head.text}{head.overdue && <span className="inv-danger">{head.overdue}</span>}
            </button>
          ) : <p className="muted inv-head">{head.text}</p>}
        </div>
        <Button variant="primary" busy={creating} onClick={() => void create()} title="Taste N"><Plus size={16} />Neu: {label}</Button>
      </div>
      {showFilters && (
        <div className="row" role="group" aria-label="Status">
          {FILTERS.map((x) => (
            <button key={x.key} type="button" className={`chip-btn${filter === x.key ? ' active' : ''}`} aria-pressed={filter === x.key}
              onClick={() => setFilter(x.key)}>{x.label}</button>
          ))}
        </div>
      )}
      {all.length > 5 && (
        <label className="doc-search">
          <Search size={15} />
          <Input value={search} onChange={(e) => setSearch(e.target.value)} aria-label="Suche"
            placeholder={kind === 'quote' ? 'Angebotsnummer, Empfänger oder Betrag…' : 'Rechnungsnummer, Empfänger oder Betrag…'} />
        </label>
      )}
      {docs.isPending ? <Spinner /> : docs.isError ? <p className="err" role="alert">{docs.error.message}</p> : all.length === 0 ? (
        <EmptyState icon={<FileText size={28} />} title={kind === 'quote' ? 'Noch keine Angebote.' : 'Noch keine Rechnungen.'}>
          <Button variant="primary" onClick={() => void create()}>{kind === 'quote' ? 'Erstes Angebot' : 'Erste Rechnung'}</Button>
        </EmptyState>
      ) : shown.length === 0 ? (
        <EmptyState title={search.trim() ? `Kein Beleg passt zu „${search.trim()}".` : 'Keine Belege in diesem Filter.'}>
          {search.trim() && filter !== 'all' && kind !== 'quote' && (
            <Button variant="link" onClick={() => setFilter('all')}>Auch in den anderen Status suchen</Button>
          )}
        </EmptyState>
      ) : (
        <div className="card doc-list">
          <ul className="doc-rows">
            {shown.map((d) => <DocRow key={d.id} d={d} onOpen={onOpen} />)}
          </ul>
        </div>
      )}
    </div>
  );
}

function DocRow({ d, onOpen }: { d: Doc; onOpen: (id: string) => void }) {
  const due = dueText(d);
  const partial = statusOf(d.effective_status) === 'partial';
  const name = recipientName(d.recipient);
  return (
    <li className="doc-row inv-row">
      <button type="button" className="doc-open" onClick={() => onOpen(d.id)}>
        <span className="inv-number">{d.number ?? 'Entwurf'}</span>
        <span className="inv-who">
          <span className={name ? 'ellipsis' : 'ellipsis muted'}>{name || 'Kein Empfänger'}</span>
          <span className="muted doc-meta">
            {germanDate(d.issue_date)}
            {due && <span className={due.overdue ? 'inv-danger' : undefined}>{due.text}</span>}
          </span>
        </span>
        <span className="inv-amount">
          <strong>{formatCents(d.total_gross_cents)}</strong>
          {partial && <span className="muted doc-meta">{formatCents(d.open_cents)} offen</span>}
        </span>
        <StatusChip status={d.effective_status} />
      </button>
    </li>
  );
}
