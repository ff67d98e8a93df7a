// The profile working copy shared by "Firma & Recht" and "Bereich" (colour and image), with the
// save bar. It resets whenever the stored workspace profile changes.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { SaveBar } from '../../lib/ui/ui';
import { clientFor } from '../../core/clients';
import { useFrame } from '../../core/frame/context';
import type { Workspace } from '../../core/workspaces/api';
import { isDirty, profileJson, profileOf, profileUpdate, type Company, type Profile } from './profile';
import { patchWorkspace, WORKSPACE_LIST_KEYS } from './workspace-setting';

interface ProfileApi {
  draft: Profile;
  stored: Profile;
  set: (patch: Partial<Profile>) => void;
  setCompany: (patch: Company) => void;
}

const Ctx = createContext<ProfileApi | null>(null);

export function useProfileDraft(): ProfileApi {
  const c = useContext(Ctx);
  if (!c) throw new Error('useProfileDraft outside ProfileDraftProvider');
  return c;
}

export function ProfileDraftProvider({ children }: { children: ReactNode }) {
  const ws = useFrame().workspace;
  const qc = useQueryClient();
  const stored = useMemo(() => profileOf(ws as unknown as Record<string, unknown>), [ws]);
  const storedKey = `${ws.id}:${profileJson(stored)}`;
  const [draft, setDraft] = useState(stored);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    setDraft(stored);
    setError(null);
    // Only a change of the stored content resets the copy, not a refetch with equal data.
  }, [storedKey]);
  useEffect(() => () => clearTimeout(savedTimer.current), []);

  const set = useCallback((patch: Partial<Profile>) => setDraft((d) => ({ ...d, ...patch })), []);
  const setCompany = useCallback((patch: Company) => setDraft((d) => ({ ...d, company: { ...d.company, ...patch } })), []);
  const dirty = isDirty(draft, stored);

  async function save() {
    setBusy(true);
    setError(null);
    const update = profileUpdate(draft);
    const { error: err } = await clientFor(ws.id).from('workspaces').update(update).eq('id', ws.id);
    setBusy(false);
    if (err) return setError(`Nicht gespeichert: ${err.message}`);
    patchWorkspace(qc, ws.id, (w) => ({ ...w, ...update } as Workspace));
    // The saved form may differ from the copy (an invalid colour becomes none) while the stored row does not change.
    setDraft(profileOf({ ...(ws as unknown as Record<string, unknown>), ...update }));
    await Promise.all(WORKSPACE_LIST_KEYS.map((k) => qc.invalidateQueries({ queryKey: [...k] })));
    setSaved(true);
    clearTimeout(savedTimer.current);
    savedTimer.current = setTimeout(() => setSaved(false), 2500);
  }

  const api = useMemo(() => ({ draft, stored, set, setCompany }), [draft, stored, set, setCompany]);
  return (
    <Ctx.Provider value={api}>
      {children}
      {error && <p className="err" role="alert">{error}</p>}
      {saved && !dirty && <p className="ok savebar-done" role="status">Gespeichert</p>}
      <SaveBar visible={dirty} text="Ungespeicherte Änderungen" discardLabel="Verwerfen" saveLabel="Speichern" busy={busy}
        onDiscard={() => { setDraft(stored); setError(null); }} onSave={() => void save()} />
    </Ctx.Provider>
  );
}
