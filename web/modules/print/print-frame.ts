// "Als PDF drucken": the sheet is copied into an invisible frame whose table head and foot groups
// repeat on every printed page, so each page gets the header and the footer.
import type { Design } from './design';

/** The frame document's extra rules. */
export function frameCss(d: Design): string {
  return `@page { size: A4; margin: 0; }
html, body { margin: 0; padding: 0; background: #fff; }
.proposal { padding: 0 !important; width: auto !important; min-height: 0 !important; box-shadow: none !important; }
table.p--sheet { width: 100%; table-layout: fixed; border-collapse: collapse; }
table.p--sheet > thead { display: table-header-group; }
table.p--sheet > tfoot { display: table-footer-group; }
td.p--rh { padding: ${d.marginY}mm ${d.marginX}mm 5mm; vertical-align: top; }
td.p--rf { padding: 5mm ${d.marginX}mm ${d.marginY}mm; vertical-align: bottom; }
td.p--rf .p--foot { margin: 0; border-top: 1px solid #eee; padding-top: 8px; }
td.p--rb { padding: 0 ${d.marginX}mm; }`;
}

/** The frame's document built from the sheet element (pure DOM work, no printing). */
export function buildPrintDocument(doc: Document, sheet: HTMLElement, d: Design): HTMLElement {
  const clone = sheet.cloneNode(true) as HTMLElement;
  const styles = Array.from(clone.querySelectorAll('style')).map((s) => s.textContent ?? '').join('\n');
  clone.querySelectorAll('style, .p--draftflag').forEach((e) => e.remove());
  const head = clone.querySelector('.p--head');
  const foot = clone.querySelector('.p--foot');
  head?.remove();
  foot?.remove();

  const style = doc.createElement('style');
  style.textContent = `${styles}\n${frameCss(d)}`;
  doc.head.appendChild(style);

  const box = doc.createElement('div');
  box.className = sheet.className;
  box.setAttribute('style', sheet.getAttribute('style') ?? '');
  const table = doc.createElement('table');
  table.className = 'p--sheet';
  const cell = (group: string, cls: string, content: Node[]) => {
    const g = doc.createElement(group);
    const tr = doc.createElement('tr');
    const td = doc.createElement('td');
    td.className = cls;
    content.forEach((n) => td.appendChild(doc.importNode(n, true)));
    tr.appendChild(td);
    g.appendChild(tr);
    table.appendChild(g);
  };
  cell('thead', 'p--rh', head ? [head] : []);
  cell('tfoot', 'p--rf', foot ? [foot] : []);
  cell('tbody', 'p--rb', Array.from(clone.childNodes));
  box.appendChild(table);
  doc.body.appendChild(box);
  return box;
}

async function settle(doc: Document): Promise<void> {
  const imgs = Array.from(doc.images).filter((i) => !i.complete);
  await Promise.all(imgs.map((i) => new Promise<void>((r) => { i.onload = () => r(); i.onerror = () => r(); })));
  try {
    await doc.fonts?.ready;
  } catch {
    /* fonts are optional */
  }
}

/** Prints the sheet; resolves once the frame is set up and the dialog was asked for. */
export async function printSheet(sheet: HTMLElement, d: Design): Promise<void> {
  const frame = document.createElement('iframe');
  frame.setAttribute('aria-hidden', 'true');
  frame.title = 'Druck';
  Object.assign(frame.style, { position: 'fixed', left: '-10000px', top: '0', width: '210mm', height: '297mm', border: '0' });
  document.body.appendChild(frame);
  const w = frame.contentWindow;
  const doc = frame.contentDocument;
  if (!w || !doc) { frame.remove(); throw new Error('Der Druck konnte nicht vorbereitet werden.'); }
  doc.open();
  doc.write('<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Druck</title></head><body></body></html>');
  doc.close();
  buildPrintDocument(doc, sheet, d);
  await settle(doc);
  let gone = false;
  const remove = () => { if (!gone) { gone = true; frame.remove(); } };
  w.addEventListener('afterprint', () => setTimeout(remove, 200));
  setTimeout(remove, 60_000);
  w.focus();
  w.print();
  // The dialog is closed again: the keyboard goes back to the page.
  if (document.activeElement === frame) frame.blur();
  window.focus();
}
