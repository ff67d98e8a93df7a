// The term tooltip: a button with the term (dotted underline and an info mark) or only the mark,
// opening the glossary entry on hover, focus or click.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { Info } from 'lucide-react';
import { begriff, sieheNamen } from './kennzahlen';
import { panelWidth, placePanel } from './place';
import './glossary.css';

interface Props { term: string; text?: string; markOnly?: boolean }

export default function TermTip({ term, text, markOnly }: Props) {
  const b = begriff(term);
  const id = useId();
  const btn = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const close = useCallback(() => { setOpen(false); setPos(null); }, []);
  // A mouse click arrives right after the hover or focus that opened the panel; it must not close it again.
  const openedAt = useRef(0);
  const show = () => { if (!open) openedAt.current = Date.now(); setOpen(true); };

  useLayoutEffect(() => {
    if (!open || !btn.current || !panel.current) return;
    const r = btn.current.getBoundingClientRect();
    const p = panel.current.getBoundingClientRect();
    setPos(placePanel({ left: r.left, top: r.top, width: r.width, height: r.height }, { width: p.width, height: p.height }, window.innerWidth, window.innerHeight));
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => { if (e.key === 'Escape') close(); };
    const onDown = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!btn.current?.contains(t) && !panel.current?.contains(t)) close();
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('scroll', close, true);
    window.addEventListener('resize', close);
    window.addEventListener('pointerdown', onDown, true);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('scroll', close, true);
      window.removeEventListener('resize', close);
      window.removeEventListener('pointerdown', onDown, true);
    };
  }, [open, close]);

  // Unknown key: the text alone, no tooltip.
  if (!b) return text ? <span>{text}</span> : null;

  const leave = (e: React.PointerEvent | React.FocusEvent) => {
    const next = (e as React.FocusEvent).relatedTarget ?? null;
    if (next instanceof Node && (btn.current?.contains(next) || panel.current?.contains(next))) return;
    if ('clientX' in e) {
      // Pointer leaving towards the panel keeps it open.
      const to = (e as React.PointerEvent).relatedTarget;
      if (to instanceof Node && (btn.current?.contains(to) || panel.current?.contains(to))) return;
    }
    close();
  };
  const label = text ?? b.name;
  return (
    <>
      <button ref={btn} type="button" className={markOnly ? 'tt-btn tt-mark-only' : 'tt-btn'} aria-expanded={open} aria-describedby={open ? id : undefined}
        aria-label={markOnly ? `${b.name} erklären` : undefined}
        onPointerEnter={show} onPointerLeave={leave} onFocus={show} onBlur={leave}
        onClick={() => (open && Date.now() - openedAt.current > 400 ? close() : show())}>
        {!markOnly && <span className="tt-text">{label}</span>}
        <Info size={12} className="tt-mark" aria-hidden />
      </button>
      {open && createPortal(
        <div ref={panel} id={id} role="tooltip" className="tt-panel" onPointerLeave={leave} onBlur={leave}
          style={{ width: panelWidth(window.innerWidth), left: pos?.left ?? -9999, top: pos?.top ?? 0 }}>
          <strong>{b.name}</strong>
          {b.formel && <div className="tt-formel">{b.formel}</div>}
          <p>{b.erklaerung}</p>
          {b.falle && <p className="tt-falle"><strong>Achtung:</strong> {b.falle}</p>}
          {b.siehe.length > 0 && <small className="muted">Siehe auch: {sieheNamen(b).join(', ')}</small>}
        </div>,
        document.body,
      )}
    </>
  );
}
