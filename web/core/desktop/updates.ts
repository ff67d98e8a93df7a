// Update check of the desktop program: once at start, then every 6 hours while the frame is mounted.
import type { UpdateInfo } from './host';

export const CHECK_EVERY_MS = 6 * 60 * 60 * 1000;

export interface UpdateOps {
  check(): Promise<UpdateInfo | null>;
  download(rid: number): Promise<void>;
  install(rid: number): Promise<void>;
  downloadAndInstall(rid: number): Promise<void>;
  restart(): Promise<void>;
  notify(title: string, body: string, priority: string): Promise<void>;
}

export interface UpdateView {
  version: string | null;  // offered version
  ready: boolean;          // downloaded
  dismissed: boolean;      // "Später"
  restarting: boolean;
  failed: boolean;         // the last restart attempt failed
}

export const EMPTY_UPDATE: UpdateView = { version: null, ready: false, dismissed: false, restarting: false, failed: false };

/** The banner shows while a version is offered and the user has not hidden it. */
export const bannerVersion = (s: UpdateView): string | null => (s.version && !s.dismissed ? s.version : null);

export class UpdateWatcher {
  private state: UpdateView = EMPTY_UPDATE;
  private announced: string | null = null;
  private readyRid: number | null = null;
  private alive = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  private listeners = new Set<() => void>();

  constructor(private ops: UpdateOps, private every = CHECK_EVERY_MS) {}

  get = (): UpdateView => this.state;
  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  private set(patch: Partial<UpdateView>) {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }

  /** Starts checking; the returned stop ends the timer and ignores results that arrive later. */
  start(): () => void {
    this.alive = true;
    void this.check();
    this.timer = setInterval(() => void this.check(), this.every);
    return () => {
      this.alive = false;
      if (this.timer) clearInterval(this.timer);
      this.timer = null;
    };
  }

  async check(): Promise<void> {
    try {
      const u = await this.ops.check();
      if (!u || !this.alive) return;
      const fresh = u.version !== this.state.version;
      this.set({ version: u.version, dismissed: false, ...(fresh ? { ready: false } : {}) });
      if (this.announced !== u.version) {
        this.announced = u.version;
        void this.ops.notify('Update verfügbar', `Fassung ${u.version} liegt bereit. Kontorra muss dafür einmal neu starten.`, 'normal').catch(() => {});
      }
      await this.ops.download(u.rid);
      if (!this.alive || this.state.version !== u.version) return;
      this.readyRid = u.rid;
      this.set({ ready: true });
    } catch {
      /* silent: the banner stays as it is and the next check tries again */
    }
  }

  dismiss(): void {
    this.set({ dismissed: true });
  }

  /** Installs the downloaded package and restarts; a package that cannot be installed keeps the old program and re-enables the button. */
  async restartNow(): Promise<void> {
    if (!this.state.ready || this.state.restarting) return;
    this.set({ restarting: true, failed: false });
    try {
      let installed = false;
      if (this.readyRid !== null) {
        try {
          await this.ops.install(this.readyRid);
          installed = true;
        } catch { /* fall back to a fresh download below */ }
      }
      if (!installed) {
        const u = await this.ops.check();
        if (u) await this.ops.downloadAndInstall(u.rid);
      }
      await this.ops.restart();
    } catch {
      this.set({ restarting: false, failed: true });
    }
  }
}
