// The workspace trash: soft-deleted records of every kind, restored by clearing `deleted_at`.
import { clientFor } from '../../core/clients';

export interface TrashEntry {
  entity_type: string;
  entity_id: string;
  title: string | null;
  subtitle: string | null;
  deleted_at: string;
}

export const TRASH_TYPES: Record<string, { table: string; label: string }> = {
  company: { table: 'companies', label: 'Firma' },
  contact: { table: 'contacts', label: 'Kontakt' },
  deal: { table: 'deals', label: 'Deal' },
  expense: { table: 'expenses', label: 'Ausgabe' },
  file: { table: 'files', label: 'Datei' },
  folder: { table: 'folders', label: 'Ordner' },
  order: { table: 'orders', label: 'Auftrag' },
  pipeline: { table: 'pipelines', label: 'Pipeline' },
  product: { table: 'products', label: 'Produkt' },
  project: { table: 'projects', label: 'Projekt' },
  task: { table: 'tasks', label: 'Aufgabe' },
};

export const TRASH_TABLES = Object.values(TRASH_TYPES).map((t) => t.table);

export const trashKeys = { list: (ws: string) => ['papierkorb', ws] as const };

export function trashTable(type: string): string {
  const t = TRASH_TYPES[type];
  if (!t) throw new Error(`Unbekannter Papierkorb-Typ: ${type}`);
  return t.table;
}

/** type label (or the raw type) · subtitle when present · gelöscht am date */
export function trashLine(e: TrashEntry, formatDate: (iso: string) => string): string {
  const parts = [TRASH_TYPES[e.entity_type]?.label ?? e.entity_type];
  if (e.subtitle) parts.push(e.subtitle);
  parts.push(`gelöscht am ${formatDate(e.deleted_at)}`);
  return parts.join(' · ');
}

export async function listTrash(ws: string): Promise<TrashEntry[]> {
  const { data, error } = await clientFor(ws).rpc('papierkorb', { p_workspace_id: ws });
  if (error) throw new Error(error.message);
  return (data ?? []) as TrashEntry[];
}

export async function restore(ws: string, type: string, id: string): Promise<void> {
  const table = trashTable(type);
  const { error } = await clientFor(ws).from(table).update({ deleted_at: null }).eq('id', id);
  if (error) throw new Error(error.message);
}

/** The server's purge period: workspace setting `papierkorb_tage`, 1–3650 days, otherwise 30. */
export function purgeDays(setting: unknown): number {
  const n = typeof setting === 'string' && /^\d+$/.test(setting.trim()) ? Number(setting.trim()) : NaN;
  return n >= 1 && n <= 3650 ? n : 30;
}
