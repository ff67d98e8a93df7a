import { useState, type FormEvent } from 'react';
import { Button, Field, Input } from '../../lib/ui/ui';
import { useCreateWorkspace, type Workspace } from './api';

export default function FirstWorkspace({ onCreated }: { onCreated: (w: Workspace) => void }) {
  const [name, setName] = useState('');
  const [error, setError] = useState<string | null>(null);
  const create = useCreateWorkspace();

  function submit(e: FormEvent) {
    e.preventDefault();
    if (!name.trim()) return setError('Bitte gib einen Namen ein.');
    setError(null);
    create.mutate({ name, kind: 'blank' }, { onSuccess: onCreated, onError: (err) => setError(err.message) });
  }

  return (
    <div className="gate">
      <form className="card stack" onSubmit={submit} noValidate>
        <h1>Dein erster Geschäftsbereich</h1>
        <p className="muted" style={{ margin: 0 }}>
          Jeder Geschäftsbereich ist eine eigene Welt mit eigenen Kunden, eigenen Rechnungsnummern und eigenen Mitgliedern —
          zum Beispiel „Webdesign", „Onlineshop" oder „Beratung".
        </p>
        <Field label="Name">
          <Input placeholder="z. B. Webdesign" value={name} onChange={(e) => setName(e.target.value)} autoFocus />
        </Field>
        {error && <p className="err" role="alert">{error}</p>}
        <Button type="submit" variant="primary" busy={create.isPending}>Loslegen</Button>
      </form>
    </div>
  );
}
