import { useState, useSyncExternalStore, type FormEvent } from 'react';
import { Button, Field, Input } from '../../lib/ui/ui';
import { formatCents } from '../../lib/money';
import { defaultClient } from '../clients';
import { newPasswordProblem } from '../gate/auth-texts';
import { ACCENTS, DEFAULT_APPEARANCE, DENSITIES, FONT_STACKS, RADII, STILE, ZOOMS, appearance, type Appearance, type Mode, type ThemeVars } from './appearance';
import { isHexColor } from '../../lib/color';

const MODES: { value: Mode; label: string }[] = [
  { value: 'light', label: 'Hell' },
  { value: 'dark', label: 'Dunkel' },
  { value: 'system', label: 'System' },
];

function useAppearance(): Appearance {
  return useSyncExternalStore((l) => appearance.subscribe(l), () => appearance.get());
}

function Choice<T>({ items, value, onPick }: { items: { value: T; label: string; title?: string }[]; value: T; onPick: (v: T) => void }) {
  return (
    <div className="row" role="radiogroup">
      {items.map((i) => (
        <button key={String(i.value)} type="button" role="radio" aria-checked={i.value === value} title={i.title}
          className={i.value === value ? 'btn active' : 'btn'} onClick={() => onPick(i.value)}>{i.label}</button>
      ))}
    </div>
  );
}

export default function AppearanceTab() {
  const a = useAppearance();
  const setVars = (patch: Partial<ThemeVars>) => appearance.set({ mode: a.mode, vars: { ...a.vars, ...patch } });
  const custom = !ACCENTS.some((c) => c.color === a.vars.accent);

  return (
    <div className="stack">
      <div className="card stack">
        <div>
          <h2>Darstellung</h2>
          <p className="muted" style={{ margin: 0 }}>Jede Änderung wirkt sofort und gilt nur für dich — deine Kollegen behalten ihre eigene Einstellung.</p>
        </div>
        <section className="stack"><h3>Modus</h3>
          <Choice items={MODES} value={a.mode} onPick={(mode) => appearance.set({ mode, vars: a.vars })} />
        </section>
        <section className="stack"><h3>Akzentfarbe</h3>
          <div className="row">
            {ACCENTS.map((c) => (
              <button key={c.color} type="button" className={a.vars.accent === c.color ? 'swatch active' : 'swatch'} title={c.label} aria-label={c.label}
                style={{ background: c.color }} onClick={() => setVars({ accent: c.color })} />
            ))}
            <label className="row" title="eigene">
              <input type="color" value={a.vars.accent} aria-label="eigene" onChange={(e) => isHexColor(e.target.value) && setVars({ accent: e.target.value })} />
              <small className={custom ? '' : 'muted'}>eigene</small>
            </label>
          </div>
        </section>
        <section className="stack"><h3>Stil</h3>
          <Choice items={STILE.map((s) => ({ value: s.value, label: s.label, title: s.hint }))} value={a.vars.stil} onPick={(stil) => setVars({ stil })} />
          <small className="muted">{STILE.find((s) => s.value === a.vars.stil)?.hint}</small>
        </section>
        <section className="stack"><h3>Ecken</h3>
          <Choice items={RADII} value={a.vars.radius} onPick={(radius) => setVars({ radius })} />
        </section>
        <section className="stack"><h3>Dichte</h3>
          <Choice items={DENSITIES} value={a.vars.density} onPick={(density) => setVars({ density })} />
        </section>
        <section className="stack"><h3>Ansichtsgröße (ganze Oberfläche)</h3>
          <Choice items={ZOOMS.map((z) => ({ value: z, label: `${Math.round(z * 100)} %` }))} value={a.vars.zoom} onPick={(zoom) => setVars({ zoom })} />
        </section>
        <section className="stack"><h3>Schrift</h3>
          <div className="row">
            {FONT_STACKS.map((f) => (
              <button key={f.label} type="button" role="radio" aria-checked={a.vars.fontUi === f.stack}
                className={a.vars.fontUi === f.stack ? 'btn active' : 'btn'} style={{ fontFamily: f.stack }} onClick={() => setVars({ fontUi: f.stack })}>{f.label}</button>
            ))}
          </div>
        </section>
        <section className="stack"><h3>Vorschau</h3>
          <div className="card stack">
            <div className="row"><span className="spacer">Webdesign Startseite — 12 Std. × 95,00 €</span><strong>{formatCents(114000)}</strong></div>
            <Input placeholder="Max Mustermann" />
            <div className="row"><Button variant="primary">Speichern</Button><Button>Abbrechen</Button></div>
          </div>
        </section>
        <div><Button onClick={() => appearance.set({ mode: DEFAULT_APPEARANCE.mode, vars: { ...DEFAULT_APPEARANCE.vars } })}>Zurücksetzen</Button></div>
      </div>
      <PasswordChange />
    </div>
  );
}

function PasswordChange() {
  const [pw, setPw] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [ok, setOk] = useState(false);
  const [busy, setBusy] = useState(false);

  async function submit(e: FormEvent) {
    e.preventDefault();
    setOk(false);
    const problem = newPasswordProblem(pw, confirm);
    if (problem) return setError(problem);
    setError(null);
    setBusy(true);
    const { error } = await defaultClient().auth.updateUser({ password: pw });
    setBusy(false);
    if (error) return setError(error.message);
    setPw('');
    setConfirm('');
    setOk(true);
    setTimeout(() => setOk(false), 3000);
  }

  return (
    <form className="card stack" onSubmit={submit} noValidate>
      <div>
        <h2>Passwort ändern</h2>
        <p className="muted" style={{ margin: 0 }}>Wirkt sofort — du bleibst angemeldet, musst dich beim nächsten Mal aber mit dem neuen Passwort anmelden.</p>
      </div>
      <Field label="Neues Passwort" hint="Mindestens 8 Zeichen."><Input type="password" autoComplete="new-password" value={pw} onChange={(e) => setPw(e.target.value)} /></Field>
      <Field label="Passwort bestätigen"><Input type="password" autoComplete="new-password" value={confirm} onChange={(e) => setConfirm(e.target.value)} /></Field>
      {error && <p className="err" role="alert">{error}</p>}
      {ok && <p className="ok" role="status">Passwort geändert.</p>}
      <div><Button type="submit" variant="primary" busy={busy}>Passwort ändern</Button></div>
    </form>
  );
}
