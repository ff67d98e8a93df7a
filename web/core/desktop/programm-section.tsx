// Settings section "Programm": close behaviour and start at login inside the program, the download hint in a browser; both list running programs.
import { useEffect, useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { Field, Select } from '../../lib/ui/ui';
import { defaultClient } from '../clients';
import { usePref } from '../prefs/use-pref';
import { host, inDesktop } from './host';
import { CLOSE_CHOICES, CLOSE_PREF, closeChoice, presenceLine, type CloseChoice, type PresenceRow } from './rules';

export const DOWNLOAD_PAGE: string = import.meta.env.VITE_KONTORRA_DOWNLOAD_URL || 'https://kontorra.de/download';

function AutostartSwitch() {
  const [on, setOn] = useState(false);
  useEffect(() => {
    let live = true;
    host.autostartEnabled().then((v) => { if (live) setOn(v === true); }, () => {});
    return () => { live = false; };
  }, []);
  async function toggle(want: boolean) {
    setOn(want);
    try {
      await (want ? host.autostartEnable() : host.autostartDisable());
      setOn((await host.autostartEnabled()) === true);
    } catch {
      setOn(!want);
    }
  }
  return (
    <div className="stack" style={{ gap: '0.25rem' }}>
      <label className="row">
        <input type="checkbox" role="switch" checked={on} onChange={(e) => void toggle(e.target.checked)} />
        Mit Windows starten
      </label>
      <small className="muted">Startet das Programm beim Anmelden automatisch mit — im Hintergrund, ohne dass ein Fenster aufspringt. Sinnvoll, wenn du Erinnerungen zuverlässig bekommen willst, ohne daran zu denken, das Programm zu öffnen.</small>
    </div>
  );
}

function Presence() {
  const q = useQuery({
    queryKey: ['device_presence'],
    queryFn: async () => {
      const { data, error } = await defaultClient().from('device_presence').select('device_key, label, last_seen_at')
        .order('last_seen_at', { ascending: false });
      if (error) throw new Error(error.message);
      return (data ?? []) as PresenceRow[];
    },
    refetchInterval: 60_000,
  });
  if (q.isError) return <p className="err" role="alert">Laufende Programme konnten nicht geladen werden: {q.error.message}</p>;
  const line = q.data ? presenceLine(q.data, Date.now()) : null;
  return <p className="muted" style={{ margin: 0 }} data-testid="presence">{line ?? 'Gerade läuft kein Desktop-Programm mit deinem Konto.'}</p>;
}

export default function ProgrammSection() {
  const desktop = inDesktop();
  const [stored, setStored] = usePref<string>(CLOSE_PREF, 'fragen');
  return (
    <section className="card stack" aria-labelledby="programm-h">
      <h2 id="programm-h">Programm</h2>
      {desktop ? (
        <>
          <p className="muted" style={{ margin: 0 }}>Wie sich das Desktop-Programm auf diesem Rechner verhält.</p>
          <Field label="Beim Schließen des Fensters" hint="Im Hintergrund läuft das Programm weiter und meldet neue Mails, Termine und Erinnerungen — erreichbar über das Symbol unten rechts in der Taskleiste (eventuell hinter dem kleinen Pfeil verborgen).">
            <Select value={closeChoice(stored)} options={CLOSE_CHOICES} onChange={(e) => setStored(e.target.value as CloseChoice)} />
          </Field>
          <AutostartSwitch />
        </>
      ) : (
        <>
          <p className="muted" style={{ margin: 0 }}>Diese Einstellungen betreffen das Windows-Programm. Manche wirken sich auch hier im Browser aus.</p>
          <p style={{ margin: 0 }}>Du bist gerade im Browser. Schließverhalten und Autostart gibt es nur im Windows-Programm — <a href={DOWNLOAD_PAGE} target="_blank" rel="noopener noreferrer">hier herunterladen</a></p>
        </>
      )}
      <Presence />
    </section>
  );
}
