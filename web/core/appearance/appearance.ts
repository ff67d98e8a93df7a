// Appearance per user: kept in kr-theme, mirrored to the profile's theme, applied to the document root.
import { accentForeground, isHexColor } from '../../lib/color';

export type Mode = 'light' | 'dark' | 'system';
export type Stil = 'normal' | 'holo' | 'flach';

export interface ThemeVars {
  accent: string;
  radius: string;
  density: number;
  fontUi: string;
  zoom: number;
  stil: Stil;
}

export interface Appearance {
  mode: Mode;
  vars: ThemeVars;
}

export const FONT_STACKS: { label: string; stack: string }[] = [
  { label: 'System', stack: "system-ui, -apple-system, 'Segoe UI', sans-serif" },
  { label: 'Humanistisch', stack: "'Segoe UI', 'Optima', 'Gill Sans', Candara, sans-serif" },
  { label: 'Geometrisch', stack: "'Century Gothic', 'Avenir Next', 'Futura', 'Trebuchet MS', sans-serif" },
  { label: 'Rund', stack: "'Nunito', 'Verdana', 'Trebuchet MS', sans-serif" },
  { label: 'Schmal', stack: "'Roboto Condensed', 'Arial Narrow', 'Segoe UI', sans-serif" },
  { label: 'Klassisch', stack: 'Helvetica, Arial, sans-serif' },
  { label: 'Serif', stack: "'Iowan Old Style', Georgia, 'Times New Roman', serif" },
  { label: 'Serif modern', stack: "'Cambria', 'Constantia', 'Palatino Linotype', Georgia, serif" },
  { label: 'Mono', stack: "ui-monospace, 'Cascadia Code', Consolas, monospace" },
];

export const ACCENTS: { label: string; color: string }[] = [
  { label: 'Blau', color: '#3b82f6' },
  { label: 'Indigo', color: '#6366f1' },
  { label: 'Violett', color: '#8b5cf6' },
  { label: 'Fuchsia', color: '#c026d3' },
  { label: 'Rosa', color: '#db2777' },
  { label: 'Rot', color: '#dc2626' },
  { label: 'Orange', color: '#ea580c' },
  { label: 'Bernstein', color: '#d97706' },
  { label: 'Grün', color: '#16a34a' },
  { label: 'Smaragd', color: '#059669' },
  { label: 'Türkis', color: '#0d9488' },
  { label: 'Himmel', color: '#0ea5e9' },
  { label: 'Schiefer', color: '#475569' },
  { label: 'Grau', color: '#52525b' },
];

export const RADII = [
  { label: 'Eckig', value: '0rem' },
  { label: 'Leicht', value: '0.25rem' },
  { label: 'Normal', value: '0.5rem' },
  { label: 'Rund', value: '0.875rem' },
  { label: 'Sehr rund', value: '1.5rem' },
];

export const DENSITIES = [
  { label: 'Kompakt', value: 0.85 },
  { label: 'Normal', value: 1 },
  { label: 'Luftig', value: 1.15 },
];

export const ZOOMS = [0.5, 0.75, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];

export const STILE: { value: Stil; label: string; hint: string }[] = [
  { value: 'normal', label: 'Normal', hint: 'Gefüllte Flächen, dezente Schatten.' },
  { value: 'holo', label: 'Holo', hint: 'Durchscheinend, Neon-Ränder, Leuchten statt Füllung.' },
  { value: 'flach', label: 'Flach', hint: 'Ohne Schatten und Verläufe — ruhig und sachlich.' },
];

export const DEFAULT_VARS: ThemeVars = {
  accent: '#3b82f6',
  radius: '0.5rem',
  density: 1,
  fontUi: FONT_STACKS[0].stack,
  zoom: 1,
  stil: 'normal',
};

export const DEFAULT_APPEARANCE: Appearance = { mode: 'system', vars: { ...DEFAULT_VARS } };

export function clampZoom(z: number): number {
  if (!Number.isFinite(z)) return 1;
  return Math.min(2, Math.max(0.5, Math.round(z * 100) / 100));
}

const isMode = (m: unknown): m is Mode => m === 'light' || m === 'dark' || m === 'system';

/** Stored or profile values merged over the defaults; anything malformed falls back field by field. */
export function normalizeAppearance(raw: unknown): Appearance {
  const o = raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const v = o.vars && typeof o.vars === 'object' && !Array.isArray(o.vars) ? (o.vars as Record<string, unknown>) : {};
  const d = DEFAULT_VARS;
  return {
    mode: isMode(o.mode) ? o.mode : 'system',
    vars: {
      accent: isHexColor(v.accent) ? v.accent : d.accent,
      radius: typeof v.radius === 'string' && /^\d+(\.\d+)?rem$/.test(v.radius) ? v.radius : d.radius,
      density: typeof v.density === 'number' && v.density > 0 && v.density < 3 ? v.density : d.density,
      fontUi: typeof v.fontUi === 'string' && v.fontUi ? v.fontUi : d.fontUi,
      zoom: typeof v.zoom === 'number' ? clampZoom(v.zoom) : d.zoom,
      stil: v.stil === 'holo' || v.stil === 'flach' || v.stil === 'normal' ? v.stil : d.stil,
    },
  };
}

const LS_KEY = 'kr-theme';

interface StoredTheme extends Appearance {
  userId: string | null;
}

class AppearanceStore {
  private cur: StoredTheme;
  private listeners = new Set<() => void>();
  private workspaceAccent: string | null = null;
  private onChange: ((a: Appearance) => void) | null = null;
  private frame = 0;

  constructor() {
    let raw: unknown = null;
    try {
      raw = JSON.parse(localStorage.getItem(LS_KEY) || 'null');
    } catch {
      raw = null;
    }
    const uid = raw && typeof raw === 'object' && typeof (raw as StoredTheme).userId === 'string' ? (raw as StoredTheme).userId : null;
    this.cur = { ...normalizeAppearance(raw), userId: uid };
  }

  get(): StoredTheme {
    return this.cur;
  }

  /** Binds to a user; another user's stored look is reset first. */
  bindUser(userId: string): void {
    if (this.cur.userId !== userId) this.cur = { ...DEFAULT_APPEARANCE, vars: { ...DEFAULT_VARS }, userId };
    this.save();
  }

  /** Called for user edits; the profile writer hears about them. */
  set(next: Appearance): void {
    this.adopt(next);
    this.onChange?.(this.cur);
  }

  /** Takes values without telling the profile writer (used when they came from the profile). */
  adopt(next: Appearance): void {
    this.cur = { ...normalizeAppearance(next), userId: this.cur.userId };
    this.save();
    this.apply();
    this.emit();
  }

  setOnChange(fn: ((a: Appearance) => void) | null): void {
    this.onChange = fn;
  }

  setWorkspaceAccent(color: unknown): void {
    const next = isHexColor(color) ? color : null;
    if (next === this.workspaceAccent) return;
    this.workspaceAccent = next;
    this.apply();
  }

  reset(): void {
    this.workspaceAccent = null;
    this.cur = { ...DEFAULT_APPEARANCE, vars: { ...DEFAULT_VARS }, userId: null };
    try {
      localStorage.removeItem(LS_KEY);
    } catch {
      /* ignore */
    }
    this.apply();
    this.emit();
  }

  apply(): void {
    const root = document.documentElement;
    const { mode, vars } = this.cur;
    if (mode === 'system') root.removeAttribute('data-theme');
    else root.setAttribute('data-theme', mode);
    const accent = this.workspaceAccent ?? vars.accent;
    root.style.setProperty('--accent', accent);
    root.style.setProperty('--accent-fg', accentForeground(accent));
    root.style.setProperty('--radius', vars.radius);
    root.style.setProperty('--density', String(vars.density));
    root.style.setProperty('--font-ui', vars.fontUi);
    root.setAttribute('data-stil', vars.stil);
    cancelAnimationFrame(this.frame);
    const zoom = clampZoom(vars.zoom);
    this.frame = requestAnimationFrame(() => {
      if (zoom === 1) document.body.style.removeProperty('zoom');
      else document.body.style.setProperty('zoom', String(zoom));
    });
  }

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  private emit() {
    for (const l of this.listeners) l();
  }

  private save() {
    try {
      localStorage.setItem(LS_KEY, JSON.stringify(this.cur));
    } catch {
      /* ignore */
    }
  }
}

export const appearance = new AppearanceStore();

export function changeZoom(delta: number | 'reset'): void {
  const a = appearance.get();
  const z = delta === 'reset' ? 1 : clampZoom(Math.round((a.vars.zoom + delta) * 10) / 10);
  appearance.set({ mode: a.mode, vars: { ...a.vars, zoom: z } });
}
