// Money is integer euro cents everywhere; these are the only conversions to and from text.

const euro = new Intl.NumberFormat('de-DE', { style: 'currency', currency: 'EUR' });

/** Cents as de-DE currency text ("1.234,56 €", no-break space before the sign); null counts as 0. */
export function formatCents(cents: number | null | undefined): string {
  return euro.format((cents ?? 0) / 100);
}

/** Cents, or null when the text is not an amount. "1.234,5" → 123450; more than two decimals is invalid. */
export function parseCentsOrNull(text: string): number | null {
  const s = text.trim().replace(/\s+/g, '').replace(/\./g, '').replace(',', '.');
  if (!/^-?\d*(\.\d{0,2})?$/.test(s)) return null;
  if (s === '' || s === '-' || s === '.' || s === '-.') return null;
  const [intPart, dec = ''] = s.split('.');
  const negative = intPart.startsWith('-');
  const whole = Math.abs(Number(intPart === '-' || intPart === '' ? '0' : intPart));
  const cents = whole * 100 + Number((dec + '00').slice(0, 2));
  return negative ? -cents : cents;
}

/** Like parseCentsOrNull, but invalid text gives 0. */
export function parseCents(text: string): number {
  return parseCentsOrNull(text) ?? 0;
}

/** Euros with exactly two decimals for an input field: 123450 → "1234,50". */
export function centsToInput(cents: number): string {
  const sign = cents < 0 ? '-' : '';
  const abs = Math.abs(cents);
  return `${sign}${Math.floor(abs / 100)},${String(abs % 100).padStart(2, '0')}`;
}

/** Returns the number when it is a safe integer; a fraction of a cent means a bug upstream. */
export function guardCents(n: number): number {
  if (!Number.isInteger(n)) throw new Error(`Cent-Beträge müssen ganzzahlig sein, erhalten: ${n}`);
  if (!Number.isSafeInteger(n)) throw new Error(`Cent-Betrag außerhalb des sicheren Integer-Bereichs: ${n}`);
  return n;
}
