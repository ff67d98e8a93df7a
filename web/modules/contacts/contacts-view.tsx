// "Kontakte": the workspace's contacts as a card grid with filter, three sorts and duplicate marks.
import './contacts.css';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { Plus, Trash2, Users } from 'lucide-react';
import { Button, Chip, ConfirmDialog, EmptyState, Input, Select, Spinner } from '../../lib/ui/ui';
import { toast } from '../../lib/ui/toast';
import { useFrame } from '../../core/frame/context';
import { useLive } from '../../core/live';
import { usePref } from '../../core/prefs/use-pref';
import { keys, trashContact, useContacts } from './api';
import { displayName, duplicateIds, initials, matchesFilter, sortContacts, SORTS, validSort, type Contact, type ContactSort } from './logic';
import VirtualGrid from './virtual-grid';
import ContactDialog from './contact-dialog';

const DUPLICATE_HINT = 'Diese E-Mail-Adresse kommt mehrfach vor — mögliche Dublette.';

export default function ContactsView() {
  const f = useFrame();
  const ws = f.workspace.id;
  const qc = useQueryClient();
  const list = useContacts(ws);
  useLive('contacts', [keys.contacts(ws)], ws);
  useLive('companies', [keys.contacts(ws), keys.companies(ws)], ws);
  const [sort, setSort] = usePref<ContactSort>('contacts.sort', 'name', validSort);
  const [filter, setFilter] = useState('');
  const [dialog, setDialog] = useState<{ contact: Contact | null } | null>(null);
  const [trashing, setTrashing] = useState<Contact | null>(null);
  const [busy, setBusy] = useState(false);
  const handled = useRef(new Set<string>());

  // "Neuer Kontakt" from the palette opens the empty dialog once. Checked after every render, not
  // only on mount: the request may come while this view is already open.
  useEffect(() => {
    if (f.takeIntent('contacts') === 'new') setDialog({ contact: null });
  });

  // A contact opened from elsewhere: its dialog, once it is in the loaded list; each id once.
  const requested = f.openRecord('contacts');
  useEffect(() => {
    if (!requested || handled.current.has(requested) || !list.data) return;
    const c = list.data.find((x) => x.id === requested);
    if (!c) return;
    handled.current.add(requested);
    setDialog({ contact: c });
    f.setOpenRecord('contacts', null);
  }, [requested, list.data, f]);

  const all = list.data ?? [];
  const dups = useMemo(() => duplicateIds(all), [all]);
  const shown = useMemo(() => sortContacts(all.filter((c) => matchesFilter(c, filter)), sort), [all, filter, sort]);

  async function confirmTrash() {
    if (!trashing) return;
    setBusy(true);
    try {
      await trashContact(qc, ws, trashing.id);
      setTrashing(null);
    } catch (e) {
      toast((e as Error).message, { error: true });
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="stack">
      <div className="row">
        <div className="spacer">
          <h1>Kontakte</h1>
          <p className="muted" style={{ margin: 0 }}>{all.length} in „{f.workspace.name}"</p>
        </div>
        <Button variant="primary" onClick={() => setDialog({ contact: null })}><Plus size={16} />Neuer Kontakt</Button>
      </div>
      {list.isPending ? <Spinner /> : list.isError ? (
        <p className="err" role="alert">{list.error.message}</p>
      ) : all.length === 0 ? (
        <EmptyState icon={<Users size={28} />} title="Noch keine Kontakte.">
          <span>Leg deinen ersten Kontakt in diesem Bereich an.</span>
          <Button variant="primary" onClick={() => setDialog({ contact: null })}>Ersten Kontakt anlegen</Button>
        </EmptyState>
      ) : (
        <>
          <div className="row">
            <Input className="input spacer" style={{ width: 'auto', minWidth: '14rem' }} placeholder="Filtern nach Name, E-Mail, Telefon…"
              aria-label="Filtern nach Name, E-Mail, Telefon…" value={filter} onChange={(e) => setFilter(e.target.value)} />
            <Select title="Sortierung" aria-label="Sortierung" style={{ width: 'auto' }} options={SORTS} value={sort}
              onChange={(e) => setSort(e.target.value as ContactSort)} />
          </div>
          {shown.length === 0 ? <EmptyState title="Kein Kontakt passt zu diesem Filter." /> : (
            <VirtualGrid items={shown} minWidth={280} rowHeight={124} itemKey={(c) => c.id}
              render={(c) => (
                <ContactCard contact={c} duplicate={dups.has(c.id)} onOpen={() => setDialog({ contact: c })}
                  onCompany={() => f.openEntity('company', c.company_id)} onTrash={() => setTrashing(c)} />
              )} />
          )}
        </>
      )}
      {dialog && <ContactDialog contact={dialog.contact} all={all} onClose={() => setDialog(null)} />}
      {trashing && (
        <ConfirmDialog title={`„${displayName(trashing)}" entfernen?`} text="Der Kontakt landet im Papierkorb."
          confirmLabel="In den Papierkorb" cancelLabel="Abbrechen" busy={busy}
          onConfirm={() => void confirmTrash()} onCancel={() => setTrashing(null)} />
      )}
    </div>
  );
}

function ContactCard({ contact: c, duplicate, onOpen, onCompany, onTrash }:
  { contact: Contact; duplicate: boolean; onOpen: () => void; onCompany: () => void; onTrash: () => void }) {
  const name = displayName(c);
  const phone = c.phone || c.mobile;
  const logo = typeof c.custom?.logo === 'string' ? c.custom.logo : null;
  return (
    <div className="card contact-card" data-contact={c.id}>
      <div className="row" style={{ flexWrap: 'nowrap', alignItems: 'flex-start' }}>
        {logo ? <img className="avatar avatar-lg" src={logo} alt="" /> : <span className="avatar avatar-lg">{initials(name)}</span>}
        <div className="spacer" style={{ minWidth: 0 }}>
          <button type="button" className="btn-link contact-name ellipsis" onClick={onOpen}>{name}</button>
          <div className="muted ellipsis">
            {c.company_id && c.companies?.name ? (
              <button type="button" className="btn-link" title="Firma öffnen" onClick={onCompany}>{c.companies.name}</button>
            ) : (c.companies?.name || c.position || '—')}
          </div>
        </div>
        {duplicate && <Chip title={DUPLICATE_HINT}>Dublette?</Chip>}
        <Button variant="ghost" small title="In den Papierkorb" aria-label="In den Papierkorb" onClick={onTrash}><Trash2 size={15} /></Button>
      </div>
      <div className="contact-links">
        {c.email && <a className="ellipsis" href={`mailto:${c.email}`}>{c.email}</a>}
        {phone && <a className="ellipsis" href={`tel:${phone.replace(/[^\d+]/g, '')}`}>{phone}</a>}
      </div>
    </div>
  );
}
