// Reads and writes of the address book. Keys follow the module rule: entity name, then workspace.
import { useQuery, type QueryClient } from '@tanstack/react-query';
import { clientFor } from '../../core/clients';
import { cleanAddress, emptyToNull, trimOrNull, type Address, type Company, type Contact, type Impact } from './logic';

export const keys = {
  contacts: (ws: string) => ['contacts', ws] as const,
  companies: (ws: string) => ['companies', ws] as const,
  companiesFull: (ws: string) => ['companies_full', ws] as const,
  company: (id: string) => ['company', id] as const,
  impact: (id: string) => ['company_impact', id] as const,
};

// The engines order by code points ("Zeta" before "apfel"); lists show German order.
const byName = new Intl.Collator('de').compare;
const sortByName = <T extends { name: string }>(rows: T[]) => rows.sort((a, b) => byName(a.name, b.name));

const COMPANY_COLUMNS = 'id, workspace_id, name, legal_name, vat_id, tax_number, website, address, notes, tags, created_at';

/** German text for the backend errors a user can cause here; the backend's message otherwise. */
export function errorText(e: { message: string; code?: string } | null | undefined): string {
  if (!e) return 'Unbekannter Fehler.';
  if (e.code === '23505' && /companies/.test(e.message)) return 'Es gibt in diesem Bereich schon eine Firma mit diesem Namen.';
  if (e.code === '42501') return 'Keine Berechtigung für diese Aktion.';
  return e.message;
}

function fail(e: { message: string; code?: string }): never {
  throw new Error(errorText(e));
}

// Lists refetch in the background whenever a screen mounts: while it was away no live
// subscription watched the table (the trash, for one, restores without touching these keys).
export function useContacts(ws: string) {
  return useQuery({
    queryKey: keys.contacts(ws),
    refetchOnMount: 'always',
    queryFn: async (): Promise<Contact[]> => {
      const { data, error } = await clientFor(ws).from('contacts').select('*, companies(name)')
        .eq('workspace_id', ws).is('deleted_at', null).order('created_at', { ascending: false });
      if (error) fail(error);
      return (data ?? []) as Contact[];
    },
  });
}

export function useCompanies(ws: string) {
  return useQuery({
    queryKey: keys.companies(ws),
    queryFn: async (): Promise<{ id: string; name: string }[]> => {
      const { data, error } = await clientFor(ws).from('companies').select('id, name')
        .eq('workspace_id', ws).is('deleted_at', null).order('name');
      if (error) fail(error);
      return sortByName(data ?? []);
    },
  });
}

export function useCompaniesFull(ws: string) {
  return useQuery({
    queryKey: keys.companiesFull(ws),
    refetchOnMount: 'always',
    queryFn: async (): Promise<Company[]> => {
      const { data, error } = await clientFor(ws).from('companies').select(`${COMPANY_COLUMNS}, contacts(id)`)
        .eq('workspace_id', ws).is('deleted_at', null).is('contacts.deleted_at', null).order('name');
      if (error) fail(error);
      return sortByName((data ?? []).map((r) => {
        // The live contacts' ids are embedded and counted here: the REST layer refuses aggregates.
        const { contacts, ...rest } = r as Company & { contacts?: { id: string }[] };
        return { ...rest, contact_count: contacts?.length ?? 0 };
      }));
    },
  });
}

export function useCompany(ws: string, id: string | null) {
  return useQuery({
    queryKey: keys.company(id ?? ''),
    enabled: !!id,
    retry: 0,
    queryFn: async (): Promise<Company> => {
      const { data, error } = await clientFor(ws).from('companies').select(COMPANY_COLUMNS)
        .eq('id', id!).is('deleted_at', null).single();
      if (error) fail(error);
      return data as Company;
    },
  });
}

export function useCompanyContacts(ws: string, id: string | null) {
  return useQuery({
    queryKey: ['company_contacts', id ?? ''],
    enabled: !!id,
    queryFn: async () => {
      const { data, error } = await clientFor(ws).from('contacts').select('id, first_name, last_name, email, position')
        .eq('company_id', id!).is('deleted_at', null).order('last_name');
      if (error) fail(error);
      return (data ?? []) as Pick<Contact, 'id' | 'first_name' | 'last_name' | 'email' | 'position'>[];
    },
  });
}

/** Counts of what a deletion detaches, as the deletion itself counts them. */
export async function companyImpact(ws: string, id: string): Promise<Impact> {
  const { data, error } = await clientFor(ws).rpc('company_impact', { p_id: id });
  if (error) fail(error);
  return data as Impact;
}

/** Find-or-create for a typed company name, in one backend transaction; null for a blank name. */
export async function resolveCompanyId(ws: string, name: string): Promise<string | null> {
  if (!name.trim()) return null;
  const { data, error } = await clientFor(ws).rpc('resolve_company', { p_workspace_id: ws, p_name: name });
  if (error) fail(error);
  return (data as string | null) ?? null;
}

export interface ContactFields {
  id?: string | null;
  first_name?: string | null;
  last_name?: string | null;
  email?: string | null;
  phone?: string | null;
  mobile?: string | null;
  position?: string | null;
  address?: Address | null;
  notes?: string | null;
  company_name?: string | null;
  custom?: Record<string, unknown> | null;
}

export async function saveContact(qc: QueryClient, ws: string, f: ContactFields): Promise<string> {
  const company_id = await resolveCompanyId(ws, f.company_name ?? '');
  const row: Record<string, unknown> = {
    workspace_id: ws,
    first_name: f.first_name ?? null,
    last_name: f.last_name ?? null,
    email: emptyToNull(f.email),
    phone: emptyToNull(f.phone),
    mobile: emptyToNull(f.mobile),
    position: emptyToNull(f.position),
    address: cleanAddress(f.address),
    notes: emptyToNull(f.notes),
    company_id,
  };
  if (f.custom !== undefined) row.custom = f.custom ?? {};
  const c = clientFor(ws).from('contacts');
  const { data, error } = f.id
    ? await c.update(row).eq('id', f.id).select('id').single()
    : await c.insert(row).select('id').single();
  if (error) fail(error);
  void qc.invalidateQueries({ queryKey: keys.contacts(ws) });
  void qc.invalidateQueries({ queryKey: keys.companies(ws) });
  void qc.invalidateQueries({ queryKey: keys.companiesFull(ws) });
  return (data as { id: string }).id;
}

export async function trashContact(qc: QueryClient, ws: string, id: string): Promise<void> {
  const { error } = await clientFor(ws).from('contacts').update({ deleted_at: new Date().toISOString() }).eq('id', id);
  if (error) fail(error);
  void qc.invalidateQueries({ queryKey: keys.contacts(ws) });
  void qc.invalidateQueries({ queryKey: keys.companiesFull(ws) });
}

export type CompanyFields = Partial<Omit<Company, 'workspace_id' | 'created_at' | 'contact_count'>>;

export async function saveCompany(qc: QueryClient, ws: string, f: CompanyFields): Promise<string> {
  const row: Record<string, unknown> = {
    workspace_id: ws,
    name: (f.name ?? '').trim(),
    legal_name: trimOrNull(f.legal_name),
    vat_id: trimOrNull(f.vat_id),
    tax_number: trimOrNull(f.tax_number),
    website: trimOrNull(f.website),
    address: cleanAddress(f.address),
    notes: trimOrNull(f.notes),
  };
  if (f.tags !== undefined) row.tags = f.tags ?? [];
  const c = clientFor(ws).from('companies');
  const { data, error } = f.id
    ? await c.update(row).eq('id', f.id).select('id').single()
    : await c.insert(row).select('id').single();
  if (error) fail(error);
  void qc.invalidateQueries({ queryKey: keys.companies(ws) });
  void qc.invalidateQueries({ queryKey: keys.companiesFull(ws) });
  void qc.invalidateQueries({ queryKey: ['company'] });
  return (data as { id: string }).id;
}

/** Detaches the company's contacts (and orders and mail threads) and trashes it, in one transaction. */
export async function deleteCompany(qc: QueryClient, ws: string, id: string): Promise<Impact> {
  const { data, error } = await clientFor(ws).rpc('delete_company', { p_id: id });
  if (error) fail(error);
  for (const k of [keys.companies(ws), keys.companiesFull(ws), keys.contacts(ws)]) void qc.invalidateQueries({ queryKey: k });
  return data as Impact;
}
