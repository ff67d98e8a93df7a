// The generic per-workspace settings (`workspaces.settings`, text values), written through
// `set_workspace_setting` with an optimistic cache patch.
import { useCallback, useEffect } from 'react';
import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { clientFor } from '../../core/clients';
import { toast } from '../../lib/ui/toast';
import type { Workspace } from '../../core/workspaces/api';

export const WORKSPACE_LIST_KEYS = [['workspaces'], ['gast_workspaces']] as const;

export function readSetting(settings: unknown, key: string, def: string): string {
  if (!settings || typeof settings !== 'object' || Array.isArray(settings)) return def;
  const v = (settings as Record<string, unknown>)[key];
  return typeof v === 'string' ? v : def;
}

/** What to do with a legacy local value: move it into the setting, or only drop it. */
export function legacyStep(stored: string, local: string | null): { write: string | null; dropLocal: boolean } {
  if (local === null) return { write: null, dropLocal: false };
  if (stored !== '') return { write: null, dropLocal: true };
  return local !== '' ? { write: local, dropLocal: true } : { write: null, dropLocal: false };
}

/** Patches one workspace in the own and guest lists; returns the previous rows for rollback. */
export function patchWorkspace(qc: QueryClient, id: string, patch: (w: Workspace) => Workspace): void {
  for (const key of WORKSPACE_LIST_KEYS) {
    qc.setQueryData<Workspace[]>([...key], (list) => list?.map((w) => (w.id === id ? patch(w) : w)));
  }
}

export async function writeSetting(qc: QueryClient, ws: Workspace, key: string, value: string, previous: string): Promise<boolean> {
  patchWorkspace(qc, ws.id, (w) => ({ ...w, settings: { ...(w.settings ?? {}), [key]: value } }));
  const { error } = await clientFor(ws.id).rpc('set_workspace_setting', { p_workspace_id: ws.id, p_patch: { [key]: value } });
  if (!error) return true;
  patchWorkspace(qc, ws.id, (w) => ({ ...w, settings: { ...(w.settings ?? {}), [key]: previous } }));
  toast(`Nicht gespeichert: ${error.message}`, { error: true });
  return false;
}

export function useWorkspaceSetting(ws: Workspace, key: string, def: string, legacyKey?: string): [string, (v: string) => Promise<boolean>] {
  const qc = useQueryClient();
  const value = readSetting(ws.settings, key, def);
  const set = useCallback((v: string) => writeSetting(qc, ws, key, v, value), [qc, ws, key, value]);

  useEffect(() => {
    if (!legacyKey) return;
    let local: string | null = null;
    try { local = localStorage.getItem(legacyKey); } catch { return; }
    const step = legacyStep(readSetting(ws.settings, key, ''), local);
    if (step.dropLocal) localStorage.removeItem(legacyKey);
    if (step.write !== null) void writeSetting(qc, ws, key, step.write, def);
    // Once per use: the migration must not run again when the value changes.
  }, [legacyKey, ws.id]);

  return [value, set];
}

/** The hourly-rate field: the setting in cents shown as whole euros. */
export function rateInput(cents: string): string {
  const n = Number(cents);
  return cents.trim() === '' || !Number.isFinite(n) ? '' : String(Math.round(n / 100));
}

/** Euros as typed ("95", "95,5") → cents as text; empty → empty; not a number → null. */
export function rateSetting(input: string): string | null {
  const t = input.trim().replace(',', '.');
  if (t === '') return '';
  if (!/^\d+(\.\d*)?$/.test(t)) return null;
  return String(Math.round(Number(t) * 100));
}
