import { lazy, Suspense } from 'react';
import type { ReactElement } from 'react';
import { Bell, Bot, Building2, Database, FileText, Mail, Palette, Percent, Share2, Trash2, Users, Workflow, Scale } from 'lucide-react';
import { Spinner, Tabs } from '../../lib/ui/ui';
import { useFrame } from '../frame/context';
import { usePref } from '../prefs/use-pref';
import { reg } from '../clients';
import { isSwitchedOn } from '../frame/views';
import { activeTab, visibleTabs } from './tabs';
import { ProfileDraftProvider } from '../../modules/settings/profile-draft';
import type { ViewProps } from '../frame/view-registry';

const AppearanceTab = lazy(() => import('../appearance/appearance-tab'));
const BereichTab = lazy(() => import('../../modules/settings/bereich-tab'));
const FirmaTab = lazy(() => import('../../modules/settings/firma-tab'));
const DatenTab = lazy(() => import('../../modules/settings/daten-tab'));
const TrashView = lazy(() => import('../../modules/documents/trash-view'));
const ProgrammSection = lazy(() => import('../desktop/programm-section'));
const DokumenteTab = lazy(() => import('../../modules/invoices/settings/dokumente-tab'));
const SteuernTab = lazy(() => import('../../modules/invoices/settings/steuern-tab'));
const LayoutsSection = lazy(() => import('../../modules/print/layouts-tab'));

const ICONS: Record<string, ReactElement> = {
  bereich: <Building2 size={15} />, firma: <Scale size={15} />, dokumente: <FileText size={15} />, steuern: <Percent size={15} />,
  mail: <Mail size={15} />, daten: <Database size={15} />, automationen: <Workflow size={15} />, ki: <Bot size={15} />,
  benachrichtigungen: <Bell size={15} />, papierkorb: <Trash2 size={15} />, mitglieder: <Users size={15} />, geteilt: <Share2 size={15} />,
  darstellung: <Palette size={15} />,
};

const TAB_SCREENS: Record<string, ReactElement> = {
  darstellung: <AppearanceTab />,
  benachrichtigungen: <ProgrammSection />,
  bereich: <BereichTab />,
  firma: <FirmaTab />,
  daten: <DatenTab />,
  papierkorb: <TrashView />,
  dokumente: <div className="stack"><DokumenteTab /><LayoutsSection /></div>,
  steuern: <SteuernTab />,
};

export default function SettingsView({ view }: ViewProps) {
  const f = useFrame();
  const [stored, setStored] = usePref<string>('settings.tab', 'firma', (v) => typeof v === 'string');
  const shown = visibleTabs({
    invoicesOn: isSwitchedOn(f.workspace.modules, 'invoices'),
    automationsOn: isSwitchedOn(f.workspace.modules, 'automations'),
    remote: reg().isRemote(f.workspace.id),
  });
  const tab = activeTab(view, stored, shown);
  const label = shown.find((t) => t.key === tab)?.label ?? '';

  function choose(k: string) {
    setStored(k);
    if (view !== 'settings') f.switchView('settings');
  }

  return (
    <div className="stack">
      <div>
        <h1>Einstellungen</h1>
        <p className="muted" style={{ margin: 0 }}>{label} — Änderungen speicherst du über die Leiste unten, sobald du etwas geändert hast.</p>
      </div>
      <Tabs tabs={shown.map((t) => ({ key: t.key, label: t.label, icon: ICONS[t.key] }))} active={tab} onChange={choose} />
      <ProfileDraftProvider key={f.workspace.id}>
        <Suspense fallback={<Spinner />}>{TAB_SCREENS[tab] ?? null}</Suspense>
      </ProfileDraftProvider>
    </div>
  );
}
