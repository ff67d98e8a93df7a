// Tab "Bereich": description and hourly rate for the AI, visible modules, look of the workspace.
import { useEffect, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { Input } from '../../lib/ui/ui';
import { toast } from '../../lib/ui/toast';
import { isHexColor } from '../../lib/color';
import { clientFor } from '../../core/clients';
import { useFrame } from '../../core/frame/context';
import { VIEWS, GROUP_HEADINGS, isSwitchedOn } from '../../core/frame/views';
import { VIEW_ICONS } from '../../core/frame/icons';
import { isBuilt } from '../../core/frame/built-views';
import type { Workspace } from '../../core/workspaces/api';
import { ImageField } from './image-field';
import { LField, Switch } from './form-bits';
import { Section } from './section';
import { useProfileDraft } from './profile-draft';
import { DEFAULT_COLOR, initials } from './profile';
import { patchWorkspace, rateInput, rateSetting, useWorkspaceSetting, WORKSPACE_LIST_KEYS } from './workspace-setting';

export default function BereichTab() {
  const ws = useFrame().workspace;
  return (
    <div className="stack">
      <ProfileSection ws={ws} />
      <ModulesSection ws={ws} />
      <LookSection />
    </div>
  );
}

function ProfileSection({ ws }: { ws: Workspace }) {
  const [profil, setProfil] = useWorkspaceSetting(ws, 'profil', '');
  const [rate, setRate] = useWorkspaceSetting(ws, 'stundensatz_cents', '');
  const [text, setText] = useState(profil);
  const [rateText, setRateText] = useState(rateInput(rate));
  const rateFocused = useRef(false);
  // Writes go out one after another so a fast typist's last value is the one that stays.
  const writes = useRef<Promise<unknown>>(Promise.resolve());

  useEffect(() => setText(profil), [profil]);
  useEffect(() => {
    if (!rateFocused.current) setRateText(rateInput(rate));
  }, [rate]);
  const rateBad = rateSetting(rateText) === null;

  return (
    <Section title="Was macht dieser Bereich?" hint="Die KI liest diese Beschreibung mit, damit ihre Vorschläge zu deinem Gewerbe passen.">
      <textarea className="input" rows={4} aria-label="Was macht dieser Bereich?" value={text}
        placeholder="z. B. Webdesign und Pflege von Shops für Handwerksbetriebe in der Region"
        onChange={(e) => setText(e.target.value)} onBlur={() => { if (text !== profil) void setProfil(text); }} />
      <LField label="Standard-Stundensatz (netto, optional)"
        hint={rateBad ? <span className="err">Bitte einen Betrag in Euro eingeben, z. B. 95.</span> : 'Die KI nutzt ihn für Preisschätzungen. Bestehende Aufträge behalten ihren eigenen Satz.'}>
        <div className="row" style={{ flexWrap: 'nowrap' }}>
          <Input inputMode="decimal" value={rateText} style={{ maxWidth: '10rem' }} aria-invalid={rateBad}
            onFocus={() => { rateFocused.current = true; }} onBlur={() => { rateFocused.current = false; setRateText(rateInput(rate)); }}
            onChange={(e) => {
              setRateText(e.target.value);
              const cents = rateSetting(e.target.value);
              if (cents !== null && cents !== rate) writes.current = writes.current.then(() => setRate(cents));
            }} />
          <span className="muted">€ / Std.</span>
        </div>
      </LField>
    </Section>
  );
}

function ModulesSection({ ws }: { ws: Workspace }) {
  const qc = useQueryClient();
  const [pending, setPending] = useState<string | null>(null);

  async function toggle(view: string, on: boolean) {
    setPending(view);
    patchWorkspace(qc, ws.id, (w) => ({ ...w, modules: { ...(w.modules ?? {}), [view]: on } }));
    const { error } = await clientFor(ws.id).rpc('set_workspace_modules', { p_workspace_id: ws.id, p_patch: { [view]: on } });
    if (error) toast(`Nicht gespeichert: ${error.message}`, { error: true });
    await Promise.all(WORKSPACE_LIST_KEYS.map((k) => qc.invalidateQueries({ queryKey: [...k] })));
    setPending(null);
  }

  return (
    <Section title="Sichtbare Module" hint="Schalte aus, was dieser Bereich nicht braucht. Es verschwindet nur aus dem Menü — vorhandene Daten bleiben erhalten und lassen sich jederzeit wieder einblenden.">
      {(['arbeit', 'finanzen'] as const).map((group) => ({ group, views: VIEWS.filter((v) => v.group === group && v.module && isBuilt(v.view)) }))
        .filter((g) => g.views.length > 0).map(({ group, views }) => (
        <div key={group} className="stack" style={{ gap: '0.25rem' }}>
          <h3 className="nav-group" style={{ margin: '0.25rem 0' }}>{GROUP_HEADINGS[group]}</h3>
          <div className="switch-grid">
            {views.map((v) => {
              const Icon = VIEW_ICONS[v.view];
              return (
                <Switch key={v.view} on={isSwitchedOn(ws.modules, v.view)} disabled={pending === v.view}
                  label={<>{Icon && <Icon size={16} />}{v.label}</>} onChange={(on) => void toggle(v.view, on)} />
              );
            })}
          </div>
        </div>
      ))}
    </Section>
  );
}

function LookSection() {
  const { draft, set, setCompany } = useProfileDraft();
  const colour = draft.accent_color ?? '';
  const valid = isHexColor(colour.trim());
  const badge = typeof draft.company.badge === 'string' && draft.company.badge ? draft.company.badge : undefined;
  const preview = badge
    ? <img src={badge} alt="Bereichsbild" className="image-preview round" />
    : <div className="image-preview round avatar-preview" style={{ background: valid ? colour.trim() : DEFAULT_COLOR }}>{initials(draft.name)}</div>;
  return (
    <Section title="Darstellung des Bereichs" hint="Farbe und Symbol machen oben links sofort sichtbar, in welchem Bereich du gerade bist.">
      <LField label="Bereichsfarbe"
        hint={colour.trim() && !valid ? 'Keine gültige Farbe (# und sechs Hex-Ziffern) — der Bereich wird ohne eigene Farbe gespeichert.' : undefined}>
        <div className="row" style={{ flexWrap: 'nowrap' }}>
          <input type="color" aria-label="Farbwähler" value={valid ? colour.trim() : DEFAULT_COLOR} onChange={(e) => set({ accent_color: e.target.value })} />
          <Input value={colour} placeholder="#6d28d9" style={{ maxWidth: '10rem' }} onChange={(e) => set({ accent_color: e.target.value })} />
        </div>
      </LField>
      <ImageField label="Bereichsbild (Symbol)" value={badge} uploadLabel="Bild hochladen" replaceLabel="Anderes Bild"
        accept="image/png,image/jpeg,image/svg+xml,image/webp" preview={preview} onChange={(v) => setCompany({ badge: v ?? '' })} />
    </Section>
  );
}
