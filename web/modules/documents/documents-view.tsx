// The document view "Dokumente": drop zone, folder chips, search and the file list.
import { useMemo, useRef, useState, type DragEvent, type ReactNode } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { Archive, FileImage, FileSpreadsheet, FileText, File as FileIcon, FolderPlus, Lock, Pencil, Trash2, Upload, Download, Search } from 'lucide-react';
import { Button, ConfirmDialog, EmptyState, Input, Spinner } from '../../lib/ui/ui';
import { useFrame } from '../../core/frame/context';
import { useLive } from '../../core/live';
import type { ViewProps } from '../../core/frame/view-registry';
import {
  attachFiles, deleteFolder, fileKeys, fileKind, folderDeleteText, folderKeys, formatDate, isLocked, moveFile, retentionTooltip,
  saveFolder, trashFile, useFiles, useFolders, type FileKind, type FileRow, type FolderRow,
} from './files';
import { signedUrl, sizeText } from './storage';
import { NamePrompt } from './name-prompt';

const KIND_ICONS: Record<FileKind, typeof FileIcon> = { image: FileImage, sheet: FileSpreadsheet, archive: Archive, pdf: FileText, doc: FileIcon };

type Filter = 'all' | 'none' | string;

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export default function DocumentsView(_: ViewProps) {
  const ws = useFrame().workspace.id;
  const qc = useQueryClient();
  const files = useFiles(ws);
  const folders = useFolders(ws);
  useLive('files', [fileKeys.list(ws)], ws);
  useLive('folders', [folderKeys.list(ws)], ws);

  const [filter, setFilter] = useState<Filter>('all');
  const [query, setQuery] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [prompt, setPrompt] = useState<'new' | 'rename' | null>(null);
  const [confirmFolder, setConfirmFolder] = useState<FolderRow | null>(null);
  const [confirmFile, setConfirmFile] = useState<FileRow | null>(null);
  const [busy, setBusy] = useState(false);

  const all = files.data ?? [];
  const folderList = folders.data ?? [];
  const chosen = folderList.find((f) => f.id === filter) ?? null;
  const effective: Filter = filter === 'all' || filter === 'none' || chosen ? filter : 'all';

  const counts = useMemo(() => {
    const m = new Map<string | null, number>();
    for (const f of all) m.set(f.folder_id, (m.get(f.folder_id) ?? 0) + 1);
    return m;
  }, [all]);
  const withoutFolder = all.filter((f) => !f.folder_id || !folderList.some((d) => d.id === f.folder_id)).length;

  const q = query.trim().toLowerCase();
  const shown = all.filter((f) =>
    (effective === 'all' || (effective === 'none' ? !f.folder_id || !folderList.some((d) => d.id === f.folder_id) : f.folder_id === effective))
    && (!q || f.name.toLowerCase().includes(q)));

  const invalidate = () => Promise.all([
    qc.invalidateQueries({ queryKey: fileKeys.list(ws) }),
    qc.invalidateQueries({ queryKey: folderKeys.list(ws) }),
  ]);

  // Files dropped while a batch runs join it instead of being dropped.
  const queue = useRef<File[]>([]);
  const running = useRef(false);

  async function uploadAll(list: File[]) {
    if (!list.length) return;
    queue.current.push(...list);
    if (running.current) {
      setProgress((p) => (p ? { ...p, total: p.total + list.length } : p));
      return;
    }
    running.current = true;
    setError(null);
    let done = 0;
    setProgress({ done, total: queue.current.length });
    try {
      while (queue.current.length) {
        const batch = queue.current.splice(0);
        await attachFiles(ws, batch, undefined, () => { done += 1; setProgress((p) => (p ? { ...p, done } : p)); });
      }
    } catch (e) {
      queue.current = [];
      setError(`Hochladen fehlgeschlagen: ${message(e)}`);
    } finally {
      running.current = false;
      setProgress(null);
      await invalidate();
    }
  }

  async function open(f: FileRow) {
    setError(null);
    try {
      window.open(await signedUrl(f.storage_key, 60), '_blank', 'noopener');
    } catch (e) {
      setError(`Öffnen fehlgeschlagen: ${message(e)}`);
    }
  }

  async function download(f: FileRow) {
    setError(null);
    try {
      const a = document.createElement('a');
      a.href = await signedUrl(f.storage_key, 60, f.name);
      a.download = f.name;
      a.rel = 'noopener';
      document.body.appendChild(a);
      a.click();
      a.remove();
    } catch (e) {
      setError(`Herunterladen fehlgeschlagen: ${message(e)}`);
    }
  }

  async function run(action: () => Promise<void>, prefix: string) {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(`${prefix}: ${message(e)}`);
    } finally {
      setBusy(false);
      await invalidate();
    }
  }

  if (files.isPending || folders.isPending) return <Spinner />;
  const loadError = files.error ?? folders.error;

  return (
    <div className="stack">
      <div>
        <h1>Dokumente</h1>
        <p className="muted" style={{ margin: 0 }}>{all.length} Dateien · Nur über zeitlich begrenzte Links abrufbar, nie öffentlich.</p>
      </div>

      <DropZone busy={progress} onFiles={uploadAll} />

      <div className="row">
        <div className="row doc-chips" role="radiogroup" aria-label="Ordner">
          <FolderChip active={effective === 'all'} onClick={() => setFilter('all')}>Alle ({all.length})</FolderChip>
          {folderList.map((d) => (
            <FolderChip key={d.id} active={effective === d.id} onClick={() => setFilter(d.id)}>{d.name} ({counts.get(d.id) ?? 0})</FolderChip>
          ))}
          {withoutFolder > 0 && <FolderChip active={effective === 'none'} onClick={() => setFilter('none')}>Ohne Ordner ({withoutFolder})</FolderChip>}
        </div>
        <span className="spacer" />
        {chosen && <Button small onClick={() => setPrompt('rename')}><Pencil size={14} />Umbenennen</Button>}
        {chosen && <Button small variant="ghost" aria-label="Ordner entfernen" title="Ordner entfernen" onClick={() => setConfirmFolder(chosen)}><Trash2 size={14} /></Button>}
        <Button small onClick={() => setPrompt('new')}><FolderPlus size={14} />Ordner</Button>
      </div>

      {all.length > 0 && (
        <label className="doc-search">
          <Search size={15} />
          <Input type="search" placeholder="Datei suchen…" aria-label="Datei suchen…" value={query} onChange={(e) => setQuery(e.target.value)} />
        </label>
      )}

      {(error || loadError) && <p className="err" role="alert">{error ?? loadError?.message}</p>}

      <div className="card doc-list">
        {all.length === 0 ? (
          <EmptyState icon={<FileIcon size={28} />} title="Noch keine Dokumente abgelegt." />
        ) : shown.length === 0 ? (
          <EmptyState title={q ? `Keine Datei passt zu „${query.trim()}".` : 'Keine Dateien in diesem Ordner.'} />
        ) : (
          <ul className="doc-rows">
            {shown.map((f) => (
              <FileLine key={f.id} file={f} folders={folderList} busy={busy}
                onOpen={() => void open(f)} onDownload={() => void download(f)} onDelete={() => setConfirmFile(f)}
                onMove={(id) => void run(() => moveFile(f, id), 'Verschieben fehlgeschlagen')} />
            ))}
          </ul>
        )}
      </div>

      {prompt === 'new' && (
        <NamePrompt title="Ordner anlegen" onClose={() => setPrompt(null)}
          onSubmit={async (name) => { await saveFolder(ws, { name }); await invalidate(); }} />
      )}
      {prompt === 'rename' && chosen && (
        <NamePrompt title="Ordner umbenennen" initial={chosen.name} onClose={() => setPrompt(null)}
          onSubmit={async (name) => { await saveFolder(ws, { id: chosen.id, name, parent_id: chosen.parent_id }); await invalidate(); }} />
      )}
      {confirmFolder && (
        <ConfirmDialog title={`Ordner „${confirmFolder.name}" entfernen?`} text={folderDeleteText(counts.get(confirmFolder.id) ?? 0)}
          confirmLabel="Entfernen" cancelLabel="Abbrechen" busy={busy} onCancel={() => setConfirmFolder(null)}
          onConfirm={() => {
            const id = confirmFolder.id;
            setConfirmFolder(null);
            setFilter('all');
            void run(() => deleteFolder(ws, id), 'Ordner entfernen fehlgeschlagen');
          }} />
      )}
      {confirmFile && (
        <ConfirmDialog title={`„${confirmFile.name}" löschen?`} text="Die Datei wandert in den Papierkorb und wird aus der Übersicht entfernt."
          confirmLabel="Löschen" cancelLabel="Abbrechen" busy={busy} onCancel={() => setConfirmFile(null)}
          onConfirm={() => {
            const f = confirmFile;
            setConfirmFile(null);
            void run(() => trashFile(f), 'Löschen fehlgeschlagen');
          }} />
      )}
    </div>
  );
}

function FolderChip({ active, onClick, children }: { active: boolean; onClick: () => void; children: ReactNode }) {
  return <button type="button" role="radio" aria-checked={active} className={active ? 'chip-btn active' : 'chip-btn'} onClick={onClick}>{children}</button>;
}

function DropZone({ busy, onFiles }: { busy: { done: number; total: number } | null; onFiles: (files: File[]) => void }) {
  const input = useRef<HTMLInputElement>(null);
  const [over, setOver] = useState(false);
  const drop = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    onFiles(Array.from(e.dataTransfer?.files ?? []));
  };
  return (
    <div className={`dropzone${over ? ' over' : ''}${busy ? ' busy' : ''}`} role="button" tabIndex={0} aria-busy={!!busy}
      onClick={() => input.current?.click()}
      onKeyDown={(e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); input.current?.click(); } }}
      onDragOver={(e) => { e.preventDefault(); setOver(true); }} onDragLeave={() => setOver(false)} onDrop={drop}>
      {busy ? <Spinner /> : <Upload size={22} />}
      <strong>{busy ? 'Lädt hoch…' : 'Dateien hierher ziehen oder klicken'}</strong>
      <span className="muted">{busy ? `${busy.done} von ${busy.total}` : 'Rechnungen, Verträge, Belege — alles'}</span>
      <input ref={input} type="file" multiple hidden data-testid="file-input"
        onChange={(e) => { const l = Array.from(e.target.files ?? []); e.target.value = ''; onFiles(l); }} />
    </div>
  );
}

function FileLine({ file, folders, busy, onOpen, onDownload, onDelete, onMove }:
  { file: FileRow; folders: FolderRow[]; busy: boolean; onOpen: () => void; onDownload: () => void; onDelete: () => void; onMove: (id: string | null) => void }) {
  const Icon = KIND_ICONS[fileKind(file.name, file.mime_type)];
  const locked = isLocked(file.retain_until);
  return (
    <li className="doc-row" data-file={file.name}>
      <button type="button" className="doc-open" onClick={onOpen} title="Öffnen">
        <Icon size={20} className="doc-icon" />
        <span className="doc-name ellipsis">{file.name}</span>
        <span className="muted doc-meta">{sizeText(file.size_bytes)} · {formatDate(file.created_at)}</span>
      </button>
      {locked && file.retain_until && <span className="chip chip-warn" title={retentionTooltip(file.retain_until)}><Lock size={12} />aufbewahrungspflichtig</span>}
      {folders.length > 0 && (
        <select className="select doc-folder" aria-label="Ordner" value={file.folder_id ?? ''} disabled={busy}
          onChange={(e) => onMove(e.target.value || null)}>
          <option value="">ohne Ordner</option>
          {folders.map((d) => <option key={d.id} value={d.id}>{d.name}</option>)}
        </select>
      )}
      <Button small variant="ghost" onClick={onDownload} title="Herunterladen"><Download size={14} />Herunterladen</Button>
      {!locked && <Button small variant="ghost" onClick={onDelete} title="Löschen"><Trash2 size={14} />Löschen</Button>}
    </li>
  );
}
