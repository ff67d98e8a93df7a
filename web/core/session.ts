// Session state of the default instance, subscribed the moment the client exists:
// the recovery event fires during the client's start and would be missed by a later subscriber.
import { useSyncExternalStore } from 'react';
import type { Session } from '@supabase/supabase-js';
import { reg } from './clients';

interface SessionState {
  ready: boolean;
  session: Session | null;
  recovery: boolean;
}

let state: SessionState = { ready: false, session: null, recovery: false };
const listeners = new Set<() => void>();

function set(patch: Partial<SessionState>) {
  state = { ...state, ...patch };
  for (const l of listeners) l();
}

export function startSession(): void {
  // A recovery link lands with type=recovery in the fragment; the client clears it while reading.
  const frag = new URLSearchParams(location.hash.replace(/^#/, ''));
  if (frag.get('type') === 'recovery' && frag.get('access_token')) state = { ...state, recovery: true };
  const auth = reg().default.auth;
  auth.onAuthStateChange((event, session) => {
    if (event === 'PASSWORD_RECOVERY') set({ session, recovery: true, ready: true });
    else if (event === 'SIGNED_OUT') set({ session: null, recovery: false, ready: true });
    else set({ session, ready: true });
  });
  void auth.getSession().then(({ data }) => set({ session: data.session, ready: true }));
}

export function leaveRecovery(): void {
  set({ recovery: false });
}

export function useSessionState(): SessionState {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => state,
  );
}
