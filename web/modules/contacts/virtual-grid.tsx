// A card grid that renders only the rows near the visible part of the scrolling main area, so
// that ten thousand contacts cost what a screenful costs. Rows have one fixed height.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';

const GAP = 12;

export default function VirtualGrid<T>({ items, minWidth, rowHeight, render, itemKey }:
  { items: T[]; minWidth: number; rowHeight: number; render: (item: T) => ReactNode; itemKey: (item: T) => string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [view, setView] = useState({ top: 0, height: 800 });

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const scroller = (el.closest('.main') as HTMLElement | null) ?? document.documentElement;
    const measure = () => {
      setWidth(el.clientWidth);
      const top = el.getBoundingClientRect().top - (scroller === document.documentElement ? 0 : scroller.getBoundingClientRect().top);
      setView((v) => (v.top === -top && v.height === scroller.clientHeight ? v : { top: -top, height: scroller.clientHeight }));
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    ro.observe(scroller);
    const target: HTMLElement | Window = scroller === document.documentElement ? window : scroller;
    target.addEventListener('scroll', measure, { passive: true });
    return () => {
      ro.disconnect();
      target.removeEventListener('scroll', measure);
    };
  }, []);

  const cols = Math.max(1, Math.floor((width + GAP) / (minWidth + GAP)));
  const rows = Math.ceil(items.length / cols);
  const stride = rowHeight + GAP;
  const overscan = 3;
  const first = Math.max(0, Math.floor(view.top / stride) - overscan);
  const last = Math.min(rows, Math.ceil((view.top + view.height) / stride) + overscan);

  // Keep the scroll position sensible when the list shrinks under a filter.
  useEffect(() => {
    if (first > rows) ref.current?.closest('.main')?.scrollTo({ top: 0 });
  }, [first, rows]);

  const cells: ReactNode[] = [];
  for (let r = first; r < last; r++) {
    for (let c = 0; c < cols; c++) {
      const i = r * cols + c;
      if (i >= items.length) break;
      cells.push(
        <div key={itemKey(items[i])} className="vgrid-cell" role="listitem"
          style={{ top: r * stride, left: `calc(${c} * (100% + ${GAP}px) / ${cols})`, width: `calc((100% - ${(cols - 1) * GAP}px) / ${cols})`, height: rowHeight }}>
          {render(items[i])}
        </div>,
      );
    }
  }
  return (
    <div ref={ref} className="vgrid" role="list" style={{ height: rows > 0 ? rows * stride - GAP : 0 }}>
      {cells}
    </div>
  );
}
