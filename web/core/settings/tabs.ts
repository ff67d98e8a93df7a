// Settings tabs in display order. Tabs whose content is not in this build yet are left out here.
import { SYSTEM_VIEW_TAB } from '../frame/views';

export interface SettingsTab { key: string; label: string; built: boolean }

export const SETTINGS_TABS: SettingsTab[] = [
  { key: 'bereich', label: 'Bereich', built: true },
  { key: 'firma', label: 'Firma & Recht', built: true },
  { key: 'dokumente', label: 'Dokumente', built: true },
  { key: 'steuern', label: 'Steuern & Konten', built: true },
  { key: 'mail', label: 'Mail', built: false },
  { key: 'daten', label: 'Daten & Aufbewahrung', built: true },
  { key: 'automationen', label: 'Automatisierungen', built: false },
  { key: 'ki', label: 'KI', built: false },
  { key: 'benachrichtigungen', label: 'Benachrichtigungen', built: true },
  { key: 'papierkorb', label: 'Papierkorb', built: true },
  { key: 'mitglieder', label: 'Mitglieder', built: false },
  { key: 'geteilt', label: 'Geteilte Bereiche', built: false },
  { key: 'darstellung', label: 'Darstellung', built: true },
];

export interface TabContext { invoicesOn: boolean; automationsOn: boolean; remote: boolean }

export function visibleTabs(ctx: TabContext): SettingsTab[] {
  return SETTINGS_TABS.filter((t) => {
    if (!t.built) return false;
    if (t.key === 'dokumente' && !ctx.invoicesOn) return false;
    if (t.key === 'automationen' && !ctx.automationsOn) return false;
    if (t.key === 'daten' && ctx.remote) return false;
    return true;
  });
}

/** The tab to show: fixed by a system view, else the stored one when it is a tab, else "firma" (or the first shown). */
export function activeTab(view: string, stored: unknown, shown: SettingsTab[]): string {
  const fixed = SYSTEM_VIEW_TAB[view];
  const want = fixed ?? (typeof stored === 'string' && SETTINGS_TABS.some((t) => t.key === stored) ? stored : 'firma');
  if (shown.some((t) => t.key === want)) return want;
  return shown[0]?.key ?? want;
}
