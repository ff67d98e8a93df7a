import { useState, type FormEvent } from 'react';
import { Button, Dialog, Field, Input, Select } from '../../lib/ui/ui';
import { KINDS, useCreateWorkspace, type Workspace } from './api';

export default function NewWorkspaceDialog({ onClose, onCreated }: { onClose: () => void; onCreated: (w: Workspace) => void }) {
  const [name, setName] = useState('');
  const [kind, setKind] = useState('blank');
  const [error, setError] = useState<string | null>(null);
  const create = useCreateWorkspace();

  function submit(e: FormEvent) {
    e.preventDefault();
    if (!name.trim()) return setError('Bitte gib einen Namen ein.');
    setError(null);
    create.mutate({ name, kind }, { onSuccess: (w) => { onCreated(w); onClose(); }, onError: (err) => setError(err.message) });
  }

  return (
    <Dialog title="Neuer Geschäftsbereich" onClose={onClose}>
      <form className="stack" onSubmit={submit} noValidate>
        <p className="muted" style={{ margin: 0 }}>Ein eigener Bereich mit eigenen Daten, Rechnungsnummern und Mitgliedern — komplett getrennt von den anderen.</p>
        <Field label="Name"><Input value={name} onChange={(e) => setName(e.target.value)} /></Field>
        <Field label="Art"><Select value={kind} onChange={(e) => setKind(e.target.value)} options={KINDS} /></Field>
        {error && <p className="err" role="alert">{error}</p>}
        <div className="row" style={{ justifyContent: 'flex-end' }}>
          <Button onClick={onClose}>Abbrechen</Button>
          <Button type="submit" variant="primary" busy={create.isPending}>Anlegen</Button>
        </div>
      </form>
    </Dialog>
  );
}
