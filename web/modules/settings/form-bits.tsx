// Small form pieces of the settings tabs: labelled field with a required mark, switch.
import type { ReactNode } from 'react';

export function LField({ label, required, hint, children }: { label: string; required?: boolean; hint?: ReactNode; children: ReactNode }) {
  return (
    <label className="field">
      <span>{label}{required && <span className="req" aria-hidden="true" title="Pflichtfeld"> *</span>}</span>
      {children}
      {hint && <small className="hint">{hint}</small>}
    </label>
  );
}

export function Switch({ on, label, onChange, disabled }: { on: boolean; label: ReactNode; onChange: (on: boolean) => void; disabled?: boolean }) {
  return (
    <button type="button" role="switch" aria-checked={on} className="switch-row" disabled={disabled} onClick={() => onChange(!on)}>
      <span className="switch-label">{label}</span>
      <span className={on ? 'switch on' : 'switch'} aria-hidden="true"><span /></span>
    </button>
  );
}
