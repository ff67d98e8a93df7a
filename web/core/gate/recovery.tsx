import { useState, type FormEvent } from 'react';
import { defaultClient } from '../clients';
import { leaveRecovery } from '../session';
import { Button, Field, Input } from '../../lib/ui/ui';
import { newPasswordProblem, setPasswordErrorText } from './auth-texts';

export default function Recovery() {
  const [pw, setPw] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);

  async function submit(e: FormEvent) {
    e.preventDefault();
    const problem = newPasswordProblem(pw, confirm);
    if (problem) return setError(problem);
    setError(null);
    setBusy(true);
    const { error } = await defaultClient().auth.updateUser({ password: pw });
    setBusy(false);
    if (error) return setError(setPasswordErrorText(error.message));
    setDone(true);
  }

  function proceed() {
    history.replaceState(null, '', location.pathname);
    leaveRecovery();
  }

  if (done)
    return (
      <div className="gate">
        <div className="card stack">
          <h1>Passwort gesetzt</h1>
          <p className="muted">Du kannst jetzt mit dem neuen Passwort weiterarbeiten.</p>
          <Button variant="primary" onClick={proceed}>Weiter</Button>
        </div>
      </div>
    );

  return (
    <div className="gate">
      <form className="card stack" onSubmit={submit} noValidate>
        <div>
          <h1>Neues Passwort</h1>
          <p className="muted" style={{ margin: 0 }}>Leg ein neues Passwort für dein Konto fest.</p>
        </div>
        <Field label="Neues Passwort" hint="Mindestens 8 Zeichen.">
          <Input type="password" autoComplete="new-password" value={pw} onChange={(e) => setPw(e.target.value)} />
        </Field>
        <Field label="Passwort bestätigen">
          <Input type="password" autoComplete="new-password" value={confirm} onChange={(e) => setConfirm(e.target.value)} />
        </Field>
        {error && <p className="err" role="alert">{error}</p>}
        <Button type="submit" variant="primary" busy={busy}>Passwort setzen</Button>
      </form>
    </div>
  );
}
