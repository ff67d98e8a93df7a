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
