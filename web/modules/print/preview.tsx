// The preview screen: the sheet on a dark overlay, "Als PDF drucken", and for drafts the design panel.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Palette, Printer, X } from 'lucide-react';
import { Button } from '../../lib/ui/ui';
import { toast } from '../../lib/ui/toast';
import { useFrame } from '../../core/frame/context';
import { clientFor } from '../../core/clients';
import { accentOf, defaultDesign, designFor, layerDiff, radiusOf, type Design } from './design';
import { sheetFromDocument, type DocLike, type ItemLike, type LiveContact } from './sheet-data';
import { saveDocumentDesign, saveWorkspaceDesign, useLayouts } from './api';
import Sheet from './sheet';
import DesignControls from './design-controls';
import { printSheet } from './print-frame';
import './print.css';

export interface PreviewDoc extends DocLike { id: string; contact_id: string | null; design?: unknown }

interface Props {
  ws: string;
  doc: PreviewDoc;
  items: ItemLike[];
  kindLabel: string;
  fields: { label: string; value: string }[];
  onClose: () => void;
}

export default function Preview({ ws, doc, items, kindLabel, fields, onClose }: Props) {
  const f = useFrame();
  const qc = useQueryClient();
  const layouts = useLayouts(ws);
  const draft = doc.status === 'draft';
  const [company, setCompany] = useState(f.workspace.company ?? {});
  useEffect(() => setCompany(f.workspace.company ?? {}), [f.workspace.company]);
  const live = useQuery({
    queryKey: ['print_contact', doc.contact_id],
    enabled: draft && !!doc.contact_id,
    queryFn: async (): Promise<LiveContact | null> => {
      const { data } = await clientFor(ws).from('contacts').select('first_name, last_name, address, companies(name, address)').eq('id', doc.contact_id!).maybeSingle();
      return (data as LiveContact | null) ?? null;
    },
  });
  const kindLayout = layouts.data?.[doc.doc_type];
  const resolved = useMemo(() => designFor({ company, kindLayout, docDesign: doc.design, finalized: !draft }), [company, kindLayout, doc.design, draft]);
  // The panel follows the resolved design (also later arrivals of the kind layout) until the user changes something.
  const [edited, setEdited] = useState<Design | null>(null);
  const design = edited ?? resolved;
  const [panel, setPanel] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [printing, setPrinting] = useState(false);
  const sheetRef = useRef<HTMLDivElement>(null);
  const accent = accentOf(design, company, f.workspace.accent_color);
  const data = sheetFromDocument(doc, items, { name: f.workspace.name, company }, kindLabel, fields, live.data);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => { if (e.key === 'Escape') onClose(); };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  async function save(what: 'doc' | 'ws') {
    setBusy(what);
    try {
      // Each layer stores only what differs from the layers below it, so later changes there still reach it.
      if (what === 'doc') {
        await saveDocumentDesign(qc, ws, doc.id, layerDiff(design, designFor({ company, kindLayout, docDesign: null, finalized: !draft })));
        toast('Design für diesen Beleg gespeichert.');
      } else {
        setCompany(await saveWorkspaceDesign(qc, ws, layerDiff(design, defaultDesign(company.doc_template))));
        toast('Als Standard-Design für diesen Bereich gespeichert.');
      }
    } catch (e) {
      toast((e as Error).message, { error: true });
    } finally {
      setBusy(null);
    }
  }

  async function print() {
    const el = sheetRef.current?.querySelector<HTMLElement>('.proposal');
    if (!el) return;
    setPrinting(true);
    setTimeout(() => setPrinting(false), 1200);
    try {
      await printSheet(el, design);
    } catch (e) {
      toast((e as Error).message, { error: true });
    }
  }

  return (
    <div className="pv-overlay" role="dialog" aria-modal="true" aria-label="Vorschau">
      <div className="pv-bar row">
        <strong className="spacer">Vorschau — {kindLabel} {doc.number ?? 'Entwurf'}</strong>
        <Button busy={printing} onClick={() => void print()}><Printer size={15} />Als PDF drucken</Button>
        {draft && (
          <Button aria-pressed={panel} onClick={() => setPanel(!panel)}><Palette size={15} />{panel ? 'Design schließen' : 'Design'}</Button>
        )}
        <Button variant="primary" onClick={onClose}><X size={15} />Schließen</Button>
      </div>
      <div className="pv-body">
        <div className="pv-sheet" ref={sheetRef}>
          <Sheet id="proposal-print" data={data} design={design} accent={accent} radius={radiusOf(company.doc_template)} />
        </div>
        {draft && panel && (
          <aside className="pv-panel card stack" aria-label="Design dieses Belegs">
            <div>
              <h3 style={{ margin: 0 }}>Design dieses Belegs</h3>
              <small className="muted">Wirkt sofort in der Vorschau — und im heruntergeladenen PDF.</small>
            </div>
            <DesignControls value={design} onChange={setEdited} accentFallback={accentOf({ ...design, accent: null }, company, f.workspace.accent_color)} />
            <div className="stack pv-actions">
              <Button variant="primary" busy={busy === 'doc'} disabled={!!busy} onClick={() => void save('doc')}>Für diesen Beleg speichern</Button>
              <Button busy={busy === 'ws'} disabled={!!busy} onClick={() => void save('ws')}>Als Standard für den Bereich</Button>
              <Button variant="link" onClick={() => setEdited(designFor({ company, kindLayout, docDesign: null, finalized: false }))}>Auf Bereichs-Standard zurücksetzen</Button>
            </div>
          </aside>
        )}
      </div>
    </div>
  );
}
