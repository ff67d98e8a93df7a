import { useEffect, useRef, useState } from 'react';
import { Check, ChevronsUpDown, Plus } from 'lucide-react';
import { Chip } from '../../lib/ui/ui';
import { isHexColor } from '../../lib/color';
import { kindLabel, useMayCreateWorkspace, type Workspace } from './api';

export function WorkspaceAvatar({ ws, size = 28 }: { ws: Workspace; size?: number }) {
  const badge = ws.company?.badge;
  if (typeof badge === 'string' && badge.startsWith('data:image/png')) return <img className="avatar" src={badge} alt="" width={size} height={size} />;
  const bg = isHexColor(ws.accent_color) ? ws.accent_color : '#71717a';
  return <span className="avatar" style={{ background: bg, width: size, height: size }}>{ws.name.slice(0, 2).toUpperCase()}</span>;
}

export default function Switcher({ workspaces, active, onSwitch, onNew }:
  { workspaces: Workspace[]; active: Workspace; onSwitch: (id: string) => void; onNew: () => void }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const mayCreate = useMayCreateWorkspace();

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => { if (!ref.current?.contains(e.target as Node)) setOpen(false); };
    const onKey = (e: KeyboardEvent) => { if (e.key === 'Escape') setOpen(false); };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => { document.removeEventListener('mousedown', onDown); document.removeEventListener('keydown', onKey); };
  }, [open]);

  return (
    <div className="switcher" ref={ref}>
      <button type="button" className="switcher-btn" aria-haspopup="listbox" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <WorkspaceAvatar ws={active} />
        <span style={{ minWidth: 0, flex: 1 }}>
          <strong className="ellipsis" style={{ display: 'block' }}>{active.name}</strong>
          <small className="muted">{kindLabel(active.kind)}</small>
        </span>
        <ChevronsUpDown size={16} className="muted" />
      </button>
      {open && (
        <div className="switcher-list" role="listbox">
          {workspaces.map((w) => (
            <button key={w.id} type="button" role="option" aria-selected={w.id === active.id} className="switcher-item"
              onClick={() => { onSwitch(w.id); setOpen(false); }}>
              {w.company?.badge ? <WorkspaceAvatar ws={w} size={18} /> : <span className="dot" style={{ background: isHexColor(w.accent_color) ? w.accent_color : '#71717a' }} />}
              <span className="ellipsis" style={{ flex: 1 }}>{w.name}</span>
              {w.ist_gast && <Chip title={w.herkunft ? `Geteilt von ${w.herkunft}` : 'Liegt in einer fremden Datenbank'}>geteilt</Chip>}
              {w.id === active.id && <Check size={15} />}
            </button>
          ))}
          <div style={{ borderTop: '1px solid var(--border)', marginTop: 4, paddingTop: 4 }}>
            {mayCreate.data ? (
              <button type="button" className="switcher-item" onClick={() => { setOpen(false); onNew(); }}>
                <Plus size={16} /> Neuer Bereich
              </button>
            ) : (
              <p className="muted" style={{ fontSize: 12, margin: '0.3rem 0.4rem' }}>Neue Bereiche legt der Inhaber dieser Instanz an.</p>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
