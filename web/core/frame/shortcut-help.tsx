import { Dialog } from '../../lib/ui/ui';

const ROWS: [string, string][] = [
  ['Strg/Cmd + K', 'Springen, anlegen oder suchen (Befehlspalette)'],
  ['Strg/Cmd + J', 'KI-Assistenten öffnen/schließen'],
  ['G, dann 1–9', 'Direkt zu einem Menüpunkt springen'],
  ['Strg/Cmd + Enter', 'Mail senden (im Editor)'],
  ['Strg/Cmd + Plus / Minus / 0', 'Oberfläche vergrößern / verkleinern / zurücksetzen'],
  ['Esc', 'Dialog, Editor oder Vorschau schließen'],
  ['?', 'Diese Übersicht öffnen'],
];

export default function ShortcutHelp({ onClose }: { onClose: () => void }) {
  return (
    <Dialog title="Tastenkombinationen" onClose={onClose}>
      <table className="keys">
        <tbody>
          {ROWS.map(([k, t]) => (
            <tr key={k}><td><kbd>{k}</kbd></td><td>{t}</td></tr>
          ))}
        </tbody>
      </table>
    </Dialog>
  );
}
