// The document's recipient: shows the chosen contact; typing searches the address book.
import { useState } from 'react';
import { X } from 'lucide-react';
import { Combobox } from '../../lib/ui/combobox';
import { contactLabel, matchRecipients, type RecipientOption } from './logic';

export default function RecipientPicker({ contacts, current, disabled, onPick, onClear }: {
  contacts: RecipientOption[] | undefined;
  /** What the field shows while nobody types: the chosen contact, or the stored recipient's name. */
  current: string;
  disabled: boolean;
  onPick: (c: RecipientOption) => void;
  onClear: (() => void) | null;
}) {
  // null while the field only shows the current choice.
  const [query, setQuery] = useState<string | null>(null);
  const { shown, more } = matchRecipients(contacts ?? [], query ?? '');
  const byId = new Map(shown.map((c) => [c.id, c]));
  return (
    <div className="inv-recipient">
      <Combobox label="Empfänger" placeholder={contacts?.length === 0 ? 'Noch keine Kontakte angelegt' : 'Kontakt suchen…'}
        text={query ?? current} onText={setQuery} disabled={disabled} selectOnFocus
        items={shown.map((c) => ({ key: c.id, label: contactLabel(c), hint: c.email ?? undefined }))}
        onPick={(it) => { const c = byId.get(it.key); if (c) onPick(c); }}
        onFocusChange={(f) => { if (!f) setQuery(null); }}>
        {query !== null && query.trim() !== '' && shown.length === 0 && <small className="hint">Kein Kontakt passt zu „{query.trim()}".</small>}
        {query !== null && more > 0 && <small className="hint">… und {more} weitere — weiter tippen, um einzugrenzen.</small>}
      </Combobox>
      {onClear && !disabled && (
        <button type="button" className="inv-recipient-clear" aria-label="Kontakt entfernen" title="Kontakt entfernen" onClick={onClear}><X size={15} /></button>
      )}
    </div>
  );
}
