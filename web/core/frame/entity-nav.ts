// Where a record of a type opens. The frame applies the result; mail messages need a lookup first.
import { ENTITY_VIEW } from './views';

export type EntityTarget =
  | { kind: 'view'; view: string; record?: string | null }
  | { kind: 'mail_message'; messageId: string };

const WITH_ID: Record<string, string> = {
  mail_thread: 'mail',
  document: 'invoices',
  contact: 'contacts',
  company: 'companies',
  order: 'orders',
  shop_order: 'shop',
  expense: 'expenses',
  calendar_event: 'calendar',
  messenger_chat: 'messenger',
  product: 'lager',
};

export function entityTarget(type: string, id?: string | null): EntityTarget {
  const t = type === 'invoice' ? 'document' : type === 'mail' ? 'mail_thread' : type;
  if (id) {
    if (t === 'mail_message') return { kind: 'mail_message', messageId: id };
    if (t === 'messenger_channel') return { kind: 'view', view: 'messenger', record: null };
    if (WITH_ID[t]) return { kind: 'view', view: WITH_ID[t], record: id };
  }
  return { kind: 'view', view: ENTITY_VIEW[t] ?? 'dashboard' };
}

export type DashboardRequest =
  | { kind: 'workspace'; id: string }
  | { kind: 'entity'; type: string; id: string }
  | { kind: 'view'; view: string; intent?: string };

const DASHBOARD_ENTITY: Record<string, string> = {
  mail: 'mail_thread',
  invoices: 'document',
  orders: 'order',
  contacts: 'contact',
  companies: 'company',
};

/** Reads a navigation request from the dashboard: ("workspace", id), (view, id) or "view[:intent]". */
export function readDashboardRequest(target: string, id?: string | null): DashboardRequest {
  if (target === 'workspace' && id) return { kind: 'workspace', id };
  if (id && DASHBOARD_ENTITY[target]) return { kind: 'entity', type: DASHBOARD_ENTITY[target], id };
  const i = target.indexOf(':');
  return i < 0 ? { kind: 'view', view: target } : { kind: 'view', view: target.slice(0, i), intent: target.slice(i + 1) };
}
