import { describe, expect, it } from 'vitest';
import { parseNavState } from './nav-state';
import { guardView, isSwitchedOn, visibleViews, VIEWS } from './views';
import { entityTarget, readDashboardRequest } from './entity-nav';
import { activeTab, visibleTabs, SETTINGS_TABS } from '../settings/tabs';

const all = () => true;

describe('parseNavState', () => {
  it.each([
    ['missing', null, { view: 'dashboard', activeId: null, open: {} }],
    ['not JSON', '{oops', { view: 'dashboard', activeId: null, open: {} }],
    ['an array', '[1,2]', { view: 'dashboard', activeId: null, open: {} }],
    ['wrong types', '{"view":5,"activeId":7,"open":"x"}', { view: 'dashboard', activeId: null, open: {} }],
    [
      'good, with foreign views and non-text ids dropped',
      JSON.stringify({ view: 'invoices', activeId: 'w1', open: { w1: { invoices: 'i1', tasks: 't1', orders: 5 }, w2: 'bad', w3: { mail: 'm1' } } }),
      { view: 'invoices', activeId: 'w1', open: { w1: { invoices: 'i1' }, w3: { mail: 'm1' } } },
    ],
  ])('%s', (_n, raw, expected) => expect(parseNavState(raw)).toEqual(expected));
});

describe('module switches', () => {
  it.each([
    [{ contacts: false }, 'contacts', false],
    [{ contacts: false }, 'companies', true],
    [{ contacts: 0 }, 'contacts', true],
    [{ contacts: 'false' }, 'contacts', true],
    [{ dashboard: false }, 'dashboard', true],
    [{ settings: false }, 'settings', true],
    [null, 'mail', true],
    [{}, 'unknown-view', false],
  ])('%j: %s visible = %j', (modules, view, on) => expect(isSwitchedOn(modules, view)).toBe(on));

  it('G then 5 with contacts hidden picks the fifth visible view', () => {
    const v = visibleViews({ contacts: false }, all);
    expect(v[4].view).toBe('companies');
    expect(visibleViews({}, all)[4].view).toBe('contacts');
  });

  it('views of a build without the module stay out', () => {
    const v = visibleViews({}, (x) => x === 'dashboard' || x === 'settings');
    expect(v.map((x) => x.view)).toEqual(['dashboard', 'settings']);
  });

  it('guard falls back to the dashboard', () => {
    expect(guardView('contacts', { contacts: false }, all)).toBe('dashboard');
    expect(guardView('contacts', {}, all)).toBe('contacts');
    expect(guardView('contacts', {}, (x) => x !== 'contacts')).toBe('dashboard');
  });

  it('the table has every view once', () => {
    expect(new Set(VIEWS.map((v) => v.view)).size).toBe(VIEWS.length);
  });
});

describe('entityTarget', () => {
  it.each([
    ['invoice', 'i1', { kind: 'view', view: 'invoices', record: 'i1' }],
    ['document', 'd1', { kind: 'view', view: 'invoices', record: 'd1' }],
    ['mail', 't1', { kind: 'view', view: 'mail', record: 't1' }],
    ['mail_message', 'm1', { kind: 'mail_message', messageId: 'm1' }],
    ['messenger_channel', 'c1', { kind: 'view', view: 'messenger', record: null }],
    ['product', 'p1', { kind: 'view', view: 'lager', record: 'p1' }],
    ['deal', 'x1', { kind: 'view', view: 'pipeline' }],
    ['task', null, { kind: 'view', view: 'tasks' }],
    ['contact', null, { kind: 'view', view: 'contacts' }],
    ['alien', 'a1', { kind: 'view', view: 'dashboard' }],
  ])('%s %s', (type, id, target) => expect(entityTarget(type, id)).toEqual(target));
});

describe('settings tabs', () => {
  const ctx = { invoicesOn: true, automationsOn: true, remote: false };
  it.each([
    ['theme', 'ki', 'darstellung'],
    ['settings', 'darstellung', 'darstellung'],
    ['settings', 'quatsch', 'firma'],
  ])('view %s with stored %s → %s', (view, stored, tab) => expect(activeTab(view, stored, visibleTabs(ctx))).toBe(tab));

  it('stored unknown tab reads as firma when firma is shown', () => {
    const shown = SETTINGS_TABS;
    expect(activeTab('settings', 'quatsch', shown)).toBe('firma');
    expect(activeTab('settings', 5, shown)).toBe('firma');
    expect(activeTab('members', 'firma', shown)).toBe('mitglieder');
  });
});

describe('readDashboardRequest', () => {
  it.each([
    ['workspace', 'w2', { kind: 'workspace', id: 'w2' }],
    ['invoices', 'd1', { kind: 'entity', type: 'document', id: 'd1' }],
    ['mail', 't1', { kind: 'entity', type: 'mail_thread', id: 't1' }],
    ['tasks', 'x', { kind: 'view', view: 'tasks' }],
    ['mail:compose', null, { kind: 'view', view: 'mail', intent: 'compose' }],
    ['contacts', null, { kind: 'view', view: 'contacts' }],
  ])('%s %s', (target, id, req) => expect(readDashboardRequest(target, id)).toEqual(req));
});
