// What the HTML sheet shows, built from a stored document or from the sample data of the layout settings.
import { formatCents } from '../../lib/money';

export interface SheetParty { company?: string; name?: string; street?: string; zip?: string; city?: string }
export interface Seller {
  name: string; street?: string; zip?: string; city?: string; email?: string; phone?: string;
  vat_id?: string; tax_number?: string; iban?: string; bic?: string; logo?: string;
}
export interface SheetLine { description: string; quantity: string; unitPrice: string; amount: string }
export interface SheetData {
  kindLabel: string;
  number: string | null;
  draft: boolean;
  seller: Seller;
  recipient: SheetParty;
  issueDate: string;
  deliveryDate: string | null;
  dueDate: string | null;
  fields: { label: string; value: string }[];
  intro: string;
  lines: SheetLine[];
  net: string;
  taxes: { label: string; amount: string; note?: string }[];
  gross: string;
  legal: string[];
  payment: string;
  outro: string;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

/** "TT.MM.JJJJ"; "—" when empty. */
export function sheetDate(iso: string | null | undefined): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(iso ?? '');
  return m ? `${m[3]}.${m[2]}.${m[1]}` : '—';
}

/** Quantity rounded to two decimals with a decimal comma, then the unit. */
export function quantityText(q: unknown, unit: string | null | undefined): string {
  const n = Number(q);
  const v = Number.isFinite(n) ? Math.round(n * 100) / 100 : 0;
  const text = String(v).replace('.', ',');
  return unit?.trim() ? `${text} ${unit.trim()}` : text;
}

/** Rate as written in the sums: 19 → "19", 7.5 → "7,5". */
export function rateText(rate: unknown): string {
  const n = Number(rate);
  return Number.isFinite(n) ? String(Math.round(n * 100) / 100).replace('.', ',') : str(rate);
}

export function sellerOf(src: Record<string, unknown> | null | undefined, workspaceName: string): Seller {
  const s = src ?? {};
  return {
    name: str(s.name).trim() || workspaceName,
    street: str(s.street), zip: str(s.zip), city: str(s.city), email: str(s.email), phone: str(s.phone),
    vat_id: str(s.vat_id), tax_number: str(s.tax_number), iban: str(s.iban), bic: str(s.bic), logo: str(s.logo),
  };
}

export interface DocLike {
  doc_type: string; number: string | null; status: string;
  issue_date: string | null; delivery_date: string | null; due_date: string | null;
  recipient: { company?: string; name?: string; address?: { street?: string; zip?: string; city?: string } } | null;
  issuer?: Record<string, unknown> | null;
  intro: string | null; outro: string | null; payment_terms: string | null; legal_notes: string[] | null;
  total_net_cents: number | null; total_gross_cents: number | null;
  tax_groups: { rate: string | number; tax: number; note?: string | null }[] | null;
}
export interface ItemLike { description: string | null; quantity: number | string; unit: string | null; unit_price_net_cents: number; line_net_cents: number | null }
export interface LiveContact { first_name?: string | null; last_name?: string | null; address?: { street?: string; zip?: string; city?: string } | null; companies?: { name?: string | null; address?: Record<string, string> | null } | null }

/** The sheet of a stored document; a draft with a chosen contact shows that contact as it is now. */
export function sheetFromDocument(
  d: DocLike, items: ItemLike[], ws: { name: string; company: Record<string, unknown> | null },
  kindLabel: string, fields: { label: string; value: string }[], live?: LiveContact | null,
): SheetData {
  const draft = d.status === 'draft';
  const issuer = d.issuer && typeof d.issuer === 'object' && Object.keys(d.issuer).length > 0 ? d.issuer : null;
  // The logo belongs to the workspace profile, also for frozen sellers (as in the PDF).
  const seller = { ...sellerOf(!draft && issuer ? issuer : ws.company, ws.name), logo: sellerOf(ws.company, ws.name).logo };
  let recipient: SheetParty;
  if (draft && live) {
    const a = live.address && Object.values(live.address).some((v) => (v ?? '').trim()) ? live.address : (live.companies?.address ?? {});
    recipient = {
      company: live.companies?.name ?? '',
      name: [live.first_name, live.last_name].map((x) => (x ?? '').trim()).filter(Boolean).join(' '),
      street: a?.street ?? '', zip: a?.zip ?? '', city: a?.city ?? '',
    };
  } else {
    const r = d.recipient ?? {};
    recipient = { company: r.company, name: r.name, street: r.address?.street, zip: r.address?.zip, city: r.address?.city };
  }
  return {
    kindLabel, number: d.number, draft, seller, recipient,
    issueDate: sheetDate(d.issue_date),
    deliveryDate: d.delivery_date ? sheetDate(d.delivery_date) : null,
    dueDate: d.due_date ? sheetDate(d.due_date) : null,
    fields,
    intro: d.intro ?? '',
    lines: items.map((it) => ({
      description: it.description ?? '', quantity: quantityText(it.quantity, it.unit),
      unitPrice: formatCents(it.unit_price_net_cents), amount: formatCents(it.line_net_cents),
    })),
    net: formatCents(d.total_net_cents),
    taxes: (d.tax_groups ?? []).map((g) => ({ label: `zzgl. ${rateText(g.rate)}% USt`, amount: formatCents(g.tax), note: g.note ?? undefined })),
    gross: formatCents(d.total_gross_cents),
    legal: (d.legal_notes ?? []).filter((n) => typeof n === 'string' && n.trim()),
    payment: d.payment_terms ?? '',
    outro: d.outro ?? '',
  };
}

const BUILTIN_LABELS: Record<string, string> = {
  invoice: 'Rechnung', quote: 'Angebot', order_confirmation: 'Auftragsbestätigung', delivery_note: 'Lieferschein',
  credit_note: 'Gutschrift', cancellation: 'Storno',
};

/** The sample sheet of the layout settings; workspace kinds are labelled "Beleg". */
export function sampleSheet(kind: string, ws: { name: string; company: Record<string, unknown> | null }): SheetData {
  return {
    kindLabel: BUILTIN_LABELS[kind] ?? 'Beleg',
    number: kind === 'quote' ? 'AN-2026-0001' : 'RE-2026-0001',
    draft: false,
    seller: sellerOf(ws.company, ws.name),
    recipient: { company: 'Muster GmbH', name: 'Erika Musterfrau', street: 'Beispielstraße 1', zip: '10115', city: 'Berlin' },
    issueDate: '01.01.2026', deliveryDate: null, dueDate: '15.01.2026',
    fields: [{ label: 'Kennzeichen', value: 'B-XY 123' }, { label: 'Auftrags-Nr.', value: '2026-0042' }],
    intro: 'vielen Dank für Ihr Vertrauen. Hiermit stellen wir Ihnen die folgenden Leistungen in Rechnung.',
    lines: [
      { description: 'Beratung & Konzept', quantity: '3 h', unitPrice: '90,00 €', amount: '270,00 €' },
      { description: 'Umsetzung', quantity: '1 Pausch.', unitPrice: '730,00 €', amount: '730,00 €' },
    ],
    net: '1.000,00 €',
    taxes: [{ label: 'zzgl. 19% USt', amount: '190,00 €' }],
    gross: '1.190,00 €',
    legal: ['Es gelten unsere allgemeinen Geschäftsbedingungen.'],
    payment: 'Zahlbar innerhalb von 14 Tagen ohne Abzug.',
    outro: 'Mit freundlichen Grüßen',
  };
}
