// View → lazily loaded screen. A module adds its line here when it lands (and leaves built-views.ts).
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';

export interface ViewProps {
  view: string;
}

type LazyView = LazyExoticComponent<ComponentType<ViewProps>>;

const overview = lazy(() => import('../overview/overview-placeholder'));
const settings = lazy(() => import('../settings/settings-view'));
const preview = lazy(() => import('./preview-view'));
const contacts = lazy(() => import('../../modules/contacts/contacts-view'));
const companies = lazy(() => import('../../modules/contacts/companies-view'));
const documents = lazy(() => import('../../modules/documents/documents-view'));
const invoices = lazy(() => import('../../modules/invoices/invoices-view'));
const glossar = lazy(() => import('../../modules/glossary/glossary-view'));

const SCREENS: Record<string, LazyView> = {
  dashboard: overview,
  settings,
  contacts,
  companies,
  files: documents,
  invoices,
  glossar,
  automations: settings,
  ai: settings,
  notifications: settings,
  papierkorb: settings,
  members: settings,
  geteilt: settings,
  theme: settings,
};

export function screenFor(view: string): LazyView {
  return SCREENS[view] ?? preview;
}
