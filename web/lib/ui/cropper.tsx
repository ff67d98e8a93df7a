// Round image cropper for logos and workspace images: drag to pan, slider or wheel to zoom,
// saves a 512 × 512 PNG cut to a circle as a data URL.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { Button, Dialog } from './ui';
import { OUTPUT, VIEWPORT, ZOOM_MAX, ZOOM_MIN, clampOffset, clampZoom, displaySize, outputRect, wheelZoom } from './cropper-math';

export const UNREADABLE = 'Dieses Bild lässt sich nicht lesen. Bitte ein anderes wählen.';
const CROP_FAILED = 'Das Bild konnte nicht zugeschnitten werden.';

/** Loads an image URL; rejects when it cannot be decoded or has no size. */
export function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => (img.naturalWidth > 0 && img.naturalHeight > 0 ? resolve(img) : reject(new Error(UNREADABLE)));
    img.onerror = () => reject(new Error(UNREADABLE));
    img.src = src;
  });
}

export function cropToCircle(img: HTMLImageElement, zoom: number, off: { x: number; y: number }): string {
  const canvas = document.createElement('canvas');
  canvas.width = OUTPUT;
  canvas.height = OUTPUT;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error(CROP_FAILED);
  ctx.beginPath();
  ctx.arc(OUTPUT / 2, OUTPUT / 2, OUTPUT / 2, 0, Math.PI * 2);
  ctx.closePath();
  ctx.clip();
  const r = outputRect(img.naturalWidth, img.naturalHeight, zoom, off);
  ctx.drawImage(img, r.x, r.y, r.w, r.h);
  return canvas.toDataURL('image/png');
}

export function Cropper({ src, title, onSave, onCancel }: { src: string; title: string; onSave: (dataUrl: string) => void; onCancel: () => void }) {
  const [img, setImg] = useState<HTMLImageElement | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [zoom, setZoom] = useState(1);
  const [off, setOff] = useState({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number; ox: number; oy: number } | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    loadImage(src).then((i) => live && setImg(i), (e: Error) => live && setError(e.message));
    return () => { live = false; };
  }, [src]);

  // React's wheel listener is passive; zooming must stop the page from scrolling.
  useEffect(() => {
    const el = box.current;
    if (!el || !img) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      setZoom((z) => {
        const nz = wheelZoom(z, e.deltaY);
        setOff((o) => clampOffset(o, img.naturalWidth, img.naturalHeight, nz));
        return nz;
      });
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [img]);

  function setZoomTo(z: number) {
    if (!img) return;
    const nz = clampZoom(z);
    setZoom(nz);
    setOff((o) => clampOffset(o, img.naturalWidth, img.naturalHeight, nz));
  }

  function onDown(e: ReactPointerEvent) {
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { x: e.clientX, y: e.clientY, ox: off.x, oy: off.y };
  }
  function onMove(e: ReactPointerEvent) {
    const d = drag.current;
    if (!d || !img) return;
    setOff(clampOffset({ x: d.ox + e.clientX - d.x, y: d.oy + e.clientY - d.y }, img.naturalWidth, img.naturalHeight, zoom));
  }

  function save() {
    if (!img) return;
    try {
      onSave(cropToCircle(img, zoom, off));
    } catch {
      setError(CROP_FAILED);
    }
  }

  const d = img ? displaySize(img.naturalWidth, img.naturalHeight, zoom) : null;
  return (
    <Dialog title={title} onClose={onCancel}>
      {error ? <p className="err" role="alert">{error}</p> : (
        <div className="stack" style={{ alignItems: 'center' }}>
          <div ref={box} className="cropper" style={{ width: VIEWPORT, height: VIEWPORT }} data-testid="cropper"
            onPointerDown={onDown} onPointerMove={onMove} onPointerUp={() => { drag.current = null; }}>
            {img && d && (
              <img src={src} alt="" draggable={false} style={{
                width: d.w, height: d.h, left: VIEWPORT / 2 + off.x - d.w / 2, top: VIEWPORT / 2 + off.y - d.h / 2,
              }} />
            )}
            <div className="cropper-mask" />
          </div>
          <input type="range" className="cropper-zoom" min={ZOOM_MIN} max={ZOOM_MAX} step={0.01} value={zoom} aria-label="Zoom"
            disabled={!img} onChange={(e) => setZoomTo(Number(e.target.value))} />
          <small className="muted" style={{ textAlign: 'center' }}>Zum Verschieben ziehen, mit dem Regler zoomen. Was im Kreis liegt, wird gespeichert.</small>
        </div>
      )}
      <div className="row" style={{ justifyContent: 'flex-end' }}>
        <Button onClick={onCancel}>Abbrechen</Button>
        {!error && <Button variant="primary" disabled={!img} onClick={save}>Übernehmen</Button>}
      </div>
    </Dialog>
  );
}
