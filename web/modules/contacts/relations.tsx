// Records of other modules linked to a contact or a company, one section per kind. A kind whose
// view is not in this build is not asked for; a failing request leaves only its section empty.
import { useQuery } from '@tanstack/react-query';
import { clientFor } from '../../core/clients';
import { isBuilt } from '../../core/frame/built-views';
import { useFrame } from '../../core/frame/context';
import { formatCents } from '../../lib/money';

type Row = Record<string, unknown>;

interface Source {
  key: string;
  view: string;            // the view whose module owns the table
  title: string;
  table: string;
  select: string;
  order: string;
  notDeleted?: boolean;
  limit?: number;
  entity?: string;         // entity type opened by a click; none = not clickable
  line: (r: Row) => { text: string; bold?: boolean; cents?: number | null };
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' ? v : 0);
/** "2025-03-07" → "07.03.2025"; anything else as it is. */
export const germanDate = (d: unknown) => {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(str(d));
  return m ? `${m[3]}.${m[2]}.${m[1]}` : str(d);
};

const ORDERS: Source = {
  key: 'orders', view: 'orders', title: 'Aufträge', table: 'orders_view', select: 'id, title, status, summe_cents', order: 'created_at',
  notDeleted: true, entity: 'order',
  line: (r) => ({ text: str(r.title) || '(ohne Titel)', cents: num(r.summe_cents) > 0 ? num(r.summe_cents) : null }),
};
const INVOICES: Source = {
  key: 'invoices', view: 'invoices', title: 'Rechnungen', table: 'documents_fin', select: 'id, doc_type, number, status, total_gross_cents, issue_date',
  order: 'issue_date', entity: 'invoice',
  line: (r) => ({ text: `${str(r.number) || '(Entwurf)'} · ${germanDate(r.issue_date)}`, cents: num(r.total_gross_cents) }),
};
const THREADS: Source = {
  key: 'threads', view: 'mail', title: 'Mails', table: 'mail_threads', select: 'id, subject, last_at, unread', order: 'last_at',
  notDeleted: true, entity: 'mail_thread',
  line: (r) => ({ text: str(r.subject) || '(kein Betreff)', bold: r.unread === true }),
};

const CONTACT_SOURCES: Source[] = [
  ORDERS,
  INVOICES,
  { key: 'shopOrders', view: 'shop', title: 'Shop-Bestellungen', table: 'shop_orders', select: 'id, order_number, status, gross_cents, placed_at',
    order: 'placed_at', line: (r) => ({ text: `${str(r.order_number) || '(ohne Nummer)'} · ${germanDate(r.placed_at)}`, cents: num(r.gross_cents) }) },
  THREADS,
  { key: 'deals', view: 'pipeline', title: 'Pipeline-Deals', table: 'deals', select: 'id, title, value_cents, closed_at', order: 'created_at',
    notDeleted: true,
    line: (r) => ({ text: `${str(r.title)}${r.closed_at ? ' · abgeschlossen' : ''}`, cents: num(r.value_cents) > 0 ? num(r.value_cents) : null }) },
  { key: 'events', view: 'calendar', title: 'Termine', table: 'calendar_events', select: 'id, title, starts_at', order: 'starts_at',
    line: (r) => ({ text: `${str(r.title)} · ${germanDate(r.starts_at)}` }) },
];

const COMPANY_SOURCES: Source[] = [
  THREADS,
  ORDERS,
  INVOICES,
  { key: 'expenses', view: 'expenses', title: 'Ausgaben', table: 'expenses', select: 'id, description, supplier, gross_cents, expense_date',
    order: 'expense_date', notDeleted: true, entity: 'expense',
    line: (r) => ({ text: `${str(r.description) || str(r.supplier) || '(ohne Beschreibung)'} · ${germanDate(r.expense_date)}`, cents: num(r.gross_cents) }) },
];

async function load(ws: string, s: Source, column: string, id: string): Promise<Row[]> {
  let q = clientFor(ws).from(s.table).select(s.select).eq(column, id);
  if (s.notDeleted) q = q.is('deleted_at', null);
  const { data, error } = await q.order(s.order, { ascending: false }).limit(s.limit ?? 20);
  if (error) {
    console.warn(`${s.table}: ${error.message}`);
    return [];
  }
  return (data ?? []) as unknown as Row[];
}

function useRelations(kind: 'contact' | 'company', ws: string, id: string) {
  const sources = (kind === 'contact' ? CONTACT_SOURCES : COMPANY_SOURCES).filter((s) => isBuilt(s.view));
  const column = (s: Source) => (kind === 'company' && s.key === 'expenses' ? 'supplier_id' : `${kind}_id`);
  return useQuery({
    queryKey: [`${kind}_relations`, id],
    enabled: sources.length > 0,
    queryFn: async () => {
      const lists = await Promise.all(sources.map((s) => load(ws, s, column(s), id)));
      return sources.map((s, i) => ({ source: s, rows: lists[i] }));
    },
  });
}

export default function Relations({ kind, workspaceId, id }: { kind: 'contact' | 'company'; workspaceId: string; id: string }) {
  const f = useFrame();
  const rel = useRelations(kind, workspaceId, id);
  return (
    <>
      {(rel.data ?? []).filter((x) => x.rows.length > 0).map(({ source: s, rows }) => (
        <section key={s.key} className="stack relation" style={{ gap: '0.4rem' }}>
          <h3 style={{ margin: 0 }}>{s.title} ({rows.length})</h3>
          <div className="card list" role="list">
            {rows.map((r) => {
              const l = s.line(r);
              const body = (
                <>
                  <span className="ellipsis spacer" style={{ fontWeight: l.bold ? 700 : undefined }}>{l.text}</span>
                  {l.cents != null && <span className="muted">{formatCents(l.cents)}</span>}
                </>
              );
              return s.entity ? (
                <button key={str(r.id)} type="button" role="listitem" className="list-row" onClick={() => f.openEntity(s.entity!, str(r.id))}>{body}</button>
              ) : (
                <div key={str(r.id)} role="listitem" className="list-row" style={{ cursor: 'default' }}>{body}</div>
              );
            })}
          </div>
        </section>
      ))}
    </>
  );
}
