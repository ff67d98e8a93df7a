// "Daten & Aufbewahrung": database usage figures and retention rules.
import { clientFor } from '../../core/clients';

export const FREE_TIER_MB = 500;
const MB = 1_048_576;

export interface Usage { bytes_gesamt: number; bytes_mail: number; mails: number; bytes_embeddings: number }

/** MB without decimals, from 1024 MB on GB with two decimals (de-DE). */
export function mbText(bytes: number): string {
  const mb = (bytes || 0) / MB;
  if (mb >= 1024) return `${(mb / 1024).toLocaleString('de-DE', { minimumFractionDigits: 2, maximumFractionDigits: 2 })} GB`;
  return `${Math.round(mb).toLocaleString('de-DE')} MB`;
}

export type Level = 'danger' | 'warn' | 'ok';

/** Share of the free tier in percent (uncapped) and its level: danger from 90 %, warn from 75 %. */
export function usageLevel(bytes: number): { share: number; bar: number; level: Level } {
  const share = ((bytes || 0) / (FREE_TIER_MB * MB)) * 100;
  return { share, bar: Math.min(100, share), level: share >= 90 ? 'danger' : share >= 75 ? 'warn' : 'ok' };
}

export function shareText(share: number): string {
  return share.toLocaleString('de-DE', { maximumFractionDigits: share < 10 ? 1 : 0 });
}

export interface Category { key: string; label: string; hint: string; readOnly: boolean }

export const CATEGORIES: Category[] = [
  { key: 'mail_papierkorb', label: 'Mail-Papierkorb', hint: 'Mail, die im Papierkorb liegt.', readOnly: false },
  { key: 'mail_spam', label: 'Mail-Spam', hint: 'Mail, die als Spam eingestuft wurde.', readOnly: false },
  { key: 'ki_nutzung', label: 'KI-Nutzungsprotokoll', hint: 'Protokollzeilen für die Kosten-/Verbrauchsanzeige (Einstellungen → KI).', readOnly: false },
  { key: 'benachrichtigungen', label: 'Benachrichtigungen', hint: 'Einträge in der Benachrichtigungs-Glocke.', readOnly: true },
];

export interface Rule {
  id: string;
  workspace_id: string;
  kategorie: string;
  tage: number;
  nur_gelesene: boolean;
  aktiv: boolean;
  zuletzt_lauf: string | null;
  zuletzt_geloescht: number | null;
}

export const ruleKeys = { list: (ws: string) => ['aufbewahrung_regeln', ws] as const };

export function ruleTitle(c: Category, r: Rule): string {
  let s = `${c.label} — älter als ${r.tage} Tage`;
  if (c.readOnly) s += r.nur_gelesene ? ', nur gelesene' : ', auch ungelesene';
  return s;
}

/** Days as entered: at least 1; text that is no number counts as 1. */
export function ruleDays(input: string): number {
  const n = Math.floor(Number(input.trim().replace(',', '.')));
  return Number.isFinite(n) ? Math.max(1, n) : 1;
}

export async function listRules(ws: string): Promise<Rule[]> {
  const { data, error } = await clientFor(ws).from('aufbewahrung_regeln').select('*').eq('workspace_id', ws).order('kategorie');
  if (error) throw new Error(error.message);
  return (data ?? []) as Rule[];
}

export async function saveRule(ws: string, id: string | null, r: { kategorie: string; tage: number; nur_gelesene: boolean }): Promise<void> {
  const row = { workspace_id: ws, kategorie: r.kategorie, tage: r.tage, nur_gelesene: r.nur_gelesene, aktiv: true };
  const c = clientFor(ws).from('aufbewahrung_regeln');
  const { error } = id ? await c.update(row).eq('id', id) : await c.insert(row);
  if (error) throw new Error(error.message);
}

export async function deleteRule(ws: string, id: string): Promise<void> {
  const { error } = await clientFor(ws).from('aufbewahrung_regeln').delete().eq('id', id);
  if (error) throw new Error(error.message);
}

export async function previewRule(ws: string, r: { kategorie: string; tage: number; nur_gelesene: boolean }): Promise<number> {
  const { data, error } = await clientFor(ws).rpc('aufbewahrung_vorschau', {
    p_workspace_id: ws, p_kategorie: r.kategorie, p_tage: r.tage, p_nur_gelesene: r.nur_gelesene,
  });
  if (error) throw new Error(error.message);
  const v = Array.isArray(data) ? data[0] : data;
  const n = typeof v === 'number' ? v : v && typeof v === 'object' ? Number(Object.values(v)[0]) : Number(v);
  return Number.isFinite(n) ? n : 0;
}

export async function loadUsage(ws: string): Promise<Usage> {
  const { data, error } = await clientFor(ws).rpc('datenbank_nutzung');
  if (error) throw new Error(error.message);
  const row = (Array.isArray(data) ? data[0] : data) ?? {};
  const num = (k: string) => Number((row as Record<string, unknown>)[k] ?? 0) || 0;
  return { bytes_gesamt: num('bytes_gesamt'), bytes_mail: num('bytes_mail'), mails: num('mails'), bytes_embeddings: num('bytes_embeddings') };
}

/** Categories whose data the server can already delete; unknown when the call fails (then nothing is marked). */
export async function loadAvailability(ws: string): Promise<Record<string, boolean>> {
  const { data, error } = await clientFor(ws).rpc('aufbewahrung_kategorien');
  if (error || !Array.isArray(data)) return {};
  const out: Record<string, boolean> = {};
  for (const r of data as { kategorie?: unknown; verfuegbar?: unknown }[]) {
    if (typeof r.kategorie === 'string') out[r.kategorie] = r.verfuegbar !== false;
  }
  return out;
}
