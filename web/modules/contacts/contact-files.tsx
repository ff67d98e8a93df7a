// Files a customer provided, attached to a contact. Objects are private; every access is a
// signed link valid 60 seconds.
import { useRef, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Download, Paperclip, Trash2 } from 'lucide-react';
import { Button, ConfirmDialog } from '../../lib/ui/ui';
import { toast } from '../../lib/ui/toast';
import { clientFor } from '../../core/clients';
import { objectKeyFor, remove, signedUrl, sizeText, upload } from '../documents/storage';

interface FileRow { id: string; name: string; storage_key: string; mime_type: string | null; size_bytes: number | null }

const filesKey = (contactId: string) => ['contact_files', contactId] as const;

/** onModal tells the surrounding dialog that a confirmation of its own is open (Escape is ours then). */
export default function ContactFiles({ workspaceId: ws, contactId, onModal }:
  { workspaceId: string; contactId: string; onModal: (open: boolean) => void }) {
  const qc = useQueryClient();
  const input = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState('');
  const [removing, setRemovingState] = useState<FileRow | null>(null);
  const setRemoving = (f: FileRow | null) => { setRemovingState(f); onModal(!!f); };
  const files = useQuery({
    queryKey: filesKey(contactId),
    queryFn: async (): Promise<FileRow[]> => {
      const { data, error } = await clientFor(ws).from('files').select('id, name, storage_key, mime_type, size_bytes')
        .eq('workspace_id', ws).eq('entity_type', 'contact').eq('entity_id', contactId).is('deleted_at', null).order('created_at');
      if (error) throw new Error(error.message);
      return (data ?? []) as FileRow[];
    },
  });

  async function add(list: FileList | null) {
    if (!list?.length) return;
    const chosen = Array.from(list);
    try {
      for (const [i, file] of chosen.entries()) {
        setBusy(chosen.length > 1 ? `Lade hoch … ${i + 1} von ${chosen.length}` : 'Lade hoch …');
        const key = objectKeyFor(ws, file.name);
        await upload(key, file);
        const { error } = await clientFor(ws).from('files').insert({
          workspace_id: ws, name: file.name, storage_key: key, mime_type: file.type || null, size_bytes: file.size,
          entity_type: 'contact', entity_id: contactId,
        });
        if (error) {
          // No object may stay in storage without its row.
          await remove(key).catch(() => undefined);
          throw new Error(error.message);
        }
      }
      toast('Datei hinzugefügt.');
    } catch (e) {
      toast((e as Error).message, { error: true });
    } finally {
      setBusy('');
      void qc.invalidateQueries({ queryKey: filesKey(contactId) });
    }
  }

  async function open(f: FileRow, download: boolean) {
    // The tab is opened before the link exists so that pop-up blockers let it through.
    const tab = download ? null : window.open('', '_blank');
    if (tab) tab.opener = null;
    try {
      const url = await signedUrl(f.storage_key, 60, download ? f.name : undefined);
      if (tab) tab.location.href = url;
      else if (download) {
        const a = document.createElement('a');
        a.href = url;
        a.download = f.name;
        a.rel = 'noopener';
        a.click();
      }
    } catch (e) {
      tab?.close();
      toast((e as Error).message, { error: true });
    }
  }

  async function confirmRemove() {
    const f = removing;
    if (!f) return;
    setRemoving(null);
    const { error } = await clientFor(ws).from('files').update({ deleted_at: new Date().toISOString() }).eq('id', f.id);
    if (error) {
      toast(error.message, { error: true });
      return;
    }
    await remove(f.storage_key).catch(() => undefined);
    void qc.invalidateQueries({ queryKey: filesKey(contactId) });
  }

  return (
    <fieldset className="group stack">
      <legend>Bereitgestellte Dateien</legend>
      <small className="muted">Vom Kunden bereitgestellt — z. B. alte Rechnungen, Logo, Unterlagen. Nur über zeitlich begrenzte Links abrufbar, nie öffentlich.</small>
      {files.isError && <p className="err" role="alert">{files.error.message}</p>}
      {(files.data ?? []).map((f) => (
        <div key={f.id} className="row file-row">
          <button type="button" className="btn-link ellipsis spacer" style={{ textAlign: 'left' }} title={`${f.name} — Vorschau in neuem Tab`}
            onClick={() => void open(f, false)}><Paperclip size={14} /> {f.name}</button>
          <span className="muted">{sizeText(f.size_bytes)}</span>
          <Button small variant="ghost" onClick={() => void open(f, true)}><Download size={14} />Herunterladen</Button>
          <Button small variant="ghost" onClick={() => setRemoving(f)}><Trash2 size={14} />Entfernen</Button>
        </div>
      ))}
      <div className="row">
        <Button small busy={!!busy} onClick={() => input.current?.click()}>Datei hinzufügen</Button>
        {busy && <span className="muted" role="status">{busy}</span>}
      </div>
      <input ref={input} type="file" multiple hidden onChange={(e) => { void add(e.target.files); e.target.value = ''; }} />
      {removing && (
        <ConfirmDialog title={`„${removing.name}" entfernen?`} text="Die Datei wird gelöscht." confirmLabel="Entfernen" cancelLabel="Abbrechen"
          onConfirm={() => void confirmRemove()} onCancel={() => setRemoving(null)} />
      )}
    </fieldset>
  );
}
