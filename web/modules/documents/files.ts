// Rows of `files` and `folders`: list queries, attaching, moving, deleting, and the pure rules
// the document view shows (retention lock, type icon, folder texts).
import { useQuery } from '@tanstack/react-query';
import { clientFor } from '../../core/clients';
import { objectKeyFor, remove, upload } from './storage';

export interface FileRow {
  id: string;
  workspace_id: string;
  name: string;
  storage_key: string;
  mime_type: string | null;
  size_bytes: number | null;
  entity_type: string | null;
  entity_id: string | null;
  folder_id: string | null;
  retain_until: string | null;
  tags: string[] | null;
  created_at: string;
  deleted_at: string | null;
}

export interface FolderRow {
  id: string;
  workspace_id: string;
  parent_id: string | null;
  name: string;
  deleted_at: string | null;
}

export const fileKeys = { list: (ws: string) => ['files', ws] as const };
export const folderKeys = { list: (ws: string) => ['folders', ws] as const };

function fail(error: { message: string } | null): void {
  if (error) throw new Error(error.message);
}

export async function listFiles(ws: string, entity?: { type: string; id: string }): Promise<FileRow[]> {
  let q = clientFor(ws).from('files').select('*').eq('workspace_id', ws).is('deleted_at', null);
  if (entity) q = q.eq('entity_type', entity.type).eq('entity_id', entity.id);
  const { data, error } = await q.order('created_at', { ascending: false });
  fail(error);
  return (data ?? []) as FileRow[];
}

export async function listFolders(ws: string): Promise<FolderRow[]> {
  const { data, error } = await clientFor(ws).from('folders').select('*').eq('workspace_id', ws).is('deleted_at', null).order('name');
  fail(error);
  return (data ?? []) as FolderRow[];
}

export const useFiles = (ws: string) => useQuery({ queryKey: fileKeys.list(ws), queryFn: () => listFiles(ws) });
export const useFolders = (ws: string) => useQuery({ queryKey: folderKeys.list(ws), queryFn: () => listFolders(ws) });

/**
 * Uploads each file and inserts its row, in order. A failed insert removes its object again;
 * the first failure stops the batch, files before it stay stored.
 */
export async function attachFiles(ws: string, files: File[], entity?: { type: string; id: string }, onEach?: (done: number) => void): Promise<void> {
  let done = 0;
  for (const file of files) {
    const key = objectKeyFor(ws, file.name);
    await upload(key, file);
    const { error } = await clientFor(ws).from('files').insert({
      workspace_id: ws,
      name: file.name,
      storage_key: key,
      mime_type: file.type || null,
      size_bytes: file.size,
      entity_type: entity?.type ?? null,
      entity_id: entity?.id ?? null,
    });
    if (error) {
      await remove(key).catch(() => undefined);
      throw new Error(error.message);
    }
    done += 1;
    onEach?.(done);
  }
}

/**
 * Moves the row into the trash. The stored object stays until the server purges the row from the
 * trash for good, so a restored file opens again.
 */
export async function trashFile(file: FileRow): Promise<void> {
  const { error } = await clientFor(file.workspace_id).from('files').update({ deleted_at: new Date().toISOString() }).eq('id', file.id);
  fail(error);
}

export async function moveFile(file: FileRow, folderId: string | null): Promise<void> {
  const { error } = await clientFor(file.workspace_id).from('files').update({ folder_id: folderId }).eq('id', file.id);
  fail(error);
}

export async function saveFolder(ws: string, f: { id?: string; name: string; parent_id?: string | null }): Promise<void> {
  const row = { name: f.name.trim(), parent_id: f.parent_id ?? null };
  const c = clientFor(ws);
  const { error } = f.id ? await c.from('folders').update(row).eq('id', f.id) : await c.from('folders').insert({ ...row, workspace_id: ws });
  fail(error);
}

/** Files go to "Ohne Ordner", sub-folders become top-level, then the folder itself is soft-deleted. */
export async function deleteFolder(ws: string, folderId: string): Promise<void> {
  const c = clientFor(ws);
  fail((await c.from('files').update({ folder_id: null }).eq('workspace_id', ws).eq('folder_id', folderId)).error);
  fail((await c.from('folders').update({ parent_id: null }).eq('workspace_id', ws).eq('parent_id', folderId)).error);
  fail((await c.from('folders').update({ deleted_at: new Date().toISOString() }).eq('id', folderId)).error);
}

/** Locked until 00:00 UTC of the `retain_until` day. */
export function isLocked(retainUntil: string | null | undefined, now: Date = new Date()): boolean {
  if (!retainUntil) return false;
  const day = Date.parse(`${retainUntil.slice(0, 10)}T00:00:00Z`);
  return Number.isFinite(day) && now.getTime() < day;
}

export function formatDate(iso: string | null | undefined): string {
  if (!iso) return '';
  // Plain dates are calendar days: read at 12:00 UTC so no time zone moves them.
  const d = new Date(/^\d{4}-\d{2}-\d{2}$/.test(iso) ? `${iso}T12:00:00Z` : iso);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleDateString('de-DE');
}

export function retentionTooltip(retainUntil: string): string {
  return `Aufbewahrungspflichtig bis ${formatDate(retainUntil.slice(0, 10))} (§147 AO). Löschen ist gesperrt.`;
}

export type FileKind = 'image' | 'sheet' | 'archive' | 'pdf' | 'doc';

export function fileKind(name: string, mime: string | null | undefined): FileKind {
  const t = (mime ?? '').toLowerCase();
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  if (t.startsWith('image/') || ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg'].includes(ext)) return 'image';
  if (t.includes('sheet') || t.includes('csv') || ['xlsx', 'xls', 'csv'].includes(ext)) return 'sheet';
  if (t.includes('zip') || t.includes('compressed') || ['zip', 'rar', '7z'].includes(ext)) return 'archive';
  if (t.includes('pdf') || ext === 'pdf') return 'pdf';
  return 'doc';
}

export function folderDeleteText(fileCount: number): string {
  if (fileCount === 0) return 'Der Ordner ist leer.';
  const one = fileCount === 1;
  return `${fileCount} ${one ? 'Datei bleibt' : 'Dateien bleiben'} erhalten und ${one ? 'landet' : 'landen'} unter „Ohne Ordner". Nur die Schublade wird entfernt.`;
}
