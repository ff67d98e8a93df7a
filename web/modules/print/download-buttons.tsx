// "PDF (ZUGFeRD)" and "XML" of a finalised document. While one runs both are disabled.
import { useState } from 'react';
import { FileCode, FileDown } from 'lucide-react';
import { Button } from '../../lib/ui/ui';
import { fetchDocumentFile, saveFile } from './download';

interface Props { ws: string; id: string; number: string | null; onError: (msg: string | null) => void }

export default function DownloadButtons({ ws, id, number, onError }: Props) {
  const [busy, setBusy] = useState<'pdf' | 'xml' | null>(null);
  async function run(kind: 'pdf' | 'xml') {
    if (busy) return;
    setBusy(kind);
    onError(null);
    try {
      const base = number ?? 'Beleg';
      const f = await fetchDocumentFile(ws, kind === 'pdf' ? 'render-invoice-pdf' : 'invoice-xml', id, `${base}.${kind}`);
      saveFile(f);
    } catch (e) {
      onError((e as Error).message);
    } finally {
      setBusy(null);
    }
  }
  return (
    <>
      <Button busy={busy === 'pdf'} disabled={!!busy} onClick={() => void run('pdf')}><FileDown size={15} />PDF (ZUGFeRD)</Button>
      <Button busy={busy === 'xml'} disabled={!!busy} title="Reines XML nach EN 16931 — für Behörden (XRechnung) und Buchhaltungssoftware"
        onClick={() => void run('xml')}><FileCode size={15} />XML</Button>
    </>
  );
}
