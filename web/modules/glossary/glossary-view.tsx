// "Begriffe": every key figure and term with formula, explanation and pitfall, searchable.
import { useMemo, useState } from 'react';
import { Search } from 'lucide-react';
import { BEGRIFFE, sucheBegriffe } from './kennzahlen';
import TermTip from './term-tip';
import './glossary.css';

export default function GlossaryView() {
  const [q, setQ] = useState('');
  const list = useMemo(() => sucheBegriffe(q), [q]);
  return (
    <div className="stack">
      <div>
        <h1>Begriffe</h1>
        <p className="muted" style={{ margin: 0 }}>{BEGRIFFE.length} Kennzahlen und Fachbegriffe — dieselben Erklärungen, die im Programm an den Zahlen stehen.</p>
      </div>
      <label className="row gl-search">
        <Search size={16} aria-hidden />
        <input className="input" type="search" autoFocus aria-label="Begriffe durchsuchen" placeholder="Begriff, Formel oder Stichwort suchen …"
          value={q} onChange={(e) => setQ(e.target.value)} />
      </label>
      {list.length === 0 ? (
        <p className="muted" role="status">Zu „{q.trim()}" steht hier nichts. Fehlt ein Begriff, gehört er in lib/kennzahlen — dann erscheint er zugleich an jeder Zahl im Programm.</p>
      ) : (
        <div className="gl-list">
          {list.map((b) => (
            <article key={b.key} className="card gl-card" data-key={b.key}>
              <h3>{b.name}</h3>
              {b.formel && <div className="gl-formel">{b.formel}</div>}
              <p>{b.erklaerung}</p>
              {b.falle && <p className="gl-falle"><strong>Achtung:</strong> {b.falle}</p>}
              {b.siehe.length > 0 && (
                <small className="muted gl-siehe">Siehe auch:{' '}
                  {b.siehe.map((k, i) => <span key={k}>{i > 0 && ', '}<TermTip term={k} /></span>)}
                </small>
              )}
            </article>
          ))}
        </div>
      )}
    </div>
  );
}
