// Keyboard: G then 1–9 jumps to the n-th visible view; Ctrl/Cmd +/−/0 zoom; Ctrl/Cmd K palette; ? help.
import { useEffect, useRef } from 'react';
import { changeZoom } from '../appearance/appearance';

const G_WINDOW_MS = 1200;

function inEditable(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable;
}

export interface ShortcutHandlers {
  visibleViews: string[];
  onView: (view: string) => void;
  onPalette: () => void;
  onHelp: () => void;
  onEscape: () => void;
  enabled: boolean;
}

export function useShortcuts(h: ShortcutHandlers): void {
  const ref = useRef(h);
  ref.current = h;
  useEffect(() => {
    let gUntil = 0;
    const onKey = (e: KeyboardEvent) => {
      const cur = ref.current;
      if (!cur.enabled) return;
      const mod = e.ctrlKey || e.metaKey;
      if (mod && !e.altKey) {
        const k = e.key.toLowerCase();
        if (k === '+' || k === '=') { e.preventDefault(); changeZoom(0.1); return; }
        if (k === '-') { e.preventDefault(); changeZoom(-0.1); return; }
        if (k === '0') { e.preventDefault(); changeZoom('reset'); return; }
        if (k === 'k') { e.preventDefault(); cur.onPalette(); return; }
      }
      if (e.metaKey || e.ctrlKey || e.altKey || inEditable(e.target)) return;
      if (gUntil) {
        const inWindow = Date.now() <= gUntil;
        gUntil = 0;
        if (inWindow && /^[1-9]$/.test(e.key)) {
          const v = cur.visibleViews[Number(e.key) - 1];
          if (v) { e.preventDefault(); cur.onView(v); }
          return;
        }
      }
      if (e.key === 'g') { gUntil = Date.now() + G_WINDOW_MS; return; }
      if (e.key === '?') { e.preventDefault(); cur.onHelp(); return; }
      if (e.key === 'Escape') cur.onEscape();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
