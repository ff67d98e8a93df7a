import { useEffect, useState, type FormEvent } from 'react';
import { callFunctionDirect } from '../functions';
import { defaultClient } from '../clients';
import { Button, Field, Input, Spinner } from '../../lib/ui/ui';

interface Info { valid?: boolean; email?: string; workspace_name?: string; hat_konto?: boolean; accepted?: boolean; expired?: boolean }
interface Accepted { error?: string; hatte_konto?: boolean; email?: string }

async function einladung<T extends object>(body: object, unreadable: T): Promise<T> {
  try {
    return await callFunctionDirect<T>(null, 'einladung', body, '', { anonymous: true });
  } catch (e) {
    // A refused request still carries the server's own error text when it sent one.
    const msg = e instanceof Error ? e.message : '';
    return msg ? ({ ...unreadable, error: msg } as T) : unreadable;
  }
}

export default function Invitation({ token, onDone }: { token: string; onDone: () => void }) {
  const [info, setInfo] = useState<Info | null>(null);
  const [name, setName] = useState('');
  const [pw, setPw] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [readyEmail, setReadyEmail] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    void einladung<Info>({ action: 'info', token }, { valid: false }).then((i) => live && setInfo(i));
    return () => { live = false; };
  }, [token]);

  function leave() {
    history.replaceState(null, '', location.pathname);
    onDone();
  }

  async function accept(e?: FormEvent) {
    e?.preventDefault();
    const withAccount = !!info?.hat_konto;
    if (!withAccount) {
      if (!name.trim()) return setError('Bitte gib deinen Namen ein.');
      if (pw.length < 8) return setError('Das Passwort muss mindestens 8 Zeichen lang sein.');
    }
    setError(null);
    setBusy(true);
    const ans = await einladung<Accepted>(
      { action: 'annehmen', token, passwort: withAccount ? '' : pw, name: withAccount ? '' : name.trim() },
      { error: 'Unerwartete Antwort vom Server.' },
    );
    const email = ans.email || info?.email || '';
    if (ans.error) {
      setBusy(false);
      return setError(ans.error);
    }
    if (ans.hatte_konto || withAccount) {
      setBusy(false);
      return setReadyEmail(email);
    }
    const { error: signInError } = await defaultClient().auth.signInWithPassword({ email, password: pw });
    setBusy(false);
    if (signInError) return setReadyEmail(email);
    leave();
  }

  if (!info) return <Spinner page />;

  if (readyEmail !== null)
    return (
      <div className="gate">
        <div className="card stack">
          <h1>Zugang steht</h1>
          <p>Du kannst dich jetzt mit „{readyEmail}" und deinem Passwort anmelden.</p>
          <Button variant="primary" onClick={leave}>Zur Anmeldung</Button>
        </div>
      </div>
    );

  if (!info.valid)
    return (
      <div className="gate">
        <div className="card stack">
          <h1>Einladung nicht gültig</h1>
          <p className="muted">
            {info.accepted
              ? 'Diese Einladung wurde bereits angenommen. Bitte melde dich einfach an.'
              : info.expired
                ? 'Diese Einladung ist abgelaufen. Bitte deinen Admin um eine neue.'
                : 'Dieser Einladungslink ist ungültig. Bitte deinen Admin um eine neue Einladung.'}
          </p>
          <Button variant="primary" onClick={leave}>Zur Anmeldung</Button>
        </div>
      </div>
    );

  return (
    <div className="gate">
      <form className="card stack" onSubmit={accept} noValidate>
        <h1>Willkommen</h1>
        <p>
          Du wurdest zu <strong>„{info.workspace_name}"</strong> eingeladen.
          {info.hat_konto
            ? ' Melde dich einfach mit deinem bestehenden Passwort an — der Bereich ist dann für dich da.'
            : ' Leg ein Passwort fest, dann kann es losgehen.'}
        </p>
        {info.hat_konto ? (
          <>
            <p>Für „{info.email}" gibt es schon ein Konto.</p>
            {error && <p className="err" role="alert">{error}</p>}
            <Button type="submit" variant="primary" busy={busy}>Bereich freischalten</Button>
          </>
        ) : (
          <>
            <Field label="E-Mail"><Input value={info.email ?? ''} readOnly /></Field>
            <Field label="Dein Name">
              <Input required placeholder="Vor- und Nachname" value={name} onChange={(e) => setName(e.target.value)} autoComplete="name" />
            </Field>
            <Field label="Passwort festlegen" hint="Mindestens 8 Zeichen.">
              <Input type="password" minLength={8} required value={pw} onChange={(e) => setPw(e.target.value)} autoComplete="new-password" />
            </Field>
            {error && <p className="err" role="alert">{error}</p>}
            <Button type="submit" variant="primary" busy={busy}>Beitreten</Button>
          </>
        )}
      </form>
    </div>
  );
}
