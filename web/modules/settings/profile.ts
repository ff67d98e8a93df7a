// The workspace profile edited on "Firma & Recht" and "Bereich": legal forms, the working copy,
// when it counts as changed, and which mandatory data is still missing.
import { isHexColor } from '../../lib/color';

export interface LegalForm { key: string; label: string; register: boolean }

export const LEGAL_FORMS: LegalForm[] = [
  { key: 'sole_proprietor', label: 'Einzelunternehmen', register: false },
  { key: 'freelancer', label: 'Freiberufler (§18 EStG)', register: false },
  { key: 'registered_trader', label: 'Eingetragener Kaufmann (e. K.)', register: true },
  { key: 'gbr', label: 'GbR', register: false },
  { key: 'egbr', label: 'Eingetragene GbR (eGbR)', register: true },
  { key: 'ohg', label: 'OHG', register: true },
  { key: 'kg', label: 'KG', register: true },
  { key: 'ug', label: 'UG (haftungsbeschränkt)', register: true },
  { key: 'gmbh', label: 'GmbH', register: true },
  { key: 'gmbh_co_kg', label: 'GmbH & Co. KG', register: true },
  { key: 'ag', label: 'AG', register: true },
  { key: 'other', label: 'Andere', register: false },
];

export const needsRegister = (legalForm: string | null | undefined) => LEGAL_FORMS.some((f) => f.key === legalForm && f.register);

export const COMPANY_FIELDS = [
  'name', 'email', 'street', 'zip', 'city', 'phone', 'website', 'logo', 'badge', 'tax_number', 'vat_id',
  'register_court', 'register_number', 'representatives', 'bank', 'iban', 'bic',
] as const;
export type CompanyField = (typeof COMPANY_FIELDS)[number];
export type Company = Partial<Record<CompanyField, string>> & Record<string, unknown>;

export interface Profile {
  name: string;
  legal_form: string | null;
  small_business: boolean;
  small_business_note: string | null;
  taxation: string | null;
  default_payment_days: number | null;
  default_payment_terms: string | null;
  accent_color: string | null;
  company: Company;
}

export const DEFAULT_COLOR = '#6d28d9';

/** The working copy of a stored workspace row (columns absent on older rows count as empty). */
export function profileOf(row: Record<string, unknown>): Profile {
  const text = (k: string) => (typeof row[k] === 'string' ? (row[k] as string) : null);
  const company = row.company && typeof row.company === 'object' && !Array.isArray(row.company) ? (row.company as Company) : {};
  return {
    name: text('name') ?? '',
    legal_form: text('legal_form'),
    small_business: row.small_business === true,
    small_business_note: text('small_business_note'),
    taxation: text('taxation'),
    default_payment_days: typeof row.default_payment_days === 'number' ? row.default_payment_days : null,
    default_payment_terms: text('default_payment_terms'),
    accent_color: text('accent_color'),
    company: { ...company },
  };
}

// Empty texts and absent keys mean the same; key order does not matter.
function canonical(v: unknown): unknown {
  if (v === '' || v === undefined) return null;
  if (Array.isArray(v)) return v.map(canonical);
  if (v && typeof v === 'object') {
    const out: Record<string, unknown> = {};
    for (const k of Object.keys(v).sort()) {
      const c = canonical((v as Record<string, unknown>)[k]);
      if (c !== null) out[k] = c;
    }
    return out;
  }
  return v;
}

export function profileJson(p: Profile): string {
  return JSON.stringify(canonical([p.name, p.legal_form, p.small_business, p.small_business_note, p.taxation,
    p.default_payment_days, p.default_payment_terms, p.accent_color, p.company]));
}

export const isDirty = (draft: Profile, stored: Profile) => profileJson(draft) !== profileJson(stored);

const blank = (v: unknown) => typeof v !== 'string' || v.trim() === '';

/** Items the finalisation needs and the profile lacks, in display order. */
export function missingItems(p: Profile): string[] {
  const c = p.company;
  const out: string[] = [];
  if (blank(c.name)) out.push('Firmenname');
  if (blank(c.street)) out.push('Straße');
  if (blank(c.city)) out.push('Ort');
  if (blank(c.tax_number) && blank(c.vat_id)) out.push('Steuernummer oder USt-IdNr.');
  if (needsRegister(p.legal_form)) {
    if (blank(c.register_number)) out.push('Handelsregisternummer');
    if (blank(c.representatives)) out.push('Geschäftsführer');
  }
  return out;
}

export const isBlank = blank;

/** The row update of a profile save. A colour that is not #rrggbb is stored as none. */
export function profileUpdate(p: Profile): Record<string, unknown> {
  const text = (v: string | null) => (v && v.trim() ? v : null);
  return {
    name: p.name.trim(),
    legal_form: p.legal_form || null,
    small_business: p.small_business,
    small_business_note: text(p.small_business_note),
    taxation: p.taxation || null,
    default_payment_days: p.default_payment_days,
    default_payment_terms: text(p.default_payment_terms),
    accent_color: isHexColor(p.accent_color?.trim()) ? p.accent_color!.trim() : null,
    company: p.company,
  };
}

/** Payment days as typed: whole numbers 0–365, empty means none; anything else is refused (undefined). */
export function parsePaymentDays(text: string): number | null | undefined {
  const t = text.trim();
  if (t === '') return null;
  if (!/^\d+$/.test(t)) return undefined;
  const n = Number(t);
  return n <= 365 ? n : undefined;
}

export function initials(name: string): string {
  return name.trim().slice(0, 2).toUpperCase();
}
