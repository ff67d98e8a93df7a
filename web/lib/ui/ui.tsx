// Shared UI pieces. They carry no texts of their own except where a caller passes none.
import { useEffect, useId, useRef, type ButtonHTMLAttributes, type InputHTMLAttributes, type ReactNode, type SelectHTMLAttributes } from 'react';

type Variant = 'default' | 'primary' | 'danger' | 'ghost' | 'link';

export function Button({ variant = 'default', small, busy, className, children, ...rest }:
  ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant; small?: boolean; busy?: boolean }) {
  const cls = ['btn', variant !== 'default' && `btn-${variant}`, small && 'btn-sm', className].filter(Boolean).join(' ');
  return (
    <button type="button" className={cls} disabled={rest.disabled || busy} {...rest}>
      {busy && <span className="spinner" style={{ width: 14, height: 14, borderWidth: 2 }} />}
      {children}
    </button>
  );
}

export function Field({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <label className="field">
      <span>{label}</span>
      {children}
      {hint && <small className="hint">{hint}</small>}
    </label>
  );
}

export function Input(props: InputHTMLAttributes<HTMLInputElement>) {
  return <input className="input" {...props} />;
}

export function Select({ options, ...rest }: SelectHTMLAttributes<HTMLSelectElement> & { options: { value: string; label: string }[] }) {
  return (
    <select className="select" {...rest}>
      {options.map((o) => (
        <option key={o.value} value={o.value}>{o.label}</option>
      ))}
    </select>
  );
}

export function Spinner({ page }: { page?: boolean }) {
  const s = <div className="spinner" role="progressbar" aria-busy="true" />;
  return page ? <div className="spinner-page">{s}</div> : s;
}

export function Chip({ children, accent, title }: { children: ReactNode; accent?: boolean; title?: string }) {
  return <span className={accent ? 'chip chip-accent' : 'chip'} title={title}>{children}</span>;
}

export function EmptyState({ icon, title, children }: { icon?: ReactNode; title: string; children?: ReactNode }) {
  return (
    <div className="empty">
      {icon}
      <strong>{title}</strong>
      {children}
    </div>
  );
}

export interface TabDef { key: string; label: string; icon?: ReactNode }

export function Tabs({ tabs, active, onChange }: { tabs: TabDef[]; active: string; onChange: (k: string) => void }) {
  return (
    <div className="tabs" role="tablist">
      {tabs.map((t) => (
        <button key={t.key} type="button" role="tab" className="tab" aria-selected={t.key === active} onClick={() => onChange(t.key)}>
          {t.icon}{t.label}
        </button>
      ))}
    </div>
  );
}

export function Dialog({ title, onClose, children, danger, labelledBy }:
  { title: string; onClose: () => void; children: ReactNode; danger?: boolean; labelledBy?: string }) {
  const id = useId();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => { if (e.key === 'Escape') onClose(); };
    window.addEventListener('keydown', onKey);
    ref.current?.querySelector<HTMLElement>('input, button.btn-primary, button.btn-danger')?.focus();
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div className="backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={ref} className={`card dialog stack${danger ? ' dialog-danger' : ''}`} role="dialog" aria-modal="true" aria-labelledby={labelledBy ?? id}>
        <h2 id={id}>{title}</h2>
        {children}
      </div>
    </div>
  );
}

/** Confirmation for destructive actions: the confirming button is danger-styled. */
export function ConfirmDialog({ title, text, confirmLabel, cancelLabel, onConfirm, onCancel, busy }:
  { title: string; text: ReactNode; confirmLabel: string; cancelLabel: string; onConfirm: () => void; onCancel: () => void; busy?: boolean }) {
  return (
    <Dialog title={title} onClose={onCancel} danger>
      <div>{text}</div>
      <div className="row" style={{ justifyContent: 'flex-end' }}>
        <Button onClick={onCancel}>{cancelLabel}</Button>
        <Button variant="danger" busy={busy} onClick={onConfirm}>{confirmLabel}</Button>
      </div>
    </Dialog>
  );
}

/** Floating bar at the bottom of a form with unsaved changes. */
export function SaveBar({ visible, text, saveLabel, discardLabel, onSave, onDiscard, busy }:
  { visible: boolean; text: string; saveLabel: string; discardLabel?: string; onSave: () => void; onDiscard?: () => void; busy?: boolean }) {
  if (!visible) return null;
  return (
    <div className="savebar" role="region" aria-live="polite">
      <span className="spacer">{text}</span>
      {onDiscard && discardLabel && <Button onClick={onDiscard}>{discardLabel}</Button>}
      <Button variant="primary" busy={busy} onClick={onSave}>{saveLabel}</Button>
    </div>
  );
}
