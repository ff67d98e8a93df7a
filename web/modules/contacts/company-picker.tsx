// Company picker: a text field with suggestions; a name that matches no company is created on save.
import { useId, useRef, useState } from 'react';
import { isNewCompany, pickerOpen, suggest } from './logic';

export default function CompanyPicker({ companies, value, onChange, label }:
  { companies: { name: string }[]; value: string; onChange: (v: string) => void; label: string }) {
  const [focused, setFocused] = useState(false);
  const [hi, setHi] = useState(0);
  const closeTimer = useRef<number | undefined>(undefined);
  const listId = useId();
  const list = suggest(companies, value);
  const open = focused && pickerOpen(list, value);

  function take(name: string) {
    onChange(name);
    setFocused(false);
  }

  return (
    <div className="picker">
      <input aria-label={label} className="input" placeholder="Firma suchen oder neu anlegen…" value={value} autoComplete="off"
        role="combobox" aria-expanded={open} aria-controls={listId}
        onChange={(e) => { onChange(e.target.value); setHi(0); setFocused(true); }}
        onFocus={() => { window.clearTimeout(closeTimer.current); setFocused(true); }}
        // A click on a suggestion lands after blur; the delay lets it count.
        onBlur={() => { closeTimer.current = window.setTimeout(() => setFocused(false), 150); }}
        onKeyDown={(e) => {
          if (!open) return;
          if (e.key === 'ArrowDown') { e.preventDefault(); setHi((h) => Math.min(list.length - 1, h + 1)); }
          else if (e.key === 'ArrowUp') { e.preventDefault(); setHi((h) => Math.max(0, h - 1)); }
          else if (e.key === 'Enter') { e.preventDefault(); take(list[Math.min(hi, list.length - 1)]); }
          else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); setFocused(false); }
        }} />
      {open && (
        <ul className="picker-list" role="listbox" id={listId}>
          {list.map((n, i) => (
            <li key={n} role="option" aria-selected={i === hi} onMouseDown={(e) => e.preventDefault()} onClick={() => take(n)}>{n}</li>
          ))}
        </ul>
      )}
      {isNewCompany(companies, value) && <small className="hint">„{value.trim()}" wird beim Speichern als neue Firma angelegt.</small>}
    </div>
  );
}
