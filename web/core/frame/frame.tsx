// The application frame: navigation column, one view for the active workspace, global overlays.
import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Session } from '@supabase/supabase-js';
import { Menu } from 'lucide-react';
import { Button, Spinner } from '../../lib/ui/ui';
import { useWorkspaces, type Workspace } from '../workspaces/api';
import FirstWorkspace from '../workspaces/first-workspace';
import NewWorkspaceDialog from '../workspaces/new-workspace-dialog';
import { appearance } from '../appearance/appearance';
import { clientFor } from '../clients';
import { FrameContext, type FrameApi } from './context';
import { readNavState, writeNavState, REMEMBERED_VIEWS, type NavState } from './nav-state';
import { guardView, visibleViews, WIDE_VIEWS } from './views';
import { isBuilt } from './built-views';
import { entityTarget, readDashboardRequest } from './entity-nav';
import { screenFor } from './view-registry';
import { useUserData } from './use-user-data';
import { useShortcuts } from './shortcuts';
import NavColumn from './nav-column';
import Palette from './palette';
import ShortcutHelp from './shortcut-help';
import { usePref } from '../prefs/use-pref';
import { DesktopFeatures, UpdateBanner } from '../desktop/desktop';

export default function Frame({ session }: { session: Session }) {
  const userId = session.user.id;
  const ready = useUserData(userId);
  const ws = useWorkspaces();
  if (!ready || ws.isPending) return <Spinner page />;
  if (ws.isError) return <div className="gate"><p className="err" role="alert">{ws.error.message}</p></div>;
  return <FrameBody userId={userId} email={session.user.email ?? ''} workspaces={ws.data} />;
}

function FrameBody({ userId, email, workspaces }: { userId: string; email: string; workspaces: Workspace[] }) {
  const initial = useMemo(() => readNavState(userId), [userId]);
  const [view, setView] = useState(initial.view);
  const [activeId, setActiveId] = useState<string | null>(initial.activeId);
  const [open, setOpen] = useState<NavState['open']>(initial.open);
  const [extraOpen, setExtraOpen] = useState<Record<string, string | null>>({});
  const intents = useRef<Record<string, string>>({});
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [newWsOpen, setNewWsOpen] = useState(false);
  const [drawer, setDrawer] = useState(false);
  const [navHidden, setNavHidden] = usePref<boolean>('nav.hidden', false, (v) => typeof v === 'boolean');
  const mainRef = useRef<HTMLElement>(null);

  const active = workspaces.find((w) => w.id === activeId) ?? workspaces[0] ?? null;
  const modules = active?.modules ?? {};
  const shownView = active ? guardView(view, modules, isBuilt) : 'dashboard';
  const visible = useMemo(() => visibleViews(modules, isBuilt), [modules]);

  // Visibility guard: a view switched off in the active workspace falls back to the overview.
  useEffect(() => {
    if (active && shownView !== view) setView(shownView);
  }, [active, shownView, view]);

  useEffect(() => {
    mainRef.current?.scrollTo({ top: 0 });
  }, [shownView]);

  useEffect(() => {
    appearance.setWorkspaceAccent(active?.accent_color);
  }, [active?.accent_color]);

  useEffect(() => {
    writeNavState(userId, { view: shownView, activeId: active?.id ?? activeId, open });
  }, [userId, shownView, active?.id, activeId, open]);

  const switchView = useCallback((v: string, intent?: string) => {
    if (intent) intents.current[v] = intent;
    setView(v);
    setDrawer(false);
  }, []);

  const setOpenRecord = useCallback((v: string, id: string | null) => {
    if (!active) return;
    if ((REMEMBERED_VIEWS as readonly string[]).includes(v)) {
      setOpen((o) => {
        const cur = { ...(o[active.id] ?? {}) } as Record<string, string>;
        if (id) cur[v] = id;
        else delete cur[v];
        return { ...o, [active.id]: cur };
      });
    } else {
      setExtraOpen((o) => ({ ...o, [`${active.id}:${v}`]: id }));
    }
  }, [active]);

  const openRecord = useCallback((v: string) => {
    if (!active) return null;
    const remembered = (open[active.id] as Record<string, string> | undefined)?.[v];
    return remembered ?? extraOpen[`${active.id}:${v}`] ?? null;
  }, [active, open, extraOpen]);

  const openEntity = useCallback((type: string, id?: string | null) => {
    const t = entityTarget(type, id);
    if (t.kind === 'view') {
      if (t.record) setOpenRecord(t.view, t.record);
      switchView(t.view);
      return;
    }
    switchView('mail');
    void clientFor(active?.id).from('mail_messages').select('thread_id').eq('id', t.messageId).maybeSingle()
      .then(({ data }) => { if (data?.thread_id) setOpenRecord('mail', data.thread_id as string); });
  }, [setOpenRecord, switchView]);

  const api: FrameApi | null = active && {
    userId, email, workspace: active, workspaces, view: shownView,
    openRecord, setOpenRecord, switchView,
    takeIntent: (v) => { const i = intents.current[v] ?? null; delete intents.current[v]; return i; },
    switchWorkspace: (id) => { setActiveId(id); setDrawer(false); },
    openEntity,
    navigate: (target, id) => {
      const r = readDashboardRequest(target, id);
      if (r.kind === 'workspace') { setActiveId(r.id); switchView('dashboard'); }
      else if (r.kind === 'entity') openEntity(r.type, r.id);
      else switchView(r.view, r.intent);
    },
    visible: visible.map((v) => ({ view: v.view, label: v.label })),
  };

  useShortcuts({
    visibleViews: visible.map((v) => v.view),
    onView: switchView,
    onPalette: () => setPaletteOpen((o) => !o),
    onHelp: () => setHelpOpen((o) => !o),
    onEscape: () => setHelpOpen(false),
    enabled: !!active,
  });

  if (!active || !api) return <FirstWorkspace onCreated={(w) => setActiveId(w.id)} />;

  const Screen = screenFor(shownView);
  return (
    <FrameContext.Provider value={api}>
      <div className="frame">
        <div className="topbar">
          <Button variant="ghost" small aria-label="Menü öffnen" title="Menü öffnen" onClick={() => setDrawer(true)}><Menu size={18} /></Button>
          <strong className="ellipsis">{active.name}</strong>
        </div>
        {drawer && <div className="drawer-backdrop" onClick={() => setDrawer(false)} />}
        {/* Hidden, not unmounted: showing it again is instant and keeps the switcher's state. */}
        <NavColumn hidden={navHidden} open={drawer} onClose={() => setDrawer(false)} onPalette={() => setPaletteOpen(true)}
          onHelp={() => setHelpOpen(true)} onHide={() => setNavHidden(true)} onNewWorkspace={() => setNewWsOpen(true)} />
        {navHidden && (
          <Button className="nav-show" small aria-label="Menü einblenden" title="Menü einblenden" onClick={() => setNavHidden(false)}><Menu size={16} /></Button>
        )}
        <main className="main" ref={mainRef}>
          <UpdateBanner />
          <div className={WIDE_VIEWS.has(shownView) ? 'main-inner wide' : 'main-inner'}>
            <Suspense fallback={<Spinner />}>
              <Screen view={shownView} />
            </Suspense>
          </div>
        </main>
      </div>
      {paletteOpen && <Palette onClose={() => setPaletteOpen(false)} />}
      {helpOpen && <ShortcutHelp onClose={() => setHelpOpen(false)} />}
      <DesktopFeatures userId={userId} />
      {newWsOpen && <NewWorkspaceDialog onClose={() => setNewWsOpen(false)} onCreated={(w) => setActiveId(w.id)} />}
    </FrameContext.Provider>
  );
}
