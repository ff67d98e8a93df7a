// Where the term tooltip's panel goes: centred under the button, kept 8 px inside the viewport,
// above the button when there is no room below.
export interface Rect { left: number; top: number; width: number; height: number }

export const panelWidth = (viewportWidth: number, rem = 16): number => Math.min(22 * rem, viewportWidth - rem);

export function placePanel(btn: Rect, panel: { width: number; height: number }, vw: number, vh: number, gap = 6): { left: number; top: number; above: boolean } {
  const pad = 8;
  let left = btn.left + btn.width / 2 - panel.width / 2;
  left = Math.max(pad, Math.min(left, vw - pad - panel.width));
  const below = btn.top + btn.height + gap;
  const above = below + panel.height > vh - pad && btn.top - gap - panel.height >= pad;
  const top = above ? btn.top - gap - panel.height : below;
  return { left, top, above };
}
