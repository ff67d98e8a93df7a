// Logo and workspace image: choose a file, crop it round, remove it. The value is a PNG data URL.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Button } from '../../lib/ui/ui';
import { Cropper } from '../../lib/ui/cropper';

export function ImageField({ label, value, onChange, uploadLabel, replaceLabel, accept, preview }:
  { label: string; value: string | undefined; onChange: (v: string | undefined) => void; uploadLabel: string; replaceLabel: string;
    accept: string; preview?: ReactNode }) {
  const input = useRef<HTMLInputElement>(null);
  const [src, setSrc] = useState<string | null>(null);
  const objectUrl = useRef<string | null>(null);

  const release = () => {
    if (objectUrl.current) URL.revokeObjectURL(objectUrl.current);
    objectUrl.current = null;
  };
  useEffect(() => release, []);

  function choose(file: File | undefined) {
    if (!file) return;
    release();
    objectUrl.current = URL.createObjectURL(file);
    setSrc(objectUrl.current);
  }

  const close = () => { setSrc(null); release(); };

  return (
    <div className="field">
      <span>{label}</span>
      <div className="row">
        {preview ?? (value ? <img src={value} alt={label} className="image-preview" /> : <div className="image-preview image-empty" />)}
        <Button small onClick={() => input.current?.click()}>{value ? replaceLabel : uploadLabel}</Button>
        {value && <Button small onClick={() => setSrc(value)}>Zuschneiden</Button>}
        {value && <Button small variant="ghost" onClick={() => onChange(undefined)}>Entfernen</Button>}
        <input ref={input} type="file" accept={accept} hidden aria-label={uploadLabel}
          onChange={(e) => { choose(e.target.files?.[0]); e.target.value = ''; }} />
      </div>
      {src && <Cropper src={src} title={label} onCancel={close} onSave={(url) => { onChange(url); close(); }} />}
    </div>
  );
}
