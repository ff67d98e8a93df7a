import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bannerVersion, UpdateWatcher, type UpdateOps } from './updates';

function fakeOps(offer: () => { rid: number; version: string } | null) {
  const calls: string[] = [];
  let release: (() => void) | null = null;
  const ops: UpdateOps & { calls: string[]; finishDownload: () => void; holdDownloads: boolean } = {
    calls,
    holdDownloads: false,
    finishDownload: () => release?.(),
    check: vi.fn(async () => { calls.push('check'); return offer(); }),
    download: vi.fn(async (rid: number) => {
      calls.push(`download ${rid}`);
      if (ops.holdDownloads) await new Promise<void>((r) => { release = r; });
    }),
    install: vi.fn(async (rid: number) => { calls.push(`install ${rid}`); }),
    downloadAndInstall: vi.fn(async (rid: number) => { calls.push(`download_and_install ${rid}`); }),
    restart: vi.fn(async () => { calls.push('restart'); }),
    notify: vi.fn(async (t: string, b: string, p: string) => { calls.push(`notify ${t} | ${b} | ${p}`); }),
  };
  return ops;
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('update watcher', () => {
  beforeEach(() => { vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] }); });
  afterEach(() => { vi.useRealTimers(); });

  it('checks at start and every 6 h, announces a version once, and is ready after the download', async () => {
    const ops = fakeOps(() => ({ rid: 1, version: '0.9.0' }));
    const w = new UpdateWatcher(ops);
    const stop = w.start();
    await flush();
    expect(w.get()).toMatchObject({ version: '0.9.0', ready: true, dismissed: false });
    vi.advanceTimersByTime(6 * 60 * 60 * 1000);
    await flush();
    const notes = ops.calls.filter((c) => c.startsWith('notify'));
    expect(notes).toEqual(['notify Update verfügbar | Fassung 0.9.0 liegt bereit. Kontorra muss dafür einmal neu starten. | normal']);
    expect(ops.calls.filter((c) => c === 'check')).toHaveLength(2);
    stop();
    vi.advanceTimersByTime(12 * 60 * 60 * 1000);
    await flush();
    expect(ops.calls.filter((c) => c === 'check')).toHaveLength(2);
  });

  it('a dismissed banner returns with the next check that finds the update; a new version is announced again', async () => {
    let version = '0.9.0';
    const ops = fakeOps(() => ({ rid: 1, version }));
    const w = new UpdateWatcher(ops);
    w.start();
    await flush();
    w.dismiss();
    expect(bannerVersion(w.get())).toBeNull();
    await w.check();
    expect(bannerVersion(w.get())).toBe('0.9.0');
    version = '0.9.1';
    await w.check();
    expect(ops.calls.filter((c) => c.startsWith('notify'))).toHaveLength(2);
  });

  it('no update or a failing check leaves no banner and throws nothing', async () => {
    const none = new UpdateWatcher(fakeOps(() => null));
    await none.check();
    expect(bannerVersion(none.get())).toBeNull();
    const failing = fakeOps(() => { throw new Error('The signature was created with a different key than the one provided'); });
    const w = new UpdateWatcher(failing);
    w.start();
    await flush();
    expect(w.get()).toMatchObject({ version: null, ready: false });
  });

  it('cannot restart before the download finished; then installs the downloaded package and restarts', async () => {
    const ops = fakeOps(() => ({ rid: 7, version: '1.0.0' }));
    ops.holdDownloads = true;
    const w = new UpdateWatcher(ops);
    w.start();
    await flush();
    expect(w.get()).toMatchObject({ version: '1.0.0', ready: false });
    await w.restartNow();
    expect(ops.calls).not.toContain('restart');
    ops.finishDownload();
    await flush();
    expect(w.get().ready).toBe(true);
    await w.restartNow();
    expect(ops.calls.slice(-2)).toEqual(['install 7', 'restart']);
  });

  it('a download that fails keeps "Wird geladen" (not ready)', async () => {
    const ops = fakeOps(() => ({ rid: 2, version: '1.0.0' }));
    ops.download = vi.fn(async () => { throw new Error('The signature verification failed'); });
    const w = new UpdateWatcher(ops);
    await (w.start(), flush());
    expect(w.get()).toMatchObject({ version: '1.0.0', ready: false });
  });

  it('a failed install re-enables the button and does not restart into the old program', async () => {
    const ops = fakeOps(() => ({ rid: 3, version: '1.0.0' }));
    ops.install = vi.fn(async () => { throw new Error('Update nicht geladen'); });
    ops.downloadAndInstall = vi.fn(async () => { throw new Error('The signature was created with a different key than the one provided'); });
    const w = new UpdateWatcher(ops);
    w.start();
    await flush();
    await w.restartNow();
    expect(w.get()).toMatchObject({ restarting: false, failed: true, ready: true });
    expect(ops.calls).not.toContain('restart');
  });

  it('results arriving after unmount are ignored', async () => {
    const ops = fakeOps(() => ({ rid: 1, version: '0.9.0' }));
    ops.holdDownloads = true;
    const w = new UpdateWatcher(ops);
    const stop = w.start();
    await flush();
    stop();
    ops.finishDownload();
    await flush();
    expect(w.get().ready).toBe(false);
  });
});
