// Profile, preferences and appearance of the signed-in user, loaded once per frame.
import { useEffect, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { defaultClient } from '../clients';
import { prefs } from '../prefs/store';
import { appearance, type Appearance } from '../appearance/appearance';

const THEME_WRITE_MS = 600;

export function useUserData(userId: string): boolean {
  const [ready, setReady] = useState(false);
  const qc = useQueryClient();

  useEffect(() => {
    const client = defaultClient();
    let alive = true;
    let themeTimer: ReturnType<typeof setTimeout> | null = null;
    appearance.bindUser(userId);
    appearance.apply();

    const writeTheme = (a: Appearance) => {
      if (themeTimer) clearTimeout(themeTimer);
      themeTimer = setTimeout(() => {
        // A failed write is ignored; the next change writes again.
        void client.from('profiles').update({ theme: { mode: a.mode, vars: a.vars } }).eq('id', userId).then(() => {});
      }, THEME_WRITE_MS);
    };

    void (async () => {
      const { data } = await client.from('profiles').select('ui_prefs, theme').eq('id', userId).maybeSingle();
      if (!alive) return;
      prefs.load(userId, data?.ui_prefs, async (patch) => {
        const { error } = await client.rpc('set_ui_pref', { p_patch: patch });
        if (error) throw new Error(error.message);
      });
      const theme = data?.theme as { mode?: unknown; vars?: unknown } | null | undefined;
      if (theme && typeof theme === 'object' && ('mode' in theme || 'vars' in theme)) {
        appearance.adopt({ mode: theme.mode as Appearance['mode'], vars: theme.vars as Appearance['vars'] });
      } else {
        const a = appearance.get();
        void client.from('profiles').update({ theme: { mode: a.mode, vars: a.vars } }).eq('id', userId).then(() => {});
      }
      appearance.setOnChange(writeTheme);
      setReady(true);
    })();

    const ch = client
      .channel('workspaces-live')
      .on('postgres_changes', { event: '*', schema: 'public', table: 'workspaces' }, () => {
        void qc.invalidateQueries({ queryKey: ['workspaces'] });
      })
      .on('postgres_changes', { event: '*', schema: 'public', table: 'workspace_members' }, () => {
        void qc.invalidateQueries({ queryKey: ['workspaces'] });
        void qc.invalidateQueries({ queryKey: ['members'] });
      })
      .subscribe();

    return () => {
      alive = false;
      appearance.setOnChange(null);
      if (themeTimer) clearTimeout(themeTimer);
      void client.removeChannel(ch);
    };
  }, [userId, qc]);

  return ready;
}
