// A settings section: heading, scope badge and hint.
import type { ReactNode } from 'react';

export type Scope = 'bereich' | 'instanz' | 'global' | 'person';

export const SCOPES: Record<Scope, { label: string; text: string }> = {
  bereich: { label: 'Bereich', text: 'Gilt nur für diesen Bereich.' },
  instanz: { label: 'Instanz', text: 'Gilt für die ganze Datenbank hinter diesem Bereich — bei geteilten Bereichen also möglicherweise für mehrere.' },
  global: { label: 'Global', text: 'Gilt für jeden Bereich gleich — hier kann niemand pro Bereich etwas anderes einstellen.' },
  person: { label: 'Pro Person', text: 'Gilt für dich als angemeldete Person, nicht für den Bereich — andere Mitglieder haben ihre eigene Einstellung.' },
};

export function ScopeBadge({ scope = 'bereich' }: { scope?: Scope }) {
  const s = SCOPES[scope];
  return <span className={`chip scope scope-${scope}`} title={s.text} aria-label={`${s.label}: ${s.text}`}>{s.label}</span>;
}

export function Section({ title, hint, scope = 'bereich', children }: { title: string; hint?: ReactNode; scope?: Scope; children: ReactNode }) {
  return (
    <section className="card stack" aria-label={title}>
      <div>
        <div className="row"><h2 style={{ margin: 0 }}>{title}</h2><ScopeBadge scope={scope} /></div>
        {hint && <p className="muted" style={{ margin: '0.25rem 0 0' }}>{hint}</p>}
      </div>
      {children}
    </section>
  );
}
