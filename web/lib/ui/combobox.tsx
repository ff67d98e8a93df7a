// A text field with suggestions below it: arrows move, Enter takes, Escape closes.
import { useId, useRef, useState, type ReactNode } from 'react';

export interface ComboItem { key: string; label: string; hint?: string }

export function Combobox({ label, placeholder, text, onText, items, onPick, show = true, disabled, selectOnFocus, onFocusChange, children }: {
  label: string;
  placeholder?: string;
  text: string;
  onText: (t: string) => void;
  items: ComboItem[];
  onPick: (item: ComboItem) => void;
  /** False keeps the list closed even with items (e.g. the text already is the only match). */
  show?: boolean;
  disabled?: boolean;
  /** Select the text on focus, so that typing replaces it (a field that shows the current choice). */
  selectOnFocus?: boolean;
  onFocusChange?: (focused: boolean) => void;
  /** Shown under the field (hints). */
  children?: ReactNode;
}) {
  const [focused, setFocusedState] = useState(false);
  const [hi, setHi] = useState(0);
  const closeTimer = useRef<number | undefined>(undefined);
  const listId = useId();
  const open = focused && show && items.length > 0 && !disabled;
  const at = Math.min(hi, items.length - 1);

  function setFocused(f: boolean) {
    setFocusedState(f);
    onFocusChange?.(f);
  }
  function take(item: ComboItem) {
    onPick(item);
    setFocused(false);
  }

  return (
    <div className="picker">
      <input aria-label={label} className="input" placeholder={placeholder} value={text} autoComplete="off" disabled={disabled}
        role="combobox" aria-expanded={open} aria-controls={listId} aria-autocomplete="list"
        onChange={(e) => { onText(e.target.value); setHi(0); if (!focused) setFocused(true); }}
        onFocus={(e) => { window.clearTimeout(closeTimer.current); if (!focused) setFocused(true); if (selectOnFocus) e.target.select(); }}
        // A click on a suggestion lands after blur; the delay lets it count.
        onBlur={() => { closeTimer.current = window.setTimeout(() => setFocused(false), 150); }}
        onKeyDown={(e) => {
          if (!open) return;
          if (e.key === 'ArrowDown') { e.preventDefault(); setHi(Math.min(items.length - 1, at + 1)); }
          else if (e.key === 'ArrowUp') { e.preventDefault(); setHi(Math.max(0, at - 1)); }
          else if (e.key === 'Enter') { e.preventDefault(); take(items[at]); }
          else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); setFocused(false); }
        }} />
      {open && (
        <ul className="picker-list" role="listbox" id={listId}>
          {items.map((it, i) => (
            <li key={it.key} role="option" aria-selected={i === at} onMouseDown={(e) => e.preventDefault()} onClick={() => take(it)}>
              {it.label}{it.hint && <small className="muted picker-hint">{it.hint}</small>}
            </li>
          ))}
        </ul>
      )}
      {children}
    </div>
  );
}
