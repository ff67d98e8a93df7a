import { useSyncExternalStore } from 'react';

interface Toast { id: number; text: string; error?: boolean }

let toasts: Toast[] = [];
let nextId = 1;
const listeners = new Set<() => void>();
const emit = () => listeners.forEach((l) => l());

export function toast(text: string, opts: { error?: boolean; ms?: number } = {}): void {
  const t = { id: nextId++, text, error: opts.error };
  toasts = [...toasts, t];
  emit();
  setTimeout(() => {
    toasts = toasts.filter((x) => x.id !== t.id);
    emit();
  }, opts.ms ?? 4000);
}

export function Toasts() {
  const list = useSyncExternalStore((l) => { listeners.add(l); return () => listeners.delete(l); }, () => toasts);
  return (
    <div className="toasts" role="status" aria-live="polite">
      {list.map((t) => <div key={t.id} className={t.error ? 'toast toast-error' : 'toast'}>{t.text}</div>)}
    </div>
  );
}
