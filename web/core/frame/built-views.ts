// Views whose module is not in this build yet. They stay out of the navigation, the palette and
// the G-shortcuts. Remove a view here when its module lands.
export const NOT_BUILT: ReadonlySet<string> = new Set([
  'mail', 'messenger', 'calendar', 'pipeline', 'orders', 'tasks', 'zeiten',
  'expenses', 'shop', 'lager', 'dunning', 'gewinn', 'reports',
  'automations', 'ai', 'notifications', 'members', 'geteilt',
]);

// Build setting for the browser tests: views listed here count as built and show an empty placeholder,
// so that module switches can be exercised before the modules exist.
const preview = new Set(
  (import.meta.env?.VITE_KONTORRA_PREVIEW_VIEWS ?? '')
    .split(',')
    .map((s: string) => s.trim())
    .filter(Boolean),
);

export function isBuilt(view: string): boolean {
  return !NOT_BUILT.has(view) || preview.has(view);
}

export function isPreview(view: string): boolean {
  return NOT_BUILT.has(view) && preview.has(view);
}
