// The HTML sheet of a document: an A4 page with the design's style variables. The same markup is
// printed through the hidden frame (print-frame.ts), which is why it carries its own style element.
import type { CSSProperties } from 'react';
import css from './sheet.css?inline';
import { initials, pageRule, sheetVars, visibleBlocks, type BlockKey, type Design } from './design';
import type { SheetData } from './sheet-data';

interface Props { data: SheetData; design: Design; accent: string; radius: number; id?: string }

export default function Sheet({ data, design, accent, radius, id }: Props) {
  const s = data.seller;
  const vars = sheetVars(design, accent, radius) as CSSProperties;
  const cityLine = [s.zip, s.city].filter(Boolean).join(' ');
  const cmeta = [s.street, cityLine].filter(Boolean).join(' · ');
  const blocks = visibleBlocks(design);
  return (
    <div className="proposal" id={id} style={vars} data-font={design.font}>
      <style>{`${css}\n@media print { ${pageRule(design)} }`}</style>
      {data.draft && <div className="p--draftflag">Vorschau eines Entwurfs — noch nicht finalisiert</div>}
      <header className={design.logoPos === 'right' ? 'p--head is-right' : 'p--head'}>
        <div className="p--brand">
          {s.logo ? (
            <span className={design.logoRound ? 'p--logoframe is-round' : 'p--logoframe'}>
              <img className="p--logo" src={s.logo} alt="" />
            </span>
          ) : (
            <span className={design.logoRound ? 'p--logofallback is-round' : 'p--logofallback'} aria-hidden>{initials(s.name)}</span>
          )}
          <div className="p--cn">{s.name}</div>
          {cmeta && <div className="p--cmeta">{cmeta}</div>}
        </div>
        <div className="p--titlebox">
          <div className="p--kicker">{data.kindLabel}</div>
          <div className="p--num">{data.number ?? 'Entwurf'}</div>
        </div>
      </header>
      <div className="p--rule" />
      {blocks.map((b) => {
        const el = block(b, data, design);
        return el ? <div key={b} className="p--block" data-block={b}>{el}</div> : null;
      })}
      <footer className="p--foot">
        <div>
          <b>{s.name}</b>
          {s.email && ` · ${s.email}`}
          {s.phone && ` · ${s.phone}`}
          {s.vat_id ? ` · USt-IdNr. ${s.vat_id}` : s.tax_number ? ` · St.-Nr. ${s.tax_number}` : ''}
        </div>
        {(s.iban || s.bic) && (
          <div>{[s.iban && `IBAN ${s.iban}`, s.bic && `BIC ${s.bic}`].filter(Boolean).join(' · ')}</div>
        )}
      </footer>
    </div>
  );
}

function block(b: BlockKey, d: SheetData, design: Design) {
  switch (b) {
    case 'parties': {
      const r = d.recipient;
      const has = !!(r.company?.trim() || r.name?.trim());
      const cityLine = [r.zip, r.city].filter(Boolean).join(' ');
      return (
        <div className={design.recipientPos === 'right' ? 'p--parties is-right' : 'p--parties'}>
          <div className="p--to">
            <div className="p--lbl">Empfänger</div>
            {has ? (
              <>
                {r.company && <div className="p--strong">{r.company}</div>}
                {r.name && <div>{r.name}</div>}
                {r.street && <div>{r.street}</div>}
                {cityLine && <div>{cityLine}</div>}
              </>
            ) : <div className="p--muted">— kein Empfänger gewählt —</div>}
          </div>
          <dl className="p--meta">
            <dt>{d.kindLabel}-Nr.</dt><dd>{d.number ?? '—'}</dd>
            <dt>Datum</dt><dd>{d.issueDate}</dd>
            {d.deliveryDate && <><dt>Leistungsdatum</dt><dd>{d.deliveryDate}</dd></>}
            {d.dueDate && <><dt>Fällig</dt><dd>{d.dueDate}</dd></>}
          </dl>
        </div>
      );
    }
    case 'fields':
      if (!d.fields.length) return null;
      return (
        <div className="p--fields">
          {d.fields.map((f, i) => (
            <div key={i} className="p--fieldrow"><span className="p--fieldlabel">{f.label}</span><span className="p--fieldvalue">{f.value}</span></div>
          ))}
        </div>
      );
    case 'intro':
      return d.intro.trim() ? <p className="p--intro">{d.intro}</p> : null;
    case 'items':
      return (
        <table className="p--tbl">
          <thead>
            <tr><th className="c-pos">Pos</th><th className="c-desc">Beschreibung</th><th className="c-num">Menge</th><th className="c-num">Einzel</th><th className="c-num">Betrag</th></tr>
          </thead>
          <tbody>
            {d.lines.length === 0 && <tr><td className="p--empty" colSpan={5}>Noch keine Positionen.</td></tr>}
            {d.lines.map((l, i) => (
              <tr key={i}>
                <td className="c-pos">{i + 1}</td>
                <td className="c-desc">{l.description}</td>
                <td className="c-num">{l.quantity}</td>
                <td className="c-num">{l.unitPrice}</td>
                <td className="c-num c-strong">{l.amount}</td>
              </tr>
            ))}
          </tbody>
        </table>
      );
    case 'totals':
      return (
        <div className="p--sums">
          <div className="p--sumrow"><span>Nettobetrag</span><span>{d.net}</span></div>
          {d.taxes.map((t, i) => (
            <div key={i} className="p--sumrow">
              <span>{t.label}{t.note && <span className="p--muted"> ({t.note})</span>}</span><span>{t.amount}</span>
            </div>
          ))}
          <div className="p--grand"><span>Gesamtbetrag</span><span>{d.gross}</span></div>
        </div>
      );
    case 'legal':
      return d.legal.length ? <div className="p--legal">{d.legal.map((n, i) => <p key={i}>{n}</p>)}</div> : null;
    case 'payment':
      return d.payment.trim() ? <p className="p--pay">{d.payment}</p> : null;
    case 'outro':
      return d.outro.trim() ? <p className="p--intro">{d.outro}</p> : null;
  }
}
