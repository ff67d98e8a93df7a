// Geometry of the round image cropper: the image covers a square viewport, zoom 1–4, panning
// clamped so that no gap ever shows, and the mapping into the output canvas.

export const VIEWPORT = 288;
export const OUTPUT = 512;
export const ZOOM_MIN = 1;
export const ZOOM_MAX = 4;

export const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Number.isFinite(z) ? z : ZOOM_MIN));

/** One wheel unit changes the zoom by −0.0015 (wheel down zooms out). */
export const wheelZoom = (zoom: number, deltaY: number) => clampZoom(zoom - 0.0015 * deltaY);

/** Displayed image size at a zoom: scaled to cover the viewport, then zoomed. */
export function displaySize(w: number, h: number, zoom: number, view = VIEWPORT): { w: number; h: number } {
  const s = Math.max(view / w, view / h) * zoom;
  return { w: w * s, h: h * s };
}

/** Offset of the image centre from the viewport centre, limited so the image still covers the viewport. */
export function clampOffset(off: { x: number; y: number }, w: number, h: number, zoom: number, view = VIEWPORT): { x: number; y: number } {
  const d = displaySize(w, h, zoom, view);
  const mx = Math.max(0, (d.w - view) / 2);
  const my = Math.max(0, (d.h - view) / 2);
  const clamp = (v: number, m: number) => Math.min(m, Math.max(-m, v)) || 0; // no -0
  return { x: clamp(off.x, mx), y: clamp(off.y, my) };
}

/** Where to draw the whole image in the output canvas so that it shows what the viewport shows. */
export function outputRect(w: number, h: number, zoom: number, off: { x: number; y: number }, view = VIEWPORT, out = OUTPUT) {
  const d = displaySize(w, h, zoom, view);
  const k = out / view;
  return { x: (view / 2 + off.x - d.w / 2) * k, y: (view / 2 + off.y - d.h / 2) * k, w: d.w * k, h: d.h * k };
}
