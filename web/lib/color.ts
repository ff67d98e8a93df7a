// Colour helpers for the accent: validity and the text colour that stays readable on it.

export function isHexColor(v: unknown): v is string {
  return typeof v === 'string' && /^#[0-9a-fA-F]{6}$/.test(v);
}

/** Relative luminance (WCAG) of a #rrggbb colour, 0 (black) … 1 (white). */
export function luminance(hex: string): number {
  const ch = (i: number) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * ch(1) + 0.7152 * ch(3) + 0.0722 * ch(5);
}

export function accentForeground(hex: string): string {
  return luminance(hex) > 0.5 ? '#18181b' : '#ffffff';
}
