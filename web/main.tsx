import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { QueryClientProvider } from '@tanstack/react-query';
import './lib/ui/styles.css';
import { loadDefaultInstance } from './core/config';
import { initRegistry } from './core/clients';
import { makeQueryClient } from './core/query-client';
import { startSession } from './core/session';
import { appearance } from './core/appearance/appearance';
import Gate from './core/gate/gate';
import { Toasts } from './lib/ui/toast';
import { askWindowTitle } from './core/desktop/desktop';

async function boot() {
  const root = createRoot(document.getElementById('root')!);
  // The advertising-account pop-up returns here only to hand back its result; it starts nothing.
  if (new URLSearchParams(location.search).has('meta_oauth')) return;
  appearance.apply();
  document.title = `Kontorra ${__APP_VERSION__}`;
  askWindowTitle(document.title);
  try {
    initRegistry(await loadDefaultInstance());
  } catch {
    root.render(
      <div className="gate"><div className="card"><h1>Keine Verbindung</h1><p className="muted">Der Server ist gerade nicht erreichbar. Bitte lade die Seite gleich neu.</p></div></div>,
    );
    return;
  }
  startSession();
  const queryClient = makeQueryClient();
  root.render(
    <StrictMode>
      <QueryClientProvider client={queryClient}>
        <Gate />
        <Toasts />
      </QueryClientProvider>
    </StrictMode>,
  );
}

void boot();
