// document_layouts (kind → design) and the three ways of saving a design.
import { useQuery, type QueryClient } from '@tanstack/react-query';
import { clientFor } from '../../core/clients';
import { useLive } from '../../core/live';

export const layoutKey = (ws: string) => ['document_layouts', ws] as const;

interface PgError { message: string; code?: string }
function fail(e: PgError): never {
  throw new Error(e.code === '42501' && /^permission denied/i.test(e.message) ? 'Keine Berechtigung für diese Aktion.' : e.message || 'Unbekannter Fehler.');
}

export function useLayouts(ws: string) {
  useLive('document_layouts', [layoutKey(ws)], ws);
  return useQuery({
    queryKey: layoutKey(ws),
    queryFn: async (): Promise<Record<string, Record<string, unknown>>> => {
      const { data, error } = await clientFor(ws).from('document_layouts').select('doc_type, design').eq('workspace_id', ws);
      if (error) fail(error);
      const out: Record<string, Record<string, unknown>> = {};
      for (const r of (data ?? []) as { doc_type: string; design: unknown }[]) {
        out[r.doc_type] = r.design && typeof r.design === 'object' && !Array.isArray(r.design) ? (r.design as Record<string, unknown>) : {};
      }
      return out;
    },
  });
}

export async function saveKindLayout(qc: QueryClient, ws: string, docType: string, design: object): Promise<void> {
  const { error } = await clientFor(ws).from('document_layouts')
    .upsert({ workspace_id: ws, doc_type: docType, design, updated_at: new Date().toISOString() }, { onConflict: 'workspace_id,doc_type' });
  if (error) fail(error);
  await qc.invalidateQueries({ queryKey: layoutKey(ws) });
}

export async function saveDocumentDesign(qc: QueryClient, ws: string, id: string, design: object): Promise<void> {
  const { error } = await clientFor(ws).from('documents_fin').update({ design }).eq('id', id);
  if (error) fail(error);
  await qc.invalidateQueries({ queryKey: ['document', id] });
}

/** Replaces doc_design in the company profile, keeping the profile's other fields as stored now. */
export async function saveWorkspaceDesign(qc: QueryClient, ws: string, design: object): Promise<Record<string, unknown>> {
  const c = clientFor(ws);
  const { data, error } = await c.from('workspaces').select('company').eq('id', ws).single();
  if (error) fail(error);
  const cur = (data as { company: unknown } | null)?.company;
  const company = { ...(cur && typeof cur === 'object' && !Array.isArray(cur) ? cur : {}), doc_design: design };
  const { error: e2 } = await c.from('workspaces').update({ company }).eq('id', ws);
  if (e2) fail(e2);
  await qc.invalidateQueries({ queryKey: ['workspaces'] });
  return company;
}
