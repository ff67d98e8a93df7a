import { useState, type FormEvent } from 'react';
import { defaultClient } from '../clients';
import { Button, Field, Input } from '../../lib/ui/ui';
import { signInErrorText } from './auth-texts';

const RESET_SENT =
  'Falls zu dieser E-Mail-Adresse ein Konto besteht, ist gerade eine Nachricht mit einem Link zum Zurücksetzen unterwegs. Bitte auch den Spam-Ordner prüfen.';

export default function SignIn() {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  async function submit(e: FormEvent) {
    e.preventDefault();
    setError(null);
    setNote(null);
    setBusy(true);
    const { error } = await defaultClient().auth.signInWithPassword({ email: email.trim(), password });
    setBusy(false);
    if (error) setError(signInErrorText(error.message));
  }

  async function forgot() {
    setError(null);
    const addr = email.trim();
    if (!addr) {
      setNote(null);
      setError('Bitte trage oben zuerst deine E-Mail-Adresse ein.');
      return;
    }
    try {
      await defaultClient().auth.resetPasswordForEmail(addr, { redirectTo: location.origin });
    } catch {
      /* the answer is the same either way */
    }
    setNote(RESET_SENT);
  }

  return (
    <div className="gate">
      <form className="card stack" onSubmit={submit} noValidate>
        <div>
          <h1>Anmelden</h1>
          <p className="muted" style={{ margin: 0 }}>Willkommen zurück.</p>
        </div>
        <Field label="E-Mail">
          <Input type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} />
        </Field>
        <Field label="Passwort">
          <Input type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
        </Field>
        {error && <p className="err" role="alert">{error}</p>}
        {note && <p className="ok" role="status">{note}</p>}
        <Button type="submit" variant="primary" busy={busy}>Anmelden</Button>
        <Button variant="link" onClick={forgot}>Passwort vergessen?</Button>
        <p className="muted" style={{ fontSize: 13, margin: 0 }}>
          Neu hier? Ein Zugang entsteht nur auf Einladung. Bitte deinen Admin um eine Einladung — du bekommst dann eine E-Mail, über die du dein Passwort festlegst.
        </p>
      </form>
    </div>
  );
}
