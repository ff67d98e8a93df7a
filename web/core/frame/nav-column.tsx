import { EyeOff, Keyboard, LogOut, Search, Settings, X } from 'lucide-react';
import { useQueryClient } from '@tanstack/react-query';
import { Button } from '../../lib/ui/ui';
import { defaultClient } from '../clients';
import { prefs } from '../prefs/store';
import { appearance } from '../appearance/appearance';
import Switcher from '../workspaces/switcher';
import { useFrame } from './context';
import { GROUP_HEADINGS, SYSTEM_VIEW_TAB, viewDef } from './views';
import { VIEW_ICONS } from './icons';

export async function signOut(): Promise<void> {
  appearance.reset();
  await prefs.flush();
  prefs.clear();
  await defaultClient().auth.signOut();
}

export default function NavColumn({ hidden, open, onClose, onPalette, onHelp, onHide, onNewWorkspace }:
  { hidden: boolean; open: boolean; onClose: () => void; onPalette: () => void; onHelp: () => void; onHide: () => void; onNewWorkspace: () => void }) {
  const f = useFrame();
  const qc = useQueryClient();
  const settingsActive = f.view === 'settings' || f.view in SYSTEM_VIEW_TAB;
  return (
    <nav className={open ? 'nav open' : 'nav'} aria-label="Navigation" hidden={hidden}>
      <div className="nav-top">
        <Button variant="ghost" small aria-label="Tastenkombinationen" title="Tastenkombinationen" onClick={onHelp}><Keyboard size={16} /></Button>
        <Button variant="ghost" small aria-label="Menü ausblenden" title="Menü ausblenden" onClick={onHide}><EyeOff size={16} /></Button>
        <Button variant="ghost" small className="only-narrow" aria-label="Menü schließen" title="Menü schließen" onClick={onClose}><X size={16} /></Button>
      </div>
      <Switcher workspaces={f.workspaces} active={f.workspace} onSwitch={f.switchWorkspace} onNew={onNewWorkspace} />
      <button type="button" className="btn" style={{ justifyContent: 'flex-start' }} onClick={onPalette}>
        <Search size={15} /> <span className="spacer" style={{ textAlign: 'left' }}>Suchen oder Befehl…</span> <kbd>⌘K</kbd>
      </button>
      {(['arbeit', 'finanzen'] as const).map((g) => {
        const items = f.visible.filter((v) => viewDef(v.view)?.group === g);
        if (!items.length) return null;
        return (
          <div key={g}>
            <div className="nav-group">{GROUP_HEADINGS[g]}</div>
            {items.map((v) => {
              const Icon = VIEW_ICONS[v.view];
              return (
                <button key={v.view} type="button" className="nav-item" aria-current={f.view === v.view ? 'page' : undefined} onClick={() => f.switchView(v.view)}>
                  {Icon && <Icon size={16} />} {v.label}
                </button>
              );
            })}
          </div>
        );
      })}
      <div className="nav-foot">
        <button type="button" className="nav-item" aria-current={settingsActive ? 'page' : undefined} onClick={() => f.switchView('settings')}>
          <Settings size={16} /> Einstellungen
        </button>
        <div className="nav-email" title={f.email}>{f.email}</div>
        <button type="button" className="nav-item" onClick={() => void signOut().then(() => qc.clear())}>
          <LogOut size={16} /> Abmelden
        </button>
        <small className="muted" style={{ padding: '0 0.6rem' }} title={`Build ${__APP_VERSION__}`}>Fassung {__APP_VERSION__}</small>
      </div>
    </nav>
  );
}
