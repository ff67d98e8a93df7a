// Reference: the same one-page invoice (texts, rules, logo, attached XML) drawn with pdf-lib,
// using its built-in standard fonts (no font embedding, so it does less work than our writer).
// Prints the median wall and CPU milliseconds per document (CPU time is what stays comparable
// on a machine shared with other work).
import { PDFDocument, StandardFonts, rgb, AFRelationship } from 'pdf-lib';
import zlib from 'node:zlib';

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (const b of buf) {
    c = (crc ^ b) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
// The 96 × 64 RGBA logo of the C++ samples.
function logoPng() {
  const w = 96, h = 64, raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 4 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const p = y * (w * 4 + 1) + 1 + x * 4, dx = x - w / 2, dy = y - h / 2;
      raw[p] = 80 + x; raw[p + 1] = 40; raw[p + 2] = 200 - y;
      raw[p + 3] = (dx * dx) / (w * w / 4) + (dy * dy) / (h * h / 4) < 1 ? 255 : 0;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 6;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const png = logoPng();
const xml = '<?xml version="1.0" encoding="UTF-8"?>\n' + '<x>'.padEnd(8500, 'x') + '</x>';
const text = rgb(0.09, 0.09, 0.11), muted = rgb(0.45, 0.45, 0.5), accent = rgb(0.43, 0.16, 0.85), rule = rgb(0.85, 0.85, 0.87);
const rows = [
  ['1', 'Beratung & Konzept', '3 Std', '90,00 €', '19 %', '270,00 €'],
  ['2', 'Fachbuch Buchhaltung', '2 Stück', '39,95 €', '7 %', '79,90 €'],
  ['3', 'Umsetzung', '1 Pauschal', '730,00 €', '19 %', '657,00 €'],
  ['4', 'Wartung', '2,50 Monat', '129,99 €', '19 %', '284,35 €'],
];

async function draw() {
  const doc = await PDFDocument.create();
  const page = doc.addPage([595.28, 841.89]);
  const reg = await doc.embedFont(StandardFonts.Helvetica);
  const bold = await doc.embedFont(StandardFonts.HelveticaBold);
  const img = await doc.embedPng(png);
  const L = 51, R = 544.28;
  const right = (s, x, y, f, size, color) => page.drawText(s, { x: x - f.widthOfTextAtSize(s, size), y, size, font: f, color });
  page.drawImage(img, { x: L, y: 728, width: 84, height: 56 });
  page.drawText('Muster Software GmbH', { x: L, y: 704, size: 14, font: bold, color: text });
  page.drawText('Hauptstraße 5', { x: L, y: 689, size: 8.5, font: reg, color: muted });
  page.drawText('10115 Berlin', { x: L, y: 678, size: 8.5, font: reg, color: muted });
  right('RECHNUNG', R, 774, bold, 10, accent);
  right('RE-2026-0001', R, 756, bold, 14, text);
  page.drawRectangle({ x: L, y: 660, width: R - L, height: 2, color: accent });
  page.drawText('EMPFÄNGER', { x: L, y: 640, size: 8, font: bold, color: accent });
  ['Beispiel AG', 'Max Mustermann', 'Industrieweg 12', '80331 München'].forEach((s, i) =>
    page.drawText(s, { x: L, y: 627 - 13 * i, size: 10, font: i ? reg : bold, color: text }));
  [['Rechnung-Nr.', 'RE-2026-0001'], ['Datum', '15.01.2026'], ['Leistungsdatum', '10.01.2026'], ['Fällig', '29.01.2026']]
    .forEach(([l, v], i) => { right(l, R - 92, 640 - 13 * i, reg, 9, muted); right(v, R, 640 - 13 * i, bold, 9, text); });
  page.drawText('vielen Dank für Ihren Auftrag. Wir berechnen Ihnen die folgenden Leistungen:', { x: L, y: 560, size: 9, font: reg, color: text });
  let y = 540;
  page.drawLine({ start: { x: L, y }, end: { x: R, y }, thickness: 0.7, color: rule });
  ['Pos', 'Beschreibung'].forEach((s, i) => page.drawText(s, { x: L + 24 * i, y: y - 11, size: 8, font: bold, color: muted }));
  [['Menge', 185], ['Einzelpreis', 115], ['USt', 58], ['Betrag', 0]].forEach(([s, o]) => right(s, R - o, y - 11, bold, 8, muted));
  y -= 16;
  page.drawLine({ start: { x: L, y }, end: { x: R, y }, thickness: 0.7, color: rule });
  for (const r of rows) {
    y -= 15;
    page.drawText(r[0], { x: L, y, size: 9, font: reg, color: muted });
    page.drawText(r[1], { x: L + 24, y, size: 9, font: reg, color: text });
    right(r[2], R - 185, y, reg, 9, text); right(r[3], R - 115, y, reg, 9, text);
    right(r[4], R - 58, y, reg, 9, muted); right(r[5], R, y, bold, 9, text);
  }
  y -= 20;
  [['Nettobetrag', '1.291,25 €'], ['zzgl. 19 % USt.', '230,16 €'], ['zzgl. 7 % USt.', '5,59 €']].forEach(([l, v]) => {
    y -= 15; right(l, R - 130, y, reg, 9.5, muted); right(v, R, y, reg, 9.5, text);
  });
  y -= 10;
  page.drawLine({ start: { x: R - 210, y }, end: { x: R, y }, thickness: 1.4, color: accent });
  y -= 16;
  right('Gesamtbetrag', R - 130, y, bold, 10.5, accent); right('1.527,00 €', R, y, bold, 10.5, accent);
  page.drawText('Es gelten unsere allgemeinen Geschäftsbedingungen.', { x: L, y: y - 30, size: 8.5, font: reg, color: text });
  page.drawLine({ start: { x: L, y: 78.7 }, end: { x: R, y: 78.7 }, thickness: 0.7, color: rule });
  ['Muster Software GmbH', 'Steuernummer: 30/123/45678', 'Commerzbank Berlin'].forEach((s, i) =>
    page.drawText(s, { x: L + i * 164.4, y: 66.7, size: 7, font: reg, color: muted }));
  await doc.attach(Buffer.from(xml), 'factur-x.xml', {
    mimeType: 'text/xml', description: 'Factur-X/ZUGFeRD Invoice (EN 16931)',
    creationDate: new Date('2026-01-15T09:30:00Z'), modificationDate: new Date('2026-01-15T09:30:00Z'),
    afRelationship: AFRelationship.Data,
  });
  doc.setTitle('Rechnung RE-2026-0001'); doc.setProducer('Kontorra'); doc.setCreator('Kontorra');
  return doc.save({ useObjectStreams: false });
}

const runs = Number(process.argv[2] || 200);
for (let i = 0; i < 20; i++) await draw();
const times = [], cpu = [];
let bytes = 0;
for (let i = 0; i < runs; i++) {
  const t = process.hrtime.bigint();
  const c = process.cpuUsage();
  bytes = (await draw()).length;
  const dc = process.cpuUsage(c);
  times.push(Number(process.hrtime.bigint() - t) / 1e6);
  cpu.push((dc.user + dc.system) / 1e3);
}
const median = (a) => a.sort((x, y) => x - y)[a.length >> 1];
console.log(JSON.stringify({ median_ms: median(times), median_cpu_ms: median(cpu), runs, bytes }));
