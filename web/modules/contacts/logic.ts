// Pure rules of the address book: names, initials, filter, sorts, duplicate e-mails, addresses.
// No I/O here, so the rules are unit-tested without a server.

export interface Address { street?: string; zip?: string; city?: string; country?: string }

export interface Contact {
  id: string;
  workspace_id: string;
  first_name: string | null;
  last_name: string | null;
  email: string | null;
  phone: string | null;
  mobile: string | null;
  position: string | null;
  address: Address | null;
  notes: string | null;
  company_id: string | null;
  custom: { logo?: string } & Record<string, unknown> | null;
  source: string | null;
  created_at: string;
  companies?: { name: string } | null;
}

export type ContactSort = 'name' | 'company' | 'recent';
export const SORTS: { value: ContactSort; label: string }[] = [
  { value: 'name', label: 'Name (A–Z)' },
  { value: 'company', label: 'Firma' },
  { value: 'recent', label: 'Zuletzt hinzugefügt' },
];
export const validSort = (v: unknown): v is ContactSort => v === 'name' || v === 'company' || v === 'recent';

const LAST = '\uffff';
const collator = new Intl.Collator('de');

const joinParts = (parts: (string | null | undefined)[]) => parts.map((p) => (p ?? '').trim()).filter(Boolean).join(' ');

/** First and last name, else the e-mail, else "Ohne Namen". */
export function displayName(c: Pick<Contact, 'first_name' | 'last_name' | 'email'>): string {
  return joinParts([c.first_name, c.last_name]) || (c.email ?? '').trim() || 'Ohne Namen';
}

/** Upper-cased first letters of the first two words of the display name. */
export function initials(name: string): string {
  return name.split(/\s+/).filter(Boolean).slice(0, 2).map((w) => Array.from(w)[0]?.toUpperCase() ?? '').join('');
}

export function matchesFilter(c: Contact, filter: string): boolean {
  const f = filter.trim().toLowerCase();
  if (!f) return true;
  const hay = [c.first_name, c.last_name, c.email, c.phone, c.mobile, c.companies?.name]
    .filter((p): p is string => !!p).join(' ').toLowerCase();
  return hay.includes(f);
}

function nameKey(c: Contact): string {
  return (joinParts([c.last_name, c.first_name]) || (c.email ?? '').trim() || LAST).toLowerCase();
}

/** A new sorted array; ties keep the loaded order (newest first). */
export function sortContacts(list: Contact[], sort: ContactSort): Contact[] {
  const out = list.slice();
  if (sort === 'recent') return out.sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0));
  const key = sort === 'name' ? nameKey : (c: Contact) => c.companies?.name || LAST;
  const keyed = out.map((c) => ({ c, k: key(c) }));
  // U+FFFF sorts last by code point; the collator alone would not put it after letters.
  keyed.sort((a, b) => {
    const la = a.k === LAST, lb = b.k === LAST;
    if (la || lb) return la === lb ? 0 : la ? 1 : -1;
    return collator.compare(a.k, b.k);
  });
  return keyed.map((x) => x.c);
}

export const emailKey = (e: string | null | undefined) => (e ?? '').trim().toLowerCase();

/** Ids of contacts whose e-mail (trimmed, lower-cased) occurs more than once. */
export function duplicateIds(list: Contact[]): Set<string> {
  const count = new Map<string, number>();
  for (const c of list) {
    const k = emailKey(c.email);
    if (k) count.set(k, (count.get(k) ?? 0) + 1);
  }
  const out = new Set<string>();
  for (const c of list) if ((count.get(emailKey(c.email)) ?? 0) > 1) out.add(c.id);
  return out;
}

/** Another loaded contact with the same e-mail, for the dialog's warning. */
export function duplicateOf(list: Contact[], email: string, selfId: string | null): Contact | null {
  const k = emailKey(email);
  if (!k) return null;
  return list.find((c) => c.id !== selfId && emailKey(c.email) === k) ?? null;
}

/** Blank keys dropped; an empty address is {}. */
export function cleanAddress(a: Address | null | undefined): Address {
  const out: Address = {};
  for (const k of ['street', 'zip', 'city', 'country'] as const) {
    const v = (a?.[k] ?? '').trim();
    if (v) out[k] = v;
  }
  return out;
}

export const emptyToNull = (s: string | null | undefined) => (s && s.trim() ? s : null);
export const trimOrNull = (s: string | null | undefined) => (s && s.trim() ? s.trim() : null);

// ---- companies ----------------------------------------------------------------------------

export interface Company {
  id: string;
  workspace_id: string;
  name: string;
  legal_name: string | null;
  vat_id: string | null;
  tax_number: string | null;
  website: string | null;
  address: Address | null;
  notes: string | null;
  tags: string[] | null;
  created_at: string;
  contact_count?: number;
}

/** Picker suggestions: names containing the text, in name order, at most 8. */
export function suggest(companies: { name: string }[], text: string): string[] {
  const t = text.trim().toLowerCase();
  return companies.map((c) => c.name).filter((n) => n.toLowerCase().includes(t)).slice(0, 8);
}

export function pickerOpen(suggestions: string[], text: string): boolean {
  if (suggestions.length === 0) return false;
  return !(suggestions.length === 1 && suggestions[0].toLowerCase() === text.trim().toLowerCase());
}

export function isNewCompany(companies: { name: string }[], text: string): boolean {
  const t = text.trim().toLowerCase();
  return !!t && !companies.some((c) => c.name.trim().toLowerCase() === t);
}

export function companyMatches(c: Company, search: string): boolean {
  const s = search.trim().toLowerCase();
  if (!s) return true;
  return [c.name, c.legal_name, c.vat_id, c.website].filter(Boolean).join(' ').toLowerCase().includes(s);
}

export const contactCountText = (n: number) => (n === 0 ? 'keine Kontakte' : n === 1 ? '1 Kontakt' : `${n} Kontakte`);
export const websiteText = (w: string) => w.replace(/^https?:\/\//i, '');
export const websiteHref = (w: string) => (/^http/i.test(w) ? w : `https://${w}`);

export function addressLine(a: Address | null | undefined): string {
  if (!a) return '';
  return [a.street, joinParts([a.zip, a.city]), a.country].map((p) => (p ?? '').trim()).filter(Boolean).join(', ');
}

export interface Impact { contacts: number; orders: number; threads: number }

/** "2 Kontakt(e), 1 Auftrag" — the non-zero items of a company deletion. */
export function impactList(i: Impact): string {
  const parts: string[] = [];
  if (i.contacts > 0) parts.push(`${i.contacts} Kontakt(e)`);
  if (i.orders > 0) parts.push(`${i.orders} ${i.orders === 1 ? 'Auftrag' : 'Aufträge'}`);
  if (i.threads > 0) parts.push(`${i.threads} ${i.threads === 1 ? 'Mail-Verlauf' : 'Mail-Verläufe'}`);
  return parts.join(', ');
}

export function deleteMessage(i: Impact): string {
  const list = impactList(i);
  return (list ? `Die Firma wird von ${list} gelöst (die bleiben erhalten). ` : '') +
    'Aufträge und Rechnungen behalten ihre eingefrorenen Firmendaten. Wiederherstellbar.';
}
