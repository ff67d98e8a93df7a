// Host-side features of the frame: notifications, device heartbeat, external links, close behaviour, updates.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Download, X } from 'lucide-react';
import { Button, Dialog } from '../../lib/ui/ui';
import { defaultClient } from '../clients';
import { prefs } from '../prefs/store';
import { desktopHost, host, inDesktop, showDesktopNotification } from './host';
import { CLOSE_PREF, closeAction, deviceKey, deviceLabel, externalTarget, type CloseChoice } from './rules';
import { bannerVersion, EMPTY_UPDATE, UpdateWatcher } from './updates';

export const HEARTBEAT_MS = 60_000;

export const updates = new UpdateWatcher({
  check: host.checkUpdate,
  download: host.download,
  install: host.install,
  downloadAndInstall: host.downloadAndInstall,
  restart: host.restart,
  notify: (t, b, p) => showDesktopNotification(t, b, p),
});

/** Asks the program to carry the page title too; refused by the permission set, and that is fine. */
export function askWindowTitle(title: string): void {
  if (inDesktop()) void host.setTitle(title);
}

function useDesktopNotifications(userId: string) {
  useEffect(() => {
    if (!inDesktop()) return;
    void (async () => {
      try { if (!(await host.permissionGranted())) await host.requestPermission(); } catch { /* ignored */ }
    })();
    const client = defaultClient();
    try {
      const ch = client
        .channel('desktop-benachrichtigungen')
        .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'notifications', filter: `user_id=eq.${userId}` }, (p) => {
          const row = p.new as { title?: unknown; body?: unknown };
          if (typeof row.title !== 'string' || !row.title) return;
          void showDesktopNotification(row.title, typeof row.body === 'string' ? row.body : null);
        })
        .subscribe();
      return () => { void client.removeChannel(ch).catch(() => {}); };
    } catch {
      // A feed that cannot open (socket refused) costs the notifications, not the frame.
      return undefined;
    }
  }, [userId]);
}

function useHeartbeat(userId: string) {
  useEffect(() => {
    if (!inDesktop()) return;
    const key = deviceKey(() => (typeof localStorage === 'undefined' ? null : localStorage));
    let stopped = false;
    const beat = async () => {
      try {
        const name = await host.hostname();
        if (stopped) return;
        await defaultClient().rpc('melde_geraet', { p_device_key: key, p_label: deviceLabel(name) });
      } catch { /* the next beat tries again */ }
    };
    void beat();
    const t = setInterval(() => void beat(), HEARTBEAT_MS);
    return () => { stopped = true; clearInterval(t); };
  }, [userId]);
}

function useExternalLinks() {
  useEffect(() => {
    if (!inDesktop()) return;
    const onClick = (e: MouseEvent) => {
      const a = (e.target as Element | null)?.closest?.('a');
      const url = externalTarget(a?.getAttribute('href') ?? null, location.host);
      if (!url) return;
      e.preventDefault();
      void host.openUrl(url);
    };
    document.addEventListener('click', onClick);
    return () => document.removeEventListener('click', onClick);
  }, []);
}

function useCloseBehaviour(ask: () => void) {
  const askRef = useRef(ask);
  askRef.current = ask;
  useEffect(() => {
    const h = desktopHost();
    if (!h) return;
    let unlisten: (() => unknown) | null = null;
    let gone = false;
    void h.onCloseRequested((ev) => {
      ev.preventDefault();
      // The preference as it is now, so a change in the settings counts for the very next close.
      const action = closeAction(prefs.read(CLOSE_PREF, 'fragen'));
      if (action === 'exit') return host.exit();
      if (action === 'hide') return host.hideWindow();
      askRef.current();
    }).then((u) => { if (gone) void u(); else unlisten = u; }, () => {});
    return () => { gone = true; void unlisten?.(); };
  }, []);
}

function CloseDialog({ onDone }: { onDone: () => void }) {
  const [remember, setRemember] = useState(false);
  const buttons = useRef<HTMLDivElement>(null);
  // After the dialog's own focus on the first field: the primary choice takes the focus.
  useEffect(() => {
    const t = setTimeout(() => buttons.current?.querySelector<HTMLButtonElement>('.btn-primary')?.focus(), 0);
    return () => clearTimeout(t);
  }, []);
  const choose = (c: Exclude<CloseChoice, 'fragen'>) => {
    onDone();
    if (remember) { prefs.write(CLOSE_PREF, c); void prefs.flush(); }
    void (c === 'beenden' ? host.exit() : host.hideWindow());
  };
  return (
    <Dialog title="Kontorra schließen?" onClose={onDone}>
      <p style={{ margin: 0 }}>Im Hintergrund läuft das Programm weiter und meldet neue Mails, Termine und Erinnerungen. Du erreichst es dann über das Symbol unten rechts in der Taskleiste — eventuell verbirgt Windows es hinter dem kleinen Pfeil.</p>
      <label className="row"><input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} /> Nicht mehr fragen — Auswahl merken</label>
      <small className="muted">Lässt sich jederzeit unter Einstellungen → Programm ändern.</small>
      <div ref={buttons} className="row" style={{ justifyContent: 'flex-end' }}>
        <Button onClick={() => choose('beenden')}>Ganz beenden</Button>
        <Button variant="primary" onClick={() => choose('hintergrund')}>In den Hintergrund</Button>
      </div>
    </Dialog>
  );
}

/** Starts the host features for the signed-in user; renders the close dialog when asked. Nothing in a browser. */
export function DesktopFeatures({ userId }: { userId: string }) {
  const [asking, setAsking] = useState(false);
  useDesktopNotifications(userId);
  useHeartbeat(userId);
  useExternalLinks();
  useCloseBehaviour(() => setAsking(true));
  useEffect(() => (inDesktop() ? updates.start() : undefined), []);
  return asking ? <CloseDialog onDone={() => setAsking(false)} /> : null;
}

export function UpdateBanner() {
  const s = useSyncExternalStore(updates.subscribe, updates.get, () => EMPTY_UPDATE);
  const version = bannerVersion(s);
  if (!version) return null;
  return (
    <div className="card row" role="status" style={{ margin: '0.75rem 1rem 0', alignItems: 'center', gap: '0.75rem' }}>
      <Download size={18} aria-hidden />
      <span className="spacer">
        <strong>Fassung {version} ist bereit.</strong>{' '}
        {s.ready ? 'Ein Neustart dauert wenige Sekunden — deine Daten bleiben unberührt.' : 'Wird geladen …'}
        {s.failed && <span className="err"> Das Update ließ sich nicht installieren; das bisherige Programm läuft weiter.</span>}
      </span>
      <Button variant="primary" small disabled={!s.ready || s.restarting} onClick={() => void updates.restartNow()}>
        {s.restarting ? 'Startet neu …' : 'Jetzt neu starten'}
      </Button>
      <Button variant="ghost" small aria-label="Hinweis ausblenden" title="Später" onClick={() => updates.dismiss()}><X size={16} /></Button>
    </div>
  );
}
