// Reads and writes of documents, items, payments and the finance settings. Every write raises the
// server's message; totals, numbers and readiness come from the server's procedures.
import { useMutation, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { clientFor } from '../../core/clients';
import type { Doc, DocType, FieldDef, Item, RecipientOption, TaxRate } from './logic';
import { serialized } from './queue';

export const keys = {
  documents: (ws: string, kind?: string) => (kind ? ['documents', ws, kind] : ['documents', ws]) as readonly unknown[],
  document: (id: string) => ['document', id] as const,
  items: (id: string) => ['items', id] as const,
  ready: (id: string, deps: unknown[] = []) => ['ready', id, ...deps] as const,
  types: (ws: string) => ['document_types', ws] as const,
  fields: (ws: string) => ['document_fields', ws] as const,
  taxRates: (ws: string) => ['tax_rates', ws] as const,
  ranges: (ws: string) => ['number_ranges', ws] as const,
  recipients: (ws: string) => ['invoice_recipients', ws] as const,
};

interface PgError { message: string; code?: string }

/** The server's message; the permission code gets the shared German text when the message is not German. */
export function errorText(e: PgError | null | undefined): string {
  if (!e) return 'Unbekannter Fehler.';
  if (e.code === '42501' && /^permission denied/i.test(e.message)) return 'Keine Berechtigung für diese Aktion.';
  return e.message || 'Unbekannter Fehler.';
}

function fail(e: PgError): never {
  throw new Error(errorText(e));
}

/** Procedures answer with a row or a list of rows; the first one counts. */
export const firstRow = <T>(data: unknown): T => (Array.isArray(data) ? data[0] : data) as T;

export function useDocuments(ws: string, kind: string) {
  return useQuery({
    queryKey: keys.documents(ws, kind),
    queryFn: async (): Promise<Doc[]> => {
      const { data, error } = await clientFor(ws).from('documents_view').select('*')
        .eq('workspace_id', ws).eq('doc_type', kind).order('created_at', { ascending: false });
      if (error) fail(error);
      return (data ?? []) as Doc[];
    },
  });
}

export function useDocument(ws: string, id: string) {
  return useQuery({
    queryKey: keys.document(id),
    retry: 0,
    queryFn: async (): Promise<Doc> => {
      const { data, error } = await clientFor(ws).from('documents_view').select('*').eq('id', id).single();
      if (error) fail(error);
      return data as Doc;
    },
  });
}

export function useItems(ws: string, id: string) {
  return useQuery({
    queryKey: keys.items(id),
    queryFn: async (): Promise<Item[]> => {
      const { data, error } = await clientFor(ws).from('document_items').select('*').eq('document_id', id).order('position');
      if (error) fail(error);
      return (data ?? []) as Item[];
    },
  });
}

export interface Readiness { ready: boolean; problems: string[]; hints: string[]; warnings: string[] }

export function useReadiness(ws: string, id: string, deps: unknown[], enabled: boolean) {
  return useQuery({
    queryKey: keys.ready(id, deps),
    enabled,
    // The key changes with every item write; the last answer stays until the new one arrives.
    placeholderData: (prev) => prev,
    queryFn: async (): Promise<Readiness> => {
      const { data, error } = await clientFor(ws).rpc('check_invoice_ready', { p_document_id: id });
      if (error) fail(error);
      const r = firstRow<Partial<Readiness>>(data) ?? {};
      return { ready: !!r.ready, problems: r.problems ?? [], hints: r.hints ?? [], warnings: r.warnings ?? [] };
    },
  });
}

export function useDocTypes(ws: string) {
  return useQuery({
    queryKey: keys.types(ws),
    queryFn: async (): Promise<DocType[]> => {
      const { data, error } = await clientFor(ws).from('document_types')
        .select('id, workspace_id, key, label, plural, number_pattern, sort, active').eq('workspace_id', ws).order('sort');
      if (error) fail(error);
      return (data ?? []) as DocType[];
    },
  });
}

export function useDocFields(ws: string) {
  return useQuery({
    queryKey: keys.fields(ws),
    queryFn: async (): Promise<FieldDef[]> => {
      const { data, error } = await clientFor(ws).from('document_fields')
        .select('id, workspace_id, doc_type, key, label, field_type, options, required, sort, active')
        .eq('workspace_id', ws).order('sort').order('label');
      if (error) fail(error);
      return (data ?? []) as FieldDef[];
    },
  });
}

export function useTaxRates(ws: string) {
  return useQuery({
    queryKey: keys.taxRates(ws),
    queryFn: async (): Promise<TaxRate[]> => {
      const { data, error } = await clientFor(ws).from('tax_rates').select('*')
        .eq('workspace_id', ws).order('category').order('valid_from');
      if (error) fail(error);
      return (data ?? []) as TaxRate[];
    },
  });
}

export interface NumberRange { id: string; workspace_id: string; doc_type: string; year: number; pattern: string; current_value: number }

export function useRanges(ws: string) {
  return useQuery({
    queryKey: keys.ranges(ws),
    queryFn: async (): Promise<NumberRange[]> => {
      const { data, error } = await clientFor(ws).from('number_ranges').select('*').eq('workspace_id', ws).order('doc_type').order('year');
      if (error) fail(error);
      return (data ?? []) as NumberRange[];
    },
  });
}

export function useRecipients(ws: string) {
  return useQuery({
    queryKey: keys.recipients(ws),
    queryFn: async (): Promise<RecipientOption[]> => {
      const { data, error } = await clientFor(ws).from('contacts')
        .select('id, first_name, last_name, email, address, company_id, companies(name, legal_name, vat_id, address)')
        .eq('workspace_id', ws).is('deleted_at', null).order('last_name');
      if (error) fail(error);
      return (data ?? []) as unknown as RecipientOption[];
    },
  });
}

/** The recipient written with the contact, so lists show a name before the server freezes it on finalising. */
export function recipientFromContact(c: RecipientOption) {
  const a = c.address && Object.values(c.address).some((v) => (v ?? '').trim()) ? c.address : (c.companies?.address ?? {});
  return {
    company: (c.companies?.legal_name || c.companies?.name) ?? '',
    name: [c.first_name, c.last_name].map((x) => (x ?? '').trim()).filter(Boolean).join(' '),
    email: c.email ?? '',
    vat_id: c.companies?.vat_id ?? '',
    address: { street: a.street ?? '', zip: a.zip ?? '', city: a.city ?? '', country: a.country ?? '' },
  };
}

// ---- the document mutation set --------------------------------------------------------------

/** Resolves once the document and its items are read back, so inputs never fall back to a stale value. */
function invalidate(qc: QueryClient, ws: string, id?: string): Promise<unknown> {
  const list = qc.invalidateQueries({ queryKey: keys.documents(ws) });
  if (!id) return list;
  return Promise.all([
    list,
    qc.invalidateQueries({ queryKey: keys.document(id) }),
    qc.invalidateQueries({ queryKey: keys.items(id) }),
    qc.invalidateQueries({ queryKey: ['ready', id] }),
  ]);
}


async function recalc(ws: string, id: string) {
  const { error } = await clientFor(ws).rpc('recalc_document', { p_document_id: id });
  if (error) fail(error);
}

export async function createDocument(qc: QueryClient, ws: string, docType: string, extra: Record<string, unknown> = {}): Promise<Doc> {
  const { data, error } = await clientFor(ws).from('documents_fin').insert({ workspace_id: ws, doc_type: docType, ...extra }).select('*').single();
  if (error) fail(error);
  invalidate(qc, ws);
  return data as Doc;
}

export function useDocMutations(ws: string, id: string) {
  const qc = useQueryClient();
  const done = () => invalidate(qc, ws, id);
  const c = () => clientFor(ws);
  return {
    update: useMutation({
      mutationFn: (patch: Record<string, unknown>) => serialized(id, async () => {
        const { error } = await c().from('documents_fin').update(patch).eq('id', id);
        if (error) fail(error);
      }),
      onSettled: done,
    }),
    remove: useMutation({
      mutationFn: () => serialized(id, async () => {
        const { error } = await c().from('documents_fin').delete().eq('id', id);
        if (error) fail(error);
      }),
      onSettled: () => invalidate(qc, ws),
    }),
    saveItem: useMutation({
      mutationFn: ({ id: itemId, ...cols }: { id?: string } & Record<string, unknown>) => serialized(id, async () => {
        const q = c().from('document_items');
        const { error } = itemId ? await q.update(cols).eq('id', itemId) : await q.insert({ document_id: id, ...cols });
        if (error) fail(error);
        await recalc(ws, id);
      }),
      onSettled: done,
    }),
    removeItem: useMutation({
      mutationFn: (itemId: string) => serialized(id, async () => {
        const { error } = await c().from('document_items').delete().eq('id', itemId);
        if (error) fail(error);
        await recalc(ws, id);
      }),
      onSettled: done,
    }),
    finalize: useMutation({
      mutationFn: () => serialized(id, async () => {
        const { data, error } = await c().rpc('finalize_document', { p_document_id: id });
        if (error) fail(error);
        return firstRow<Doc>(data);
      }),
      onSettled: done,
    }),
    cancel: useMutation({
      mutationFn: () => serialized(id, async () => {
        const { data, error } = await c().rpc('cancel_document', { p_document_id: id });
        if (error) fail(error);
        return firstRow<Doc>(data);
      }),
      onSettled: done,
    }),
    addPayment: useMutation({
      mutationFn: (p: { amount_cents: number; paid_on: string }) => serialized(id, async () => {
        const { error } = await c().from('payments').insert({ workspace_id: ws, document_id: id, ...p });
        if (error) fail(error);
      }),
      onSettled: done,
    }),
  };
}

// ---- settings writes ----------------------------------------------------------------------

export async function write<T>(p: PromiseLike<{ data: T; error: PgError | null }>): Promise<T> {
  const { data, error } = await p;
  if (error) fail(error);
  return data;
}
