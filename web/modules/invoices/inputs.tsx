// Inputs that save on leaving: the text typed stays until the save settles, then the stored value shows.
import { useRef, useState, type InputHTMLAttributes, type TextareaHTMLAttributes } from 'react';
import { STATUS, statusOf } from './logic';

/**
 * `commit(text, show)` is called on leaving when the text changed. It returns the save's promise, or
 * nothing to restore the stored value (refused input). `show` replaces the text while the save runs.
 */
type Commit = (text: string, show: (t: string) => void) => Promise<unknown> | void;

/**
 * While a save runs, the stored value shown is stale: the field compares new text with what was last
 * sent (so typing the old value again still saves it) and keeps showing that until the save settles.
 */
function useCommit(display: string, commit: Commit) {
  const [text, setText] = useState<string | null>(null);
  const focused = useRef(false);
  const pending = useRef<{ value: string; n: number } | null>(null);
  const seq = useRef(0);
  return {
    value: text ?? display,
    onFocus: () => { focused.current = true; setText(pending.current?.value ?? display); },
    onChange: (v: string) => setText(v),
    onBlur: async () => {
      focused.current = false;
      const base = pending.current?.value ?? display;
      if (text === null || text === base) { setText(pending.current?.value ?? null); return; }
      let shown = text;
      const p = commit(text, (t) => { shown = t; setText(t); });
      if (!p) { setText(pending.current?.value ?? null); return; }
      const n = ++seq.current;
      pending.current = { value: shown, n };
      try { await p; } catch { /* shown by the caller */ }
      if (seq.current !== n) return;
      pending.current = null;
      if (!focused.current) setText(null);
    },
  };
}

export function CommitInput({ display, commit, ...rest }:
  Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'onBlur'> & { display: string; commit: Commit }) {
  const c = useCommit(display, commit);
  return (
    <input className="input" {...rest} value={c.value}
      onFocus={c.onFocus}
      onChange={(e) => c.onChange(e.target.value)}
      onKeyDown={(e) => { if (e.key === 'Enter') (e.target as HTMLInputElement).blur(); }}
      onBlur={() => void c.onBlur()} />
  );
}

export function CommitArea({ display, commit, rows, ...rest }:
  Omit<TextareaHTMLAttributes<HTMLTextAreaElement>, 'value' | 'onChange' | 'onBlur' | 'rows'> & { display: string; commit: Commit; rows?: (t: string) => number }) {
  const c = useCommit(display, commit);
  return (
    <textarea className="input" {...rest} value={c.value} rows={rows ? rows(c.value) : undefined}
      onFocus={c.onFocus}
      onChange={(e) => c.onChange(e.target.value)}
      onBlur={() => void c.onBlur()} />
  );
}

export function StatusChip({ status }: { status: string | null | undefined }) {
  const s = STATUS[statusOf(status)];
  return <span className={`chip chip-${s.tone}`} data-status={statusOf(status)}>{s.label}</span>;
}
