// The design controls shared by the preview's panel and the layout settings.
import { ArrowDown, ArrowUp, Eye, EyeOff } from 'lucide-react';
import { Button } from '../../lib/ui/ui';
import { BLOCK_LABELS, OPTIONAL_BLOCKS, moveBlock, resolveDesign, toggleHidden, type Design } from './design';

interface Props { value: Design; onChange: (d: Design) => void; accentFallback: string }

export default function DesignControls({ value: d, onChange, accentFallback }: Props) {
  // Every change goes through the same clamping as stored designs.
  const set = (patch: Partial<Design>) => onChange(resolveDesign([{ ...d, ...patch }]));
  const num = (label: string, key: 'baseSize' | 'headingSize' | 'marginX' | 'marginY', step: number, min: number, max: number, unit: string) => (
    <label className="field pd-num">
      <span>{label}</span>
      <span className="row pd-unit">
        <input className="input" type="number" step={step} min={min} max={max} value={d[key]} aria-label={label}
          onChange={(e) => { if (e.target.value !== '') set({ [key]: Number(e.target.value) }); }} />
        <small className="muted">{unit}</small>
      </span>
    </label>
  );
  const slider = (label: string, key: 'density' | 'logoSize' | 'logoBorder', min: number, max: number, step: number, ends: [string, string] | null, shown?: string) => (
    <label className="field pd-slider">
      <span>{label}{shown && <small className="muted"> {shown}</small>}</span>
      <input type="range" min={min} max={max} step={step} value={d[key]} aria-label={label}
        onChange={(e) => set({ [key]: Number(e.target.value) })} />
      {ends && <span className="row pd-ends muted"><small>{ends[0]}</small><small>{ends[1]}</small></span>}
    </label>
  );
  const leftRight = (label: string, key: 'logoPos' | 'recipientPos') => (
    <div className="field">
      <span>{label}</span>
      <div className="seg" role="group" aria-label={label}>
        {(['left', 'right'] as const).map((v) => (
          <button key={v} type="button" className="seg-btn" aria-pressed={d[key] === v} onClick={() => set({ [key]: v })}>{v === 'left' ? 'links' : 'rechts'}</button>
        ))}
      </div>
    </div>
  );
  return (
    <div className="pd-controls stack">
      <div className="pd-grid">
        {num('Grundschrift', 'baseSize', 0.5, 7, 16, 'pt')}
        {num('Überschriften', 'headingSize', 0.5, 10, 26, 'pt')}
        {slider('Dichte', 'density', 0.8, 1.5, 0.05, ['eng', 'luftig'])}
        <label className="field">
          <span>Schriftart</span>
          <select className="select" value={d.font} onChange={(e) => set({ font: e.target.value === 'serif' ? 'serif' : 'sans' })}>
            <option value="sans">Serifenlos (modern)</option>
            <option value="serif">Serif (klassisch)</option>
          </select>
        </label>
        {num('Rand seitl.', 'marginX', 1, 6, 32, 'mm')}
        {num('Rand o/u', 'marginY', 1, 6, 32, 'mm')}
        <div className="field">
          <span>Akzentfarbe <small className="muted">{d.accent ? 'eigen' : 'aus Bereich'}</small></span>
          <span className="row">
            <input type="color" aria-label="Akzentfarbe" value={d.accent ?? accentFallback} onChange={(e) => set({ accent: e.target.value })} />
            {d.accent && <Button small variant="link" onClick={() => set({ accent: null })}>zurück</Button>}
          </span>
        </div>
        {leftRight('Logo', 'logoPos')}
        {slider('Logo-Größe', 'logoSize', 28, 120, 2, ['klein', 'groß'])}
        <label className="field pd-check">
          <span className="row"><input type="checkbox" checked={d.logoRound} onChange={(e) => set({ logoRound: e.target.checked })} />Logo rund zuschneiden</span>
        </label>
        {slider('Rahmen um Logo', 'logoBorder', 0, 8, 1, null, d.logoBorder === 0 ? 'ohne' : `${d.logoBorder} px`)}
        {d.logoBorder > 0 && (
          <div className="field">
            <span>Rahmenfarbe</span>
            <span className="row">
              <input type="color" aria-label="Rahmenfarbe" value={d.logoBorderColor ?? d.accent ?? accentFallback} onChange={(e) => set({ logoBorderColor: e.target.value })} />
              {d.logoBorderColor && <Button small variant="link" onClick={() => set({ logoBorderColor: null })}>Akzent</Button>}
            </span>
          </div>
        )}
        <div className="field">
          <span>Fläche hinter Logo {!d.logoBg && <small className="muted">transparent</small>}</span>
          <span className="row">
            <input type="color" aria-label="Fläche hinter Logo" value={d.logoBg ?? '#ffffff'} onChange={(e) => set({ logoBg: e.target.value })} />
            {d.logoBg && <Button small variant="link" onClick={() => set({ logoBg: null })}>keine</Button>}
          </span>
        </div>
        {leftRight('Empfänger-Block', 'recipientPos')}
      </div>
      <div className="field">
        <span>Blöcke anordnen</span>
        <ol className="pd-blocks">
          {d.blockOrder.map((k, i) => {
            const hidden = d.hidden.includes(k);
            return (
              <li key={k} className={hidden ? 'is-hidden' : undefined} data-block={k}>
                <span className="spacer">{BLOCK_LABELS[k]}</span>
                <Button small variant="ghost" aria-label={`${BLOCK_LABELS[k]} nach oben`} title="nach oben" disabled={i === 0}
                  onClick={() => set({ blockOrder: moveBlock(d.blockOrder, k, -1) })}><ArrowUp size={13} /></Button>
                <Button small variant="ghost" aria-label={`${BLOCK_LABELS[k]} nach unten`} title="nach unten" disabled={i === d.blockOrder.length - 1}
                  onClick={() => set({ blockOrder: moveBlock(d.blockOrder, k, 1) })}><ArrowDown size={13} /></Button>
                {OPTIONAL_BLOCKS.includes(k) && (
                  <Button small variant="ghost" aria-label={`${BLOCK_LABELS[k]} ${hidden ? 'einblenden' : 'ausblenden'}`} title={hidden ? 'einblenden' : 'ausblenden'}
                    onClick={() => set({ hidden: toggleHidden(d.hidden, k) })}>{hidden ? <EyeOff size={13} /> : <Eye size={13} />}</Button>
                )}
              </li>
            );
          })}
        </ol>
        <small className="hint">Pflichtblöcke (Empfänger, Positionen, Summen, Pflichthinweise) bleiben immer sichtbar.</small>
      </div>
    </div>
  );
}
