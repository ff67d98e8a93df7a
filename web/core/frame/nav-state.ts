// Remembered navigation per user (nav:v1:<user id>): view, active workspace and open records.

export const REMEMBERED_VIEWS = ['orders', 'invoices', 'mail', 'companies'] as const;

export interface NavState {
  view: string;
  activeId: string | null;
  open: Record<string, Partial<Record<(typeof REMEMBERED_VIEWS)[number], string>>>;
}

export const DEFAULT_NAV: NavState = { view: 'dashboard', activeId: null, open: {} };

export const navKey = (userId: string) => `nav:v1:${userId}`;

export function parseNavState(raw: string | null): NavState {
  if (!raw) return { ...DEFAULT_NAV, open: {} };
  let p: unknown;
  try {
    p = JSON.parse(raw);
  } catch {
    return { ...DEFAULT_NAV, open: {} };
  }
  if (!p || typeof p !== 'object' || Array.isArray(p)) return { ...DEFAULT_NAV, open: {} };
  const o = p as Record<string, unknown>;
  const open: NavState['open'] = {};
  if (o.open && typeof o.open === 'object' && !Array.isArray(o.open)) {
    for (const [ws, m] of Object.entries(o.open as Record<string, unknown>)) {
      if (!m || typeof m !== 'object' || Array.isArray(m)) continue;
      const kept: NavState['open'][string] = {};
      for (const v of REMEMBERED_VIEWS) {
        const id = (m as Record<string, unknown>)[v];
        if (typeof id === 'string') kept[v] = id;
      }
      if (Object.keys(kept).length) open[ws] = kept;
    }
  }
  return {
    view: typeof o.view === 'string' && o.view ? o.view : 'dashboard',
    activeId: typeof o.activeId === 'string' ? o.activeId : null,
    open,
  };
}

export function readNavState(userId: string, storage: Storage = localStorage): NavState {
  try {
    return parseNavState(storage.getItem(navKey(userId)));
  } catch {
    return { ...DEFAULT_NAV, open: {} };
  }
}

export function writeNavState(userId: string, s: NavState, storage: Storage = localStorage): void {
  try {
    storage.setItem(navKey(userId), JSON.stringify(s));
  } catch {
    /* storage full or unavailable */
  }
}
