// The view table: navigation order, G-then-digit order, module switches and groups.

export type ViewGroup = 'arbeit' | 'finanzen' | 'system';

export interface ViewDef {
  view: string;
  label: string;
  module: string | null;
  group: ViewGroup;
}

export const VIEWS: readonly ViewDef[] = [
  { view: 'dashboard', label: 'Übersicht', module: null, group: 'arbeit' },
  { view: 'mail', label: 'Mail', module: 'mail', group: 'arbeit' },
  { view: 'messenger', label: 'Messenger', module: 'messenger', group: 'arbeit' },
  { view: 'calendar', label: 'Kalender', module: 'calendar', group: 'arbeit' },
  { view: 'contacts', label: 'Kontakte', module: 'crm', group: 'arbeit' },
  { view: 'companies', label: 'Firmen', module: 'crm', group: 'arbeit' },
  { view: 'pipeline', label: 'Pipeline', module: 'crm', group: 'arbeit' },
  { view: 'orders', label: 'Aufträge', module: 'projects', group: 'arbeit' },
  { view: 'tasks', label: 'Aufgaben', module: 'projects', group: 'arbeit' },
  { view: 'zeiten', label: 'Zeiten', module: 'projects', group: 'arbeit' },
  { view: 'files', label: 'Dokumente', module: 'documents', group: 'arbeit' },
  { view: 'invoices', label: 'Rechnungen', module: 'invoices', group: 'finanzen' },
  { view: 'expenses', label: 'Ausgaben', module: 'expenses', group: 'finanzen' },
  { view: 'shop', label: 'Verkaufskanäle', module: 'commerce', group: 'finanzen' },
  { view: 'lager', label: 'Lager', module: 'commerce', group: 'finanzen' },
  { view: 'dunning', label: 'Mahnwesen', module: 'invoices', group: 'finanzen' },
  { view: 'gewinn', label: 'Gewinn', module: 'commerce', group: 'finanzen' },
  { view: 'reports', label: 'Auswertungen', module: 'invoices', group: 'finanzen' },
  { view: 'glossar', label: 'Begriffe', module: null, group: 'finanzen' },
  { view: 'automations', label: 'Automatisierungen', module: 'automations', group: 'system' },
  { view: 'ai', label: 'KI', module: null, group: 'system' },
  { view: 'notifications', label: 'Benachrichtigungen', module: null, group: 'system' },
  { view: 'papierkorb', label: 'Papierkorb', module: null, group: 'system' },
  { view: 'settings', label: 'Einstellungen', module: null, group: 'system' },
  { view: 'members', label: 'Mitglieder', module: null, group: 'system' },
  { view: 'geteilt', label: 'Geteilte Bereiche', module: null, group: 'system' },
  { view: 'theme', label: 'Darstellung', module: null, group: 'system' },
];

export const GROUP_HEADINGS: Record<'arbeit' | 'finanzen', string> = { arbeit: 'Arbeit', finanzen: 'Finanzen' };

export const WIDE_VIEWS = new Set(['dashboard', 'invoices', 'mail', 'calendar', 'pipeline', 'orders', 'reports', 'expenses']);

/** System views open the settings view on a fixed tab; "settings" keeps the stored tab. */
export const SYSTEM_VIEW_TAB: Record<string, string> = {
  automations: 'automationen',
  ai: 'ki',
  notifications: 'benachrichtigungen',
  papierkorb: 'papierkorb',
  members: 'mitglieder',
  geteilt: 'geteilt',
  theme: 'darstellung',
};

export function viewDef(view: string): ViewDef | undefined {
  return VIEWS.find((v) => v.view === view);
}

/** Switched per view: only an explicit false in `modules` hides a switchable view. */
export function isSwitchedOn(modules: unknown, view: string): boolean {
  const def = viewDef(view);
  if (!def) return false;
  if (!def.module) return true;
  const m = modules && typeof modules === 'object' && !Array.isArray(modules) ? (modules as Record<string, unknown>) : {};
  return m[view] !== false;
}

/** Visible views in table order, given which views this build contains. */
export function visibleViews(modules: unknown, built: (view: string) => boolean): ViewDef[] {
  return VIEWS.filter((v) => built(v.view) && isSwitchedOn(modules, v.view));
}

/** The view to show: the requested one when visible, else the dashboard. */
export function guardView(view: string, modules: unknown, built: (view: string) => boolean): string {
  return built(view) && isSwitchedOn(modules, view) ? view : 'dashboard';
}

export const ENTITY_VIEW: Record<string, string> = {
  contact: 'contacts',
  company: 'companies',
  deal: 'pipeline',
  task: 'tasks',
  project: 'tasks',
  file: 'files',
  order: 'orders',
  invoice: 'invoices',
  document: 'invoices',
  expense: 'expenses',
  shop_order: 'shop',
  mail_thread: 'mail',
  calendar_event: 'calendar',
  messenger_chat: 'messenger',
};
