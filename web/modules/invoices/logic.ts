// Pure rules of the document list, the editor and its settings. Totals are never computed here:
// the server's recalc_document owns them; the page only parses inputs and formats what it reads.
import { centsToInput, formatCents, parseCentsOrNull } from '../../lib/money';

export const BUILTIN_KINDS: { key: string; label: string; plural: string; tab: boolean }[] = [
  { key: 'invoice', label: 'Rechnung', plural: 'Rechnungen', tab: true },
  { key: 'quote', label: 'Angebot', plural: 'Angebote', tab: true },
  { key: 'order_confirmation', label: 'Auftragsbestätigung', plural: 'Auftragsbestätigungen', tab: true },
  { key: 'delivery_note', label: 'Lieferschein', plural: 'Lieferscheine', tab: true },
  { key: 'credit_note', label: 'Gutschrift', plural: 'Gutschriften', tab: true },
  { key: 'cancellation', label: 'Storno', plural: 'Stornos', tab: false },
];

export interface DocType {
  id: string;
  workspace_id: string;
  key: string;
  label: string;
  plural: string | null;
  number_pattern: string | null;
  sort: number | null;
  active: boolean | null;
}

export function kindLabel(key: string, types: DocType[] = []): string {
  const row = types.find((t) => t.key === key);
  if (row?.label) return row.label;
  return BUILTIN_KINDS.find((k) => k.key === key)?.label ?? key;
}

export function kindPlural(key: string, types: DocType[] = []): string {
  const row = types.find((t) => t.key === key);
  if (row?.plural?.trim()) return row.plural;
  return BUILTIN_KINDS.find((k) => k.key === key)?.plural ?? kindLabel(key, types);
}

/** Kinds offered wherever a kind is chosen: the five tab kinds, then active workspace kinds by sort, label. */
export function kindList(types: DocType[] = []): { key: string; label: string; plural: string }[] {
  const builtin = BUILTIN_KINDS.filter((k) => k.tab).map((k) => ({ key: k.key, label: kindLabel(k.key, types), plural: kindPlural(k.key, types) }));
  const own = types
    .filter((t) => t.active !== false && !BUILTIN_KINDS.some((k) => k.key === t.key))
    .sort((a, b) => (a.sort ?? 0) - (b.sort ?? 0) || a.label.localeCompare(b.label, 'de'))
    .map((t) => ({ key: t.key, label: t.label, plural: kindPlural(t.key, types) }));
  return [...builtin, ...own];
}

/** A stored kind preference counts only when it looks like a key. */
export const validKindPref = (v: unknown): boolean => typeof v === 'string' && /^[a-z][a-z0-9_]+$/.test(v);

// ---- status -------------------------------------------------------------------------------

export type EffectiveStatus = 'draft' | 'open' | 'partial' | 'paid' | 'overdue' | 'cancelled';

export const STATUS: Record<EffectiveStatus, { label: string; tone: 'muted' | 'accent' | 'partial' | 'success' | 'danger' }> = {
  draft: { label: 'Entwurf', tone: 'muted' },
  open: { label: 'Offen', tone: 'accent' },
  partial: { label: 'Teilzahlung', tone: 'partial' },
  paid: { label: 'Bezahlt', tone: 'success' },
  overdue: { label: 'Überfällig', tone: 'danger' },
  cancelled: { label: 'Storniert', tone: 'muted' },
};

export function statusOf(s: string | null | undefined): EffectiveStatus {
  return s && s in STATUS ? (s as EffectiveStatus) : 'draft';
}

export type StatusFilter = 'all' | 'open' | 'overdue' | 'paid' | 'draft';
export const FILTERS: { key: StatusFilter; label: string }[] = [
  { key: 'all', label: 'Alle' },
  { key: 'open', label: 'Offen' },
  { key: 'overdue', label: 'Überfällig' },
  { key: 'paid', label: 'Bezahlt' },
  { key: 'draft', label: 'Entwürfe' },
];
export const validFilter = (v: unknown): boolean => FILTERS.some((f) => f.key === v);

export function passesFilter(status: string | null | undefined, f: StatusFilter): boolean {
  const s = statusOf(status);
  if (f === 'all') return true;
  if (f === 'open') return s === 'open' || s === 'partial';
  return s === f;
}

// ---- documents ----------------------------------------------------------------------------

export interface Address { street?: string; zip?: string; city?: string; country?: string }
export interface Recipient { company?: string; name?: string; email?: string; vat_id?: string; address?: Address }

export interface TaxGroup { tax_category: string; rate: string | number; net: number; tax: number; gross: number; note?: string | null }

export interface Doc {
  id: string;
  workspace_id: string;
  doc_type: string;
  number: string | null;
  status: string;
  issue_date: string | null;
  delivery_date: string | null;
  due_date: string | null;
  currency: string | null;
  contact_id: string | null;
  company_id: string | null;
  recipient: Recipient | null;
  intro: string | null;
  outro: string | null;
  payment_terms: string | null;
  legal_notes: string[] | null;
  custom_fields: Record<string, unknown> | null;
  total_net_cents: number | null;
  total_tax_cents: number | null;
  total_gross_cents: number | null;
  tax_groups: TaxGroup[] | null;
  paid_cents: number | null;
  open_cents: number | null;
  effective_status: string | null;
  is_cancelled: boolean | null;
  cancelled_by_number: string | null;
  finalized_at: string | null;
  hash: string | null;
  created_at: string;
}

export interface Item {
  id: string;
  document_id: string;
  position: number;
  description: string | null;
  quantity: number | string;
  unit: string | null;
  unit_price_net_cents: number;
  discount_percent: number | string;
  tax_category: string;
  line_net_cents: number | null;
}

/** "TT.MM.JJJJ" for a YYYY-MM-DD text; anything else as stored. */
export function germanDate(iso: string | null | undefined): string {
  if (!iso) return '';
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(iso);
  if (!m) return iso;
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], 12));
  if (d.getUTCMonth() !== +m[2] - 1 || d.getUTCDate() !== +m[3]) return iso;
  return `${m[3]}.${m[2]}.${m[1]}`;
}

export function germanDateTime(ts: string | null | undefined): string {
  if (!ts) return '';
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return ts;
  return d.toLocaleString('de-DE', { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' });
}

/** Today as YYYY-MM-DD in local time (what the user sees as today). */
export function todayIso(now = new Date()): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}`;
}

export function recipientName(r: Recipient | null | undefined): string {
  return (r?.company ?? '').trim() || (r?.name ?? '').trim();
}

/** The distinct grouped, plain-comma and plain-point forms of an amount, joined by blanks. */
export function amountSearchForms(cents: number | null | undefined): string {
  const c = cents ?? 0;
  const grouped = formatCents(c).replace(/\s*€$/, '').replace(/\u00a0/g, '').trim();
  const comma = centsToInput(c);
  const point = comma.replace(',', '.');
  return [...new Set([grouped, comma, point])].join(' ');
}

export function matchesSearch(d: Pick<Doc, 'number' | 'recipient' | 'total_gross_cents' | 'issue_date'>, text: string): boolean {
  const q = text.trim().toLowerCase();
  if (!q) return true;
  const hay = [d.number ?? '', recipientName(d.recipient), amountSearchForms(d.total_gross_cents), germanDate(d.issue_date)].join(' ').toLowerCase();
  return hay.includes(q);
}

/** Header line of the list: for invoices the open figures, else the count with the right noun. */
export function headerLine(kind: string, docs: Pick<Doc, 'effective_status' | 'open_cents'>[], types: DocType[] = []):
  { text: string; overdue: string | null } {
  if (kind === 'invoice') {
    const open = docs.filter((d) => ['open', 'partial', 'overdue'].includes(statusOf(d.effective_status)));
    const sum = open.reduce((s, d) => s + (d.open_cents ?? 0), 0);
    const overdue = docs.filter((d) => statusOf(d.effective_status) === 'overdue').length;
    return { text: `${open.length} offen · ${formatCents(sum)} ausstehend`, overdue: overdue ? ` · ${overdue} überfällig` : null };
  }
  const n = docs.length;
  return { text: `${n} ${n === 1 ? kindLabel(kind, types) : kindPlural(kind, types)}`, overdue: null };
}

// ---- item input rules ---------------------------------------------------------------------

function decimal(text: string): number | null {
  const s = text.trim().replace(',', '.');
  if (!/^-?(\d+\.?\d*|\.\d+)$/.test(s)) return null;
  const n = Number(s);
  return Number.isFinite(n) ? n : null;
}

/** Quantity: decimal comma allowed; empty, non-numeric or not above 0 → null (keep the stored value). */
export function parseQuantity(text: string): number | null {
  const n = decimal(text);
  return n !== null && n > 0 ? n : null;
}

/** Discount: decimal comma allowed, clamped to 0–100; empty or non-numeric → null. */
export function parseDiscount(text: string): number | null {
  const n = decimal(text);
  if (n === null) return null;
  return Math.min(100, Math.max(0, n));
}

/** Unit price: the strict amount parser; invalid → null. */
export function parsePrice(text: string): number | null {
  return parseCentsOrNull(text);
}

/** A decimal for an input, with a comma: 1.5 → "1,5". */
export function decimalText(v: number | string | null | undefined): string {
  if (v === null || v === undefined || v === '') return '';
  return String(v).replace('.', ',');
}

/** Rows of the description text area: its line count, 1 to 12. */
export function descriptionRows(text: string | null | undefined): number {
  return Math.min(12, Math.max(1, (text ?? '').split('\n').length));
}

// ---- tax categories -----------------------------------------------------------------------

export const TAX_CATEGORIES: { key: string; label: string; settingsLabel: string; rate: number }[] = [
  { key: 'standard', label: 'Regelsteuersatz', settingsLabel: 'Regelsteuersatz', rate: 19 },
  { key: 'reduced', label: 'Ermäßigt', settingsLabel: 'Ermäßigt', rate: 7 },
  { key: 'zero', label: 'Steuerfreie Ausfuhr', settingsLabel: 'Steuerfreie Ausfuhr', rate: 0 },
  { key: 'exempt', label: 'Steuerfrei (§4 UStG)', settingsLabel: 'Steuerfrei (§4)', rate: 0 },
  { key: 'reverse_charge', label: 'Reverse Charge (§13b)', settingsLabel: 'Reverse Charge (§13b)', rate: 0 },
  { key: 'intra_community', label: 'Innergemeinschaftlich', settingsLabel: 'Innergemeinschaftlich', rate: 0 },
  { key: 'small_business', label: 'Kleinunternehmer (§19)', settingsLabel: 'Kleinunternehmer (§19)', rate: 0 },
];

export function categoryLabel(key: string, settings = false): string {
  const c = TAX_CATEGORIES.find((t) => t.key === key);
  return c ? (settings ? c.settingsLabel : c.label) : key;
}

export function offeredCategories(smallBusiness: boolean): string[] {
  return smallBusiness
    ? ['small_business', 'reverse_charge', 'intra_community', 'exempt']
    : ['standard', 'reduced', 'zero', 'exempt', 'reverse_charge', 'intra_community'];
}

/** Label of a totals row: "{category} {rate} %", the rate part only above 0. */
export function taxGroupLabel(g: Pick<TaxGroup, 'tax_category' | 'rate'>): string {
  const rate = Number(g.rate);
  const label = categoryLabel(g.tax_category);
  return rate > 0 ? `${label} ${String(g.rate).replace('.', ',')} %` : label;
}

// ---- tax rates ----------------------------------------------------------------------------

export interface TaxRate {
  id: string;
  category: string;
  rate: number | string;
  valid_from: string;
  valid_to: string | null;
  label: string | null;
  note: string | null;
}

export function rateActive(r: Pick<TaxRate, 'valid_from' | 'valid_to'>, today: string): boolean {
  return r.valid_from <= today && (!r.valid_to || r.valid_to >= today);
}

/** Whether a new period of the category overlaps an existing row of it. */
export function overlaps(rows: Pick<TaxRate, 'category' | 'valid_from' | 'valid_to'>[], n: { category: string; valid_from: string; valid_to: string | null }): boolean {
  return rows.some((r) => r.category === n.category
    && (!r.valid_to || r.valid_to >= n.valid_from)
    && (!n.valid_to || r.valid_from <= n.valid_to));
}

// ---- numbers ------------------------------------------------------------------------------

/** Pattern, year and counter → number text; each placeholder replaced once, longest first. */
export function previewNumber(pattern: string, year: number, counter: number): string {
  const y = String(year).padStart(4, '0');
  const c = String(Math.max(0, Math.trunc(counter)));
  return pattern
    .replace('{YYYY}', y)
    .replace('{YY}', y.slice(-2))
    .replace('{NNNNN}', c.padStart(5, '0'))
    .replace('{NNNN}', c.padStart(4, '0'))
    .replace('{NNN}', c.padStart(3, '0'));
}

export const hasCounter = (pattern: string): boolean => /\{N{3,5}\}/.test(pattern);

export function defaultPattern(kind: string): string {
  if (kind === 'invoice') return 'RE-{YYYY}-{NNNN}';
  if (kind === 'quote') return 'AN-{YYYY}-{NNNN}';
  return 'BE-{YYYY}-{NNNN}';
}

/** Counter input: digits only; empty counts as 0; null for anything else. */
export function parseCounter(text: string): number | null {
  const t = text.trim();
  if (t === '') return 0;
  return /^\d{1,15}$/.test(t) ? Number(t) : null;
}

// ---- kinds and custom fields --------------------------------------------------------------

/** Key of a new kind or field: transliterated, lower-case, runs of other characters → "_". */
export function deriveKey(name: string): string {
  let k = name.toLowerCase().replace(/ä/g, 'ae').replace(/ö/g, 'oe').replace(/ü/g, 'ue').replace(/ß/g, 'ss')
    .replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '');
  if (/^[0-9]/.test(k)) k = 'x' + k;
  return k.slice(0, 39);
}

export type NewKindResult = { ok: true; key: string; pattern: string } | { ok: false; error: string };

export function checkNewKind(name: string, pattern: string, existing: string[]): NewKindResult {
  const key = deriveKey(name);
  if (key.length < 2) return { ok: false, error: 'Bitte einen Namen mit mindestens 2 Buchstaben.' };
  if (BUILTIN_KINDS.some((k) => k.key === key) || existing.includes(key)) return { ok: false, error: 'Diesen Typ gibt es schon.' };
  const p = pattern.trim() || `${key.slice(0, 2).toUpperCase()}-{YYYY}-{NNNN}`;
  if (!hasCounter(p)) return { ok: false, error: 'Das Nummernmuster braucht einen Zähler wie {NNNN}.' };
  return { ok: true, key, pattern: p };
}

export interface FieldDef {
  id: string;
  workspace_id: string;
  doc_type: string;
  key: string;
  label: string;
  field_type: 'text' | 'multiline' | 'number' | 'date' | 'select';
  options: string[] | null;
  required: boolean | null;
  sort: number | null;
  active: boolean | null;
}

export const FIELD_TYPES: { value: FieldDef['field_type']; label: string }[] = [
  { value: 'text', label: 'Text' },
  { value: 'multiline', label: 'Mehrzeilig' },
  { value: 'number', label: 'Zahl' },
  { value: 'date', label: 'Datum' },
  { value: 'select', label: 'Auswahl' },
];

export function groupFields(rows: FieldDef[]): Record<string, FieldDef[]> {
  const out: Record<string, FieldDef[]> = {};
  const sorted = [...rows].sort((a, b) => (a.sort ?? 0) - (b.sort ?? 0) || a.label.localeCompare(b.label, 'de'));
  for (const r of sorted) (out[r.doc_type] ??= []).push(r);
  return out;
}

export const splitOptions = (text: string): string[] => text.split(',').map((s) => s.trim()).filter(Boolean);

/** custom_fields with one key set; a blank value removes the key. */
export function withCustomValue(cur: Record<string, unknown> | null | undefined, key: string, value: string): Record<string, unknown> {
  const next = { ...(cur ?? {}) };
  if (value.trim() === '') delete next[key];
  else next[key] = value;
  return next;
}

/** Ordered display rows of a document's custom fields (defined ones first, then leftover keys). */
export function customFieldRows(defs: FieldDef[], values: Record<string, unknown> | null | undefined): { key: string; label: string; value: string }[] {
  const v = values ?? {};
  const fmt = (d: FieldDef | null, x: unknown): string => {
    if (x === null || x === undefined) return '';
    if (Array.isArray(x)) return x.map(String).join(', ');
    const s = String(x);
    if (d?.field_type === 'date' && /^\d{4}-\d{2}-\d{2}/.test(s)) return germanDate(s.slice(0, 10));
    return s;
  };
  const out: { key: string; label: string; value: string }[] = [];
  const active = defs.filter((d) => d.active !== false);
  for (const d of active) {
    const text = fmt(d, v[d.key]);
    if (text.trim()) out.push({ key: d.key, label: d.label, value: text });
  }
  for (const [k, x] of Object.entries(v)) {
    if (active.some((d) => d.key === k)) continue;
    const text = fmt(null, x);
    if (text.trim()) out.push({ key: k, label: k, value: text });
  }
  return out;
}

/** Positions of fields after moving one up (-1) or down (+1); the rows whose sort must be rewritten. */
export function moveField(fields: Pick<FieldDef, 'id' | 'sort'>[], index: number, dir: -1 | 1): { id: string; sort: number }[] {
  const j = index + dir;
  if (j < 0 || j >= fields.length) return [];
  const next = [...fields];
  [next[index], next[j]] = [next[j], next[index]];
  return next.map((f, i) => ({ id: f.id, sort: i, old: f.sort })).filter((f) => f.old !== f.sort).map(({ id, sort }) => ({ id, sort }));
}

// ---- assistant context --------------------------------------------------------------------

export function assistantContext(d: Doc, items: Item[]): { label: string; text: string } {
  const kind = d.doc_type === 'quote' ? 'Angebot' : d.doc_type === 'invoice' ? 'Rechnung' : d.doc_type;
  const label = `${kind}${d.number ? ` ${d.number}` : ' (Entwurf)'}`;
  const two = (c: number | null | undefined) => ((c ?? 0) / 100).toFixed(2);
  const lines = [
    label,
    `Status: ${statusOf(d.effective_status)}`,
    d.issue_date ? `Datum: ${d.issue_date}` : '',
    d.due_date ? `Fällig: ${d.due_date}` : '',
    `Brutto: ${two(d.total_gross_cents)} €`,
    items.length ? 'Positionen:' : '',
    ...items.map((i) => `- ${i.description ?? ''} ×${i.quantity} à ${two(i.unit_price_net_cents)} €`),
    d.intro ? `Einleitung: ${d.intro}` : '',
    d.outro ? `Schlusstext: ${d.outro}` : '',
  ];
  return { label, text: lines.filter(Boolean).join('\n') };
}

/** Due line of a row: " · fällig {date}" or, when overdue, " · überfällig seit {date}". */
export function dueText(d: Pick<Doc, 'due_date' | 'effective_status'>): { text: string; overdue: boolean } | null {
  if (!d.due_date) return null;
  const overdue = statusOf(d.effective_status) === 'overdue';
  return { text: overdue ? ` · überfällig seit ${germanDate(d.due_date)}` : ` · fällig ${germanDate(d.due_date)}`, overdue };
}

export interface RecipientOption {
  id: string;
  first_name: string | null;
  last_name: string | null;
  email: string | null;
  address: { street?: string; zip?: string; city?: string; country?: string } | null;
  company_id: string | null;
  companies: { name: string; legal_name: string | null; vat_id: string | null; address: Record<string, string> | null } | null;
}

export function contactLabel(c: RecipientOption): string {
  const name = [c.first_name, c.last_name].map((x) => (x ?? '').trim()).filter(Boolean).join(' ');
  const company = c.companies?.name ?? '';
  if (name && company) return `${name} (${company})`;
  return name || company || c.email || 'Kontakt';
}

/** Contacts whose name, company (also its legal name) or e-mail contain every word typed, case-insensitively. */
export function matchRecipients(list: RecipientOption[], query: string, max = 50): { shown: RecipientOption[]; more: number } {
  const words = query.toLocaleLowerCase('de-DE').split(/\s+/).filter(Boolean);
  const hits = words.length === 0 ? list : list.filter((c) => {
    const hay = [contactLabel(c), c.companies?.legal_name ?? '', c.email ?? ''].join(' ').toLocaleLowerCase('de-DE');
    return words.every((w) => hay.includes(w));
  });
  return { shown: hits.slice(0, max), more: Math.max(0, hits.length - max) };
}
