// The desktop program's bridge: present only inside the program (host detection), absent in a browser.
// Every wrapper is silent on failure except where a caller needs the answer.

export interface CloseRequestedEvent { preventDefault(): void }

export interface HostBridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  onCloseRequested(handler: (ev: CloseRequestedEvent) => void | Promise<void>): Promise<() => Promise<void> | void>;
}

export interface UpdateInfo { rid: number; version: string; currentVersion?: string; date?: string | null; body?: string }

const GLOBAL = '__KONTORRA_HOST__';

/** The bridge when the page runs inside the desktop program, checked at the time of the call. */
export function desktopHost(): HostBridge | null {
  if (typeof window === 'undefined') return null;
  const h = (window as unknown as Record<string, unknown>)[GLOBAL];
  return h && typeof h === 'object' ? (h as HostBridge) : null;
}

export const inDesktop = (): boolean => desktopHost() !== null;

async function call<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const h = desktopHost();
  if (!h) throw new Error('Nicht im Desktop-Programm');
  return h.invoke<T>(cmd, args ?? {});
}

async function quiet(cmd: string, args?: Record<string, unknown>): Promise<void> {
  try { await call(cmd, args); } catch { /* host-service failures are swallowed */ }
}

export const host = {
  setTitle: (title: string) => quiet('plugin:window|set_title', { label: 'main', value: title }),
  hideWindow: () => quiet('plugin:window|hide', { label: 'main' }),
  exit: () => quiet('plugin:process|exit', { code: 0 }),
  restart: () => call<void>('plugin:process|restart'),
  openUrl: (url: string) => quiet('plugin:opener|open_url', { url }),
  hostname: async (): Promise<string> => {
    try { return (await call<string>('plugin:os|hostname')) ?? ''; } catch { return ''; }
  },
  permissionGranted: () => call<boolean>('plugin:notification|is_permission_granted'),
  requestPermission: () => call<string>('plugin:notification|request_permission'),
  notify: (title: string, body?: string | null, priority?: string) =>
    call<void>('plugin:notification|notify', { options: { title, ...(body ? { body } : {}), ...(priority ? { priority } : {}) } }),
  autostartEnabled: () => call<boolean>('plugin:autostart|is_enabled'),
  autostartEnable: () => call<void>('plugin:autostart|enable'),
  autostartDisable: () => call<void>('plugin:autostart|disable'),
  checkUpdate: () => call<UpdateInfo | null>('plugin:updater|check'),
  download: (rid: number) => call<void>('plugin:updater|download', { rid }),
  install: (rid: number) => call<void>('plugin:updater|install', { rid }),
  downloadAndInstall: (rid: number) => call<void>('plugin:updater|download_and_install', { rid }),
};

/** Shows a system notification, asking for permission first when needed; every failure is swallowed. */
export async function showDesktopNotification(title: string, body?: string | null, priority?: string): Promise<void> {
  try {
    if (!(await host.permissionGranted())) {
      if ((await host.requestPermission()) !== 'granted') return;
    }
    await host.notify(title, body, priority);
  } catch { /* denied or unavailable: no notification, no error */ }
}
