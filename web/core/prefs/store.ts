// Per-user interface preferences: local first (kr-prefs), mirrored to the profile's ui_prefs.
// Writes are batched: one set_ui_pref call per 400 ms of quiet, or when the page is hidden or left.

export type Prefs = Record<string, unknown>;
export type Validator = (v: unknown) => boolean;
export type Sender = (patch: Prefs) => Promise<void>;

const LS_KEY = 'kr-prefs';
const FLUSH_MS = 400;

interface Stored {
  userId: string | null;
  values: Prefs;
}

function readLocal(storage: Storage | null): Stored {
  try {
    const raw = storage?.getItem(LS_KEY);
    const p = raw ? (JSON.parse(raw) as Partial<Stored>) : null;
    if (p && typeof p === 'object' && p.values && typeof p.values === 'object' && !Array.isArray(p.values))
      return { userId: typeof p.userId === 'string' ? p.userId : null, values: p.values };
  } catch {
    /* malformed reads as empty */
  }
  return { userId: null, values: {} };
}

function isPlainObject(v: unknown): v is Prefs {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

export class PrefStore {
  private data: Stored;
  private loaded = false;
  private pending: Prefs = {};
  private timer: ReturnType<typeof setTimeout> | null = null;
  private listeners = new Set<() => void>();
  private sender: Sender | null = null;
  version = 0;

  constructor(private storage: Storage | null) {
    this.data = readLocal(storage);
  }

  /** Binds the store to a user with the server's ui_prefs; another user's leftovers are dropped first. */
  load(userId: string, serverPrefs: unknown, sender: Sender): void {
    if (this.data.userId !== null && this.data.userId !== userId) this.data = { userId, values: {} };
    this.data.userId = userId;
    this.data.values = { ...this.data.values, ...(isPlainObject(serverPrefs) ? serverPrefs : {}) };
    this.sender = sender;
    this.loaded = true;
    this.persist();
    this.emit();
  }

  read<T>(key: string, def: T, valid?: Validator): T {
    if (!(key in this.data.values)) return def;
    const v = this.data.values[key];
    if (valid && !valid(v)) return def;
    return v as T;
  }

  write<T>(key: string, value: T | ((cur: T | undefined) => T)): void {
    const cur = this.data.values[key] as T | undefined;
    const next = typeof value === 'function' ? (value as (c: T | undefined) => T)(cur) : value;
    if (Object.is(next, cur)) return;
    this.data.values = { ...this.data.values, [key]: next };
    this.persist();
    this.emit();
    if (!this.loaded) return;
    this.pending[key] = next;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush(), FLUSH_MS);
  }

  async flush(): Promise<void> {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const patch = this.pending;
    if (!this.sender || Object.keys(patch).length === 0) return;
    this.pending = {};
    try {
      await this.sender(patch);
    } catch {
      // Newer pending values win over the failed ones; all go out with the next flush.
      this.pending = { ...patch, ...this.pending };
    }
  }

  clear(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.pending = {};
    this.loaded = false;
    this.sender = null;
    this.data = { userId: null, values: {} };
    try {
      this.storage?.removeItem(LS_KEY);
    } catch {
      /* storage unavailable */
    }
    this.emit();
  }

  pendingPatch(): Prefs {
    return { ...this.pending };
  }

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  private emit() {
    this.version += 1;
    for (const l of this.listeners) l();
  }

  private persist() {
    try {
      this.storage?.setItem(LS_KEY, JSON.stringify(this.data));
    } catch {
      /* quota or private mode: the in-memory value still counts */
    }
  }
}

export const prefs = new PrefStore(typeof localStorage === 'undefined' ? null : localStorage);

if (typeof window !== 'undefined') {
  const flushNow = () => void prefs.flush();
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') flushNow();
  });
  window.addEventListener('pagehide', flushNow);
}
