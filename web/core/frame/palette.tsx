// Command palette: commands and visible views filtered by label; from two characters on, search hits.
import type { ReactElement } from 'react';
import { useEffect, useMemo, useState, type KeyboardEvent } from 'react';
import { useQuery } from '@tanstack/react-query';
import { Command, FileQuestion, Mail, UserPlus } from 'lucide-react';
import { clientFor } from '../clients';
import { useFrame } from './context';
import { ENTITY_ICONS, ENTITY_LABELS, VIEW_ICONS } from './icons';
import { isBuilt } from './built-views';

export interface SearchHit { entity_type: string; entity_id: string; title: string | null; subtitle: string | null }

type Row =
  | { kind: 'cmd'; key: string; label: string; hint: string; icon: ReactElement; run: () => void }
  | { kind: 'hit'; key: string; hit: SearchHit };

export function useSearch(workspaceId: string, query: string) {
  const q = query.trim();
  return useQuery({
    queryKey: ['search', workspaceId, q],
    enabled: q.length >= 2,
    staleTime: 10_000,
    retry: 0,
    queryFn: async (): Promise<SearchHit[]> => {
      const { data, error } = await clientFor(workspaceId).rpc('search', { p_workspace_id: workspaceId, p_query: q });
      if (error) throw new Error(error.message);
      return Array.isArray(data) ? (data as SearchHit[]) : [];
    },
  });
}

export default function Palette({ onClose }: { onClose: () => void }) {
  const f = useFrame();
  const [query, setQuery] = useState('');
  const [sel, setSel] = useState(0);
  const search = useSearch(f.workspace.id, query);
  const q = query.trim().toLowerCase();

  const rows = useMemo<Row[]>(() => {
    const cmds: Row[] = [];
    if (isBuilt('mail')) cmds.push({ kind: 'cmd', key: 'c-mail', label: 'Mail schreiben', hint: 'Aktion', icon: <Mail size={16} />, run: () => f.switchView('mail', 'compose') });
    if (isBuilt('contacts')) cmds.push({ kind: 'cmd', key: 'c-contact', label: 'Neuer Kontakt', hint: 'Aktion', icon: <UserPlus size={16} />, run: () => f.switchView('contacts', 'new') });
    for (const v of f.visible) {
      const Icon = VIEW_ICONS[v.view] ?? Command;
      cmds.push({ kind: 'cmd', key: `v-${v.view}`, label: v.label, hint: 'Modul', icon: <Icon size={16} />, run: () => f.switchView(v.view) });
    }
    const filtered = cmds.filter((c) => c.kind === 'cmd' && c.label.toLowerCase().includes(q));
    const hits: Row[] = q.length >= 2 && !search.isError ? (search.data ?? []).map((h) => ({ kind: 'hit', key: `h-${h.entity_type}-${h.entity_id}`, hit: h })) : [];
    return [...filtered, ...hits];
  }, [f, q, search.data, search.isError]);

  useEffect(() => setSel(0), [query]);

  function run(r: Row | undefined) {
    if (!r) return;
    onClose();
    if (r.kind === 'cmd') r.run();
    else f.openEntity(r.hit.entity_type, r.hit.entity_id);
  }

  function onKey(e: KeyboardEvent) {
    if (e.key === 'ArrowDown') { e.preventDefault(); setSel((s) => Math.min(s + 1, Math.max(rows.length - 1, 0))); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); setSel((s) => Math.max(s - 1, 0)); }
    else if (e.key === 'Enter') { e.preventDefault(); run(rows[sel]); }
    else if (e.key === 'Escape') { e.preventDefault(); onClose(); }
  }

  const searched = q.length >= 2 && (search.isFetched || search.isError);
  return (
    <div className="backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div className="card palette" role="dialog" aria-modal="true" aria-label="Befehlspalette">
        <input autoFocus placeholder="Springen, anlegen oder suchen…" value={query} onChange={(e) => setQuery(e.target.value)} onKeyDown={onKey}
          role="combobox" aria-expanded="true" aria-controls="palette-list" />
        <ul id="palette-list" role="listbox">
          {rows.map((r, i) => (
            <li key={r.key} role="option" aria-selected={i === sel} onMouseEnter={() => setSel(i)} onClick={() => run(r)}>
              {r.kind === 'cmd' ? (
                <>{r.icon}<span className="spacer">{r.label}</span><small className="muted">{r.hint}</small></>
              ) : (
                <HitRow hit={r.hit} />
              )}
            </li>
          ))}
          {rows.length === 0 && (
            <li className="muted" aria-disabled="true">
              {searched ? `Nichts gefunden für „${query.trim()}".` : 'Tippe, um zu suchen.'}
            </li>
          )}
        </ul>
        <footer><span>Befehle</span><span>↑↓ navigieren</span><span>↵ öffnen</span><span>esc schließen</span></footer>
      </div>
    </div>
  );
}

function HitRow({ hit }: { hit: SearchHit }) {
  const Icon = ENTITY_ICONS[hit.entity_type] ?? FileQuestion;
  return (
    <>
      <Icon size={16} />
      <span className="spacer" style={{ minWidth: 0 }}>
        <span className="ellipsis" style={{ display: 'block' }}>{hit.title || '(ohne Titel)'}</span>
        {hit.subtitle && <small className="muted ellipsis" style={{ display: 'block' }}>{hit.subtitle}</small>}
      </span>
      <small className="muted">{ENTITY_LABELS[hit.entity_type] ?? hit.entity_type}</small>
    </>
  );
}
