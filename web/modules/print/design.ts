// The layout design of a printed document: defaults, layering, clamping and the sheet's style variables.
// The server resolves the same way for the PDF (server/modules/finance/print/mapping.cpp).

export const BLOCKS = ['parties', 'fields', 'intro', 'items', 'totals', 'legal', 'payment', 'outro'] as const;
export type BlockKey = (typeof BLOCKS)[number];
export const OPTIONAL_BLOCKS: readonly BlockKey[] = ['fields', 'intro', 'payment', 'outro'];
export const BLOCK_LABELS: Record<BlockKey, string> = {
  parties: 'Empfänger & Eckdaten', fields: 'Eigene Felder', intro: 'Einleitungstext', items: 'Positionen',
  totals: 'Summen', legal: 'Pflichthinweise', payment: 'Zahlungsbedingung', outro: 'Schlusstext',
};

export interface Design {
  baseSize: number;
  headingSize: number;
  density: number;
  font: 'sans' | 'serif';
  marginX: number;
  marginY: number;
  accent: string | null;
  logoPos: 'left' | 'right';
  logoSize: number;
  logoRound: boolean;
  logoBorder: number;
  logoBorderColor: string | null;
  logoBg: string | null;
  recipientPos: 'left' | 'right';
  blockOrder: BlockKey[];
  hidden: BlockKey[];
}

/** A stored layer: any subset, any JSON values. */
export type DesignLayer = Record<string, unknown>;

export const RANGES = {
  baseSize: [7, 16, 10.5],
  headingSize: [10, 26, 15],
  density: [0.8, 1.5, 1],
  marginX: [6, 32, 18],
  marginY: [6, 32, 20],
  logoSize: [28, 120, 56],
  logoBorder: [0, 8, 0],
} as const;
type NumKey = keyof typeof RANGES;

export function defaultDesign(docTemplate?: unknown): Design {
  return {
    baseSize: 10.5, headingSize: 15, density: 1, font: docTemplate === 'klassik' ? 'serif' : 'sans', marginX: 18, marginY: 20,
    accent: null, logoPos: 'left', logoSize: 56, logoRound: true, logoBorder: 0, logoBorderColor: null, logoBg: null,
    recipientPos: 'left', blockOrder: [...BLOCKS], hidden: [],
  };
}

/** "#rrggbb" from six hex digits with or without "#"; anything else is none. */
export function hexColor(v: unknown): string | null {
  if (typeof v !== 'string') return null;
  const m = /^#?([0-9a-fA-F]{6})$/.exec(v.trim());
  return m ? `#${m[1].toLowerCase()}` : null;
}

function numberOf(v: unknown): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v.trim());
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

function clampNum(k: NumKey, v: unknown): number {
  const [lo, hi, def] = RANGES[k];
  const n = numberOf(v);
  if (n === null) return def;
  return Math.min(hi, Math.max(lo, n));
}

/** Known keys in the given order, repeats dropped, missing ones appended in default order. */
export function normalizeOrder(v: unknown): BlockKey[] {
  const out: BlockKey[] = [];
  if (Array.isArray(v)) for (const k of v) if ((BLOCKS as readonly unknown[]).includes(k) && !out.includes(k as BlockKey)) out.push(k as BlockKey);
  for (const k of BLOCKS) if (!out.includes(k)) out.push(k);
  return out;
}

export function normalizeHidden(v: unknown): BlockKey[] {
  if (!Array.isArray(v)) return [];
  return OPTIONAL_BLOCKS.filter((k) => v.includes(k));
}

const isLayer = (x: unknown): x is DesignLayer => !!x && typeof x === 'object' && !Array.isArray(x);

/** Defaults, the template's font, then each layer (null values skipped), then clamped. */
export function resolveDesign(layers: unknown[], docTemplate?: unknown): Design {
  const raw: Record<string, unknown> = { ...defaultDesign(docTemplate) };
  for (const l of layers) {
    if (!isLayer(l)) continue;
    for (const [k, v] of Object.entries(l)) if (v !== null && v !== undefined) raw[k] = v;
  }
  return {
    baseSize: clampNum('baseSize', raw.baseSize),
    headingSize: clampNum('headingSize', raw.headingSize),
    density: clampNum('density', raw.density),
    font: raw.font === 'serif' ? 'serif' : 'sans',
    marginX: clampNum('marginX', raw.marginX),
    marginY: clampNum('marginY', raw.marginY),
    accent: hexColor(raw.accent),
    logoPos: raw.logoPos === 'right' ? 'right' : 'left',
    logoSize: clampNum('logoSize', raw.logoSize),
    logoRound: raw.logoRound !== false,
    logoBorder: clampNum('logoBorder', raw.logoBorder),
    logoBorderColor: hexColor(raw.logoBorderColor),
    logoBg: hexColor(raw.logoBg),
    recipientPos: raw.recipientPos === 'right' ? 'right' : 'left',
    blockOrder: normalizeOrder(raw.blockOrder),
    hidden: normalizeHidden(raw.hidden),
  };
}

export interface DesignInputs {
  company: Record<string, unknown> | null | undefined;
  kindLayout?: unknown;
  docDesign?: unknown;
  finalized?: boolean;
}

/** Workspace default, the kind's layout (drafts only), then the document's own design. */
export function designFor({ company, kindLayout, docDesign, finalized }: DesignInputs): Design {
  const c = company ?? {};
  return resolveDesign([c.doc_design, finalized ? null : kindLayout, docDesign], c.doc_template);
}

export function accentOf(d: Design, company: Record<string, unknown> | null | undefined, workspaceAccent: string | null | undefined): string {
  return d.accent ?? hexColor(company?.doc_accent) ?? hexColor(workspaceAccent) ?? '#6d28d9';
}

export function radiusOf(docTemplate: unknown): number {
  switch (docTemplate) {
    case 'minimal': return 0;
    case 'klassik': return 6;
    case 'kraeftig': return 18;
    default: return 14;
  }
}

export function visibleBlocks(d: Design): BlockKey[] {
  return d.blockOrder.filter((k) => !d.hidden.includes(k));
}

export const FONT_STACK = {
  sans: 'ui-sans-serif, system-ui, "Segoe UI", Roboto, sans-serif',
  serif: 'Georgia, "Times New Roman", serif',
};

/** The sheet's style variables. */
export function sheetVars(d: Design, accent: string, radius: number): Record<string, string> {
  const font = FONT_STACK[d.font];
  return {
    '--pa': accent,
    '--pf': font,
    '--ph': font,
    '--pr': `${radius}px`,
    '--p-base': `${d.baseSize}pt`,
    '--p-scale': String(d.baseSize / 10.5),
    '--p-hmul': String(d.headingSize / 15),
    '--p-density': String(d.density),
    '--p-mx': `${d.marginX}mm`,
    '--p-my': `${d.marginY}mm`,
    '--p-logo': `${d.logoSize}px`,
    '--p-logo-bw': `${d.logoBorder}px`,
    '--p-logo-bc': d.logoBorderColor ?? accent,
    '--p-logo-bg': d.logoBg ?? 'transparent',
  };
}

/** Moves a block one step; hidden state is kept. */
export function moveBlock(order: BlockKey[], key: BlockKey, dir: -1 | 1): BlockKey[] {
  const i = order.indexOf(key);
  const j = i + dir;
  if (i < 0 || j < 0 || j >= order.length) return order;
  const out = [...order];
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

export function toggleHidden(hidden: BlockKey[], key: BlockKey): BlockKey[] {
  if (!OPTIONAL_BLOCKS.includes(key)) return hidden;
  return hidden.includes(key) ? hidden.filter((k) => k !== key) : [...hidden, key];
}

/** A stored layout counts as set when it is a non-empty object. */
export const hasLayout = (v: unknown): boolean => isLayer(v) && Object.keys(v).length > 0;

/** Two letters of the seller name for the logo fallback. */
export const initials = (name: string): string => name.trim().slice(0, 2).toUpperCase();

/** The @page rule of the print: A4 with the design's margins. */
export const pageRule = (d: Design): string => `@page { size: A4; margin: ${d.marginY}mm ${d.marginX}mm; }`;

/** What a layer must hold so that it turns `base` into `d`: only the fields that differ. */
export function layerDiff(d: Design, base: Design): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of Object.keys(d) as (keyof Design)[]) {
    if (JSON.stringify(d[k]) !== JSON.stringify(base[k])) out[k] = d[k];
  }
  return out;
}
