// Pure rules of the desktop features: close choice, device key and label, external links, presence line.

export type CloseChoice = 'fragen' | 'hintergrund' | 'beenden';
export const CLOSE_PREF = 'desktop.beimSchliessen';

export const CLOSE_CHOICES: { value: CloseChoice; label: string }[] = [
  { value: 'fragen', label: 'Jedes Mal fragen' },
  { value: 'hintergrund', label: 'In den Hintergrund (Symbol unten rechts)' },
  { value: 'beenden', label: 'Ganz beenden' },
];

/** Any stored value other than the three choices reads as "fragen". */
export function closeChoice(stored: unknown): CloseChoice {
  return stored === 'hintergrund' || stored === 'beenden' ? stored : 'fragen';
}

export type CloseAction = 'hide' | 'exit' | 'ask';
export function closeAction(stored: unknown): CloseAction {
  const c = closeChoice(stored);
  return c === 'beenden' ? 'exit' : c === 'hintergrund' ? 'hide' : 'ask';
}

export const DEVICE_KEY = 'kr-device-key';

/** This installation's device key; without usable storage a key for this run only. */
export function deviceKey(
  storage: () => Storage | null,
  uuid: () => string = () => crypto.randomUUID(),
  rand: () => number = Math.random,
): string {
  try {
    const s = storage();
    if (!s) throw new Error('kein Speicher');
    const have = s.getItem(DEVICE_KEY);
    if (have) return have;
    const key = uuid();
    s.setItem(DEVICE_KEY, key);
    return key;
  } catch {
    return `fluechtig-${rand().toString(36).slice(2, 12) || '0'}`;
  }
}

export function deviceLabel(hostname: string | null | undefined): string {
  const h = (hostname ?? '').trim();
  return h ? `Kontorra auf ${h}` : 'Kontorra (Programm)';
}

/** The URL to hand to the system browser for a clicked link's href, or null to leave the click alone. */
export function externalTarget(href: string | null, pageHost: string): string | null {
  if (!href || !/^https?:\/\//i.test(href)) return null;
  let u: URL;
  try {
    u = new URL(href);
  } catch {
    return null;
  }
  if (u.host === pageHost) return null;
  return href;
}

export interface PresenceRow { device_key: string; label: string | null; last_seen_at: string }
export const PRESENCE_WINDOW_MS = 180_000;

/** Devices seen within the last 180 s, newest first, as the settings line (null when none). */
export function presenceLine(rows: PresenceRow[], now: number): string | null {
  const live = rows
    .filter((r) => now - Date.parse(r.last_seen_at) <= PRESENCE_WINDOW_MS)
    .sort((a, b) => Date.parse(b.last_seen_at) - Date.parse(a.last_seen_at));
  if (live.length === 0) return null;
  return 'Läuft gerade: ' + live.map((r) => r.label || 'Programm').join(', ');
}
