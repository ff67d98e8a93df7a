// The editor's print actions: "Vorschau" (overlay with the sheet) and, for finalised documents, the downloads.
import { useState } from 'react';
import { Eye } from 'lucide-react';
import { Button } from '../../lib/ui/ui';
import Preview, { type PreviewDoc } from './preview';
import DownloadButtons from './download-buttons';
import type { ItemLike } from './sheet-data';

interface Props {
  ws: string;
  doc: PreviewDoc;
  items: ItemLike[];
  kindLabel: string;
  fields: { label: string; value: string }[];
  onError: (msg: string | null) => void;
}

export default function DocumentActions({ ws, doc, items, kindLabel, fields, onError }: Props) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <Button onClick={() => setOpen(true)}><Eye size={15} />Vorschau</Button>
      {doc.status !== 'draft' && <DownloadButtons ws={ws} id={doc.id} number={doc.number} onError={onError} />}
      {open && <Preview ws={ws} doc={doc} items={items} kindLabel={kindLabel} fields={fields} onClose={() => setOpen(false)} />}
    </>
  );
}
