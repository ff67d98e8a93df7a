// Workspaces of the signed-in user: own ones on the default instance, guests appended (marked ist_gast).
import { useQuery, useMutation, useQueryClient } from '@tanstack/react-query';
import { defaultClient } from '../clients';
import { makeSlug } from '../../lib/slug';

export interface Workspace {
  id: string;
  name: string;
  slug: string;
  kind: string;
  accent_color: string | null;
  modules: Record<string, unknown> | null;
  settings: Record<string, string> | null;
  company: { badge?: string } & Record<string, unknown> | null;
  mail_auto_classify: boolean;
  created_at: string;
  ist_gast?: boolean;
  herkunft?: string | null;
}

export const KINDS: { value: string; label: string }[] = [
  { value: 'blank', label: 'Allgemein' },
  { value: 'ecommerce', label: 'E-Commerce' },
  { value: 'agency', label: 'Agentur / Dienstleistung' },
  { value: 'sales', label: 'Vertrieb' },
];

export const kindLabel = (k: string) => KINDS.find((x) => x.value === k)?.label ?? k;

export const workspaceKeys = { all: ['workspaces'] as const };

async function loadOwn(): Promise<Workspace[]> {
  const { data, error } = await defaultClient().from('workspaces').select('*').order('created_at');
  if (error) throw new Error(error.message);
  return (data ?? []) as Workspace[];
}

export function useWorkspaces() {
  // Guest areas on other instances join this list once that part of the frame exists.
  return useQuery({ queryKey: workspaceKeys.all, queryFn: loadOwn });
}

export function useMayCreateWorkspace() {
  return useQuery({
    queryKey: ['darf_bereich_anlegen'],
    staleTime: 5 * 60_000,
    queryFn: async () => {
      const { data, error } = await defaultClient().rpc('darf_bereich_anlegen');
      return !error && data === true;
    },
  });
}

export function useCreateWorkspace() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async ({ name, kind }: { name: string; kind: string }) => {
      const { data, error } = await defaultClient().rpc('create_workspace', {
        p_name: name.trim(),
        p_slug: makeSlug(name),
        p_kind: kind,
      });
      if (error) throw new Error(error.message);
      return (Array.isArray(data) ? data[0] : data) as Workspace;
    },
    onSuccess: () => qc.invalidateQueries({ queryKey: workspaceKeys.all }),
  });
}
