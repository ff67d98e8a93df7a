// Small dialog asking for a name (folder create and rename).
import { useState, type FormEvent } from 'react';
import { Button, Dialog, Field, Input } from '../../lib/ui/ui';

export function NamePrompt({ title, initial = '', onSubmit, onClose }:
  { title: string; initial?: string; onSubmit: (name: string) => Promise<void>; onClose: () => void }) {
  const [name, setName] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (!name.trim()) return setError('Bitte einen Namen angeben.');
    setBusy(true);
    try {
      await onSubmit(name.trim());
      onClose();
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <Dialog title={title} onClose={onClose}>
      <form className="stack" onSubmit={submit} noValidate>
        <Field label="Name"><Input value={name} autoFocus onChange={(e) => { setName(e.target.value); setError(null); }} /></Field>
        {error && <p className="err" role="alert">{error}</p>}
        <div className="row" style={{ justifyContent: 'flex-end' }}>
          <Button onClick={onClose}>Abbrechen</Button>
          <Button type="submit" variant="primary" busy={busy}>Speichern</Button>
        </div>
      </form>
    </Dialog>
  );
}
