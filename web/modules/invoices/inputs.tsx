// Inputs that save on leaving: the text typed stays until the save settles, then the stored value shows.
import { useState, type InputHTMLAttributes, type TextareaHTMLAttributes } from 'react';
import { STATUS, statusOf } from './logic';

/**
 * `commit(text, show)` is called on leaving when the text changed. It returns the save's promise, or
 * nothing to restore the stored value (refused input). `show` replaces the text while the save runs.
 */
type Commit = (text: string, show: (t: string) => void) => Promise<unknown> | void;

export function CommitInput({ display, commit, ...rest }:
  Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'onBlur'> & { display: string; commit: Commit }) {
  const [text, setText] = useState<string | null>(null);
  async function leave() {
    if (text === null || text === display) { setText(null); return; }
    const p = commit(text, setText);
    if (p) { try { await p; } catch { /* shown by the caller */ } }
    setText(null);
  }
  return (
    <input className="input" {...rest} value={text ?? display}
      onFocus={() => setText(display)}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => { if (e.key === 'Enter') (e.target as HTMLInputElement).blur(); }}
      onBlur={() => void leave()} />
  );
}

export function CommitArea({ display, commit, rows, ...rest }:
  Omit<TextareaHTMLAttributes<HTMLTextAreaElement>, 'value' | 'onChange' | 'onBlur' | 'rows'> & { display: string; commit: Commit; rows?: (t: string) => number }) {
  const [text, setText] = useState<string | null>(null);
  async function leave() {
    if (text === null || text === display) { setText(null); return; }
    const p = commit(text, setText);
    if (p) { try { await p; } catch { /* shown by the caller */ } }
    setText(null);
  }
  const v = text ?? display;
  return (
    <textarea className="input" {...rest} value={v} rows={rows ? rows(v) : undefined}
      onFocus={() => setText(display)}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => void leave()} />
  );
}

export function StatusChip({ status }: { status: string | null | undefined }) {
  const s = STATUS[statusOf(status)];
  return <span className={`chip chip-${s.tone}`} data-status={statusOf(status)}>{s.label}</span>;
}
