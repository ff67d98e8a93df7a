import { createContext, useContext } from 'react';
import type { Workspace } from '../workspaces/api';

export interface FrameApi {
  userId: string;
  email: string;
  workspace: Workspace;
  workspaces: Workspace[];
  view: string;
  /** Records open per view in the active workspace (orders, invoices, mail, companies and others). */
  openRecord: (view: string) => string | null;
  setOpenRecord: (view: string, id: string | null) => void;
  switchView: (view: string, intent?: string) => void;
  /** The intent a view was opened with; the view reads it once and clears it. */
  takeIntent: (view: string) => string | null;
  switchWorkspace: (id: string) => void;
  openEntity: (type: string, id?: string | null) => void;
  /** Navigation requests of the dashboard: ("workspace", id), (view, id) or "view[:intent]". */
  navigate: (target: string, id?: string | null) => void;
  visible: { view: string; label: string }[];
}

export const FrameContext = createContext<FrameApi | null>(null);

export function useFrame(): FrameApi {
  const f = useContext(FrameContext);
  if (!f) throw new Error('useFrame outside the frame');
  return f;
}
