// The trash "Papierkorb": soft-deleted records of the workspace with "Wiederherstellen".
import { useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { ArchiveRestore, File as FileIcon, Folder, Kanban, Trash2, type LucideIcon } from 'lucide-react';
import { Button, EmptyState, Spinner } from '../../lib/ui/ui';
import { toast } from '../../lib/ui/toast';
import { useFrame } from '../../core/frame/context';
import { ENTITY_ICONS } from '../../core/frame/icons';
import { useLive } from '../../core/live';
import { formatDate } from './files';
import { listTrash, purgeDays, restore, trashKeys, trashLine, TRASH_TABLES, TRASH_TYPES, type TrashEntry } from './trash';

// The frame's entity icons show files as folders; here both kinds appear side by side.
const OWN_ICONS: Record<string, LucideIcon> = { file: FileIcon, folder: Folder, pipeline: Kanban };

function useTrashLive(ws: string) {
  const keys = [trashKeys.list(ws)];
  // One channel per table: any change in any of them may add or remove an entry.
  for (const table of TRASH_TABLES) useLive(table, keys, ws);
}

export default function TrashView() {
  const workspace = useFrame().workspace;
  const ws = workspace.id;
  const qc = useQueryClient();
  const list = useQuery({ queryKey: trashKeys.list(ws), queryFn: () => listTrash(ws) });
  useTrashLive(ws);
  const [busy, setBusy] = useState<string | null>(null);

  async function doRestore(e: TrashEntry) {
    setBusy(e.entity_id);
    try {
      await restore(ws, e.entity_type, e.entity_id);
      toast(`„${e.title || '(ohne Titel)'}" wiederhergestellt.`);
    } catch (err) {
      toast(err instanceof Error ? err.message : String(err), { error: true });
    } finally {
      setBusy(null);
      await qc.invalidateQueries({ queryKey: trashKeys.list(ws) });
      // Lists of the restored kind are not mounted now, so no live feed refreshes them.
      const table = TRASH_TYPES[e.entity_type]?.table;
      await qc.invalidateQueries({ predicate: (q) => q.queryKey[0] === table || q.queryKey[0] === e.entity_type });
    }
  }

  return (
    <div className="card stack">
      <div>
        <h2>Papierkorb</h2>
        <p className="muted" style={{ margin: 0 }}>
          Gelöschte Firmen, Kontakte, Aufträge und mehr — wiederherstellbar, solange sie hier stehen. Mail-Verläufe hat ihr eigener Papierkorb im Postfach.
        </p>
        <p className="muted" style={{ margin: '0.25rem 0 0', fontSize: 13 }}>
          Nach {purgeDays(workspace.settings?.papierkorb_tage)} Tagen im Papierkorb wird ein Eintrag endgültig gelöscht — bei Dateien auch der gespeicherte Inhalt.
        </p>
      </div>
      {list.isPending ? <Spinner /> : list.isError ? <p className="err" role="alert">{list.error.message}</p> : list.data.length === 0 ? (
        <EmptyState icon={<Trash2 size={28} />} title="Der Papierkorb ist leer." />
      ) : (
        <ul className="doc-rows">
          {list.data.map((e) => {
            const Icon = OWN_ICONS[e.entity_type] ?? ENTITY_ICONS[e.entity_type] ?? Trash2;
            return (
              <li key={`${e.entity_type}:${e.entity_id}`} className="doc-row" data-trash={e.title ?? ''}>
                <Icon size={20} className="doc-icon" />
                <div className="stack" style={{ gap: 0, flex: 1, minWidth: 0 }}>
                  <span className="doc-name ellipsis">{e.title || '(ohne Titel)'}</span>
                  <span className="muted doc-meta">{trashLine(e, formatDate)}</span>
                </div>
                <Button small busy={busy === e.entity_id} onClick={() => void doRestore(e)}><ArchiveRestore size={14} />Wiederherstellen</Button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
