// "Dokument-Layouts" in the settings tab "Dokumente": one layout per kind, beside a sample sheet.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { Button, ConfirmDialog, Spinner } from '../../lib/ui/ui';
import { toast } from '../../lib/ui/toast';
import { useFrame } from '../../core/frame/context';
import { useDocTypes } from '../invoices/api';
import { kindList } from '../invoices/logic';
import { accentOf, designFor, hasLayout, layerDiff, radiusOf, type Design } from './design';
import { sampleSheet } from './sheet-data';
import { saveKindLayout, useLayouts } from './api';
import Sheet from './sheet';
import DesignControls from './design-controls';
import './print.css';

/** 210 mm in CSS pixels. */
const A4_PX = 793.7;

export default function LayoutsSection() {
  const f = useFrame();
  const ws = f.workspace.id;
  const qc = useQueryClient();
  const types = useDocTypes(ws);
  const layouts = useLayouts(ws);
  const kinds = kindList(types.data ?? []);
  const [kind, setKind] = useState('invoice');
  const [edited, setEdited] = useState<Design | null>(null);
  const [busy, setBusy] = useState(false);
  const [ask, setAsk] = useState(false);
  const company = f.workspace.company ?? {};
  const stored = layouts.data?.[kind];
  const design = edited ?? designFor({ company, kindLayout: stored });
  const label = kinds.find((k) => k.key === kind)?.label ?? kind;

  useEffect(() => setEdited(null), [kind]);

  async function store(d: object, done: string) {
    setBusy(true);
    try {
      await saveKindLayout(qc, ws, kind, d);
      setEdited(null);
      toast(done);
    } catch (e) {
      toast((e as Error).message, { error: true });
    } finally {
      setBusy(false);
    }
  }

  if (layouts.isPending) return <Spinner />;
  return (
    <section className="card stack" aria-label="Dokument-Layouts">
      <div>
        <h2 style={{ margin: 0 }}>Dokument-Layouts</h2>
        <p className="muted" style={{ margin: '0.25rem 0 0' }}>Gib jedem Dokumenttyp sein eigenes Layout — Schrift, Ränder, Farbe, Logo und die Reihenfolge der Blöcke. Die Vorschau rechts zeigt Musterdaten. Ein einzelner Beleg kann später noch abweichen.</p>
      </div>
      {layouts.isError && <p className="err" role="alert">{(layouts.error as Error).message}</p>}
      <div className="dl-kinds" role="tablist" aria-label="Dokumenttyp">
        {kinds.map((k) => (
          <button key={k.key} type="button" role="tab" className="tab" aria-selected={k.key === kind} onClick={() => setKind(k.key)}>
            {k.label}{hasLayout(layouts.data?.[k.key]) && <span className="dl-dot" title="eigenes Layout" />}
          </button>
        ))}
      </div>
      <div className="dl-wrap">
        <div className="stack">
          <DesignControls value={design} onChange={setEdited} accentFallback={accentOf({ ...design, accent: null }, company, f.workspace.accent_color)} />
          <div className="row">
            <Button variant="primary" busy={busy} disabled={busy} onClick={() => void store(layerDiff(design, designFor({ company })), `Layout für ${label} gespeichert.`)}>Layout für {label} speichern</Button>
            {hasLayout(stored) && <Button variant="link" disabled={busy} onClick={() => setAsk(true)}>Auf Bereichs-Standard zurücksetzen</Button>}
          </div>
        </div>
        <Sample design={design} accent={accentOf(design, company, f.workspace.accent_color)} radius={radiusOf(company.doc_template)}
          data={sampleSheet(kind, { name: f.workspace.name, company })} />
      </div>
      {ask && (
        <ConfirmDialog title={`Layout für ${label} zurücksetzen?`} confirmLabel="Zurücksetzen" cancelLabel="Abbrechen" busy={busy}
          text="Dieser Dokumenttyp nutzt danach wieder das Standard-Design des Bereichs. Bereits ausgestellte Belege bleiben unverändert."
          onConfirm={() => { setAsk(false); void store({}, 'Auf Bereichs-Standard zurückgesetzt.'); }} onCancel={() => setAsk(false)} />
      )}
    </section>
  );
}

function Sample(props: { design: Design; accent: string; radius: number; data: ReturnType<typeof sampleSheet> }) {
  const box = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  const [zoom, setZoom] = useState(0.5);
  const [height, setHeight] = useState(0);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      const w = el.clientWidth - 24;
      setZoom(Math.min(1, Math.max(0.1, w / A4_PX)));
      setHeight(inner.current?.offsetHeight ?? 0);
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    if (inner.current) ro.observe(inner.current);
    return () => ro.disconnect();
  }, []);
  return (
    <div className="dl-sample" ref={box} aria-label="Musterbeleg">
      <div style={{ height: height * zoom }}>
        <div className="dl-zoom" ref={inner} style={{ transform: `scale(${zoom})`, width: A4_PX }}>
          <Sheet data={props.data} design={props.design} accent={props.accent} radius={props.radius} />
        </div>
      </div>
    </div>
  );
}
