// Tab "Daten & Aufbewahrung": database usage of the own instance and retention rules.
import { useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Button, Input, Spinner } from '../../lib/ui/ui';
import { toast } from '../../lib/ui/toast';
import { reg } from '../../core/clients';
import { useFrame } from '../../core/frame/context';
import { useLive } from '../../core/live';
import { Section } from './section';
import { LField } from './form-bits';
import {
  CATEGORIES, FREE_TIER_MB, deleteRule, listRules, loadAvailability, loadUsage, mbText, previewRule, ruleDays, ruleKeys, ruleTitle, saveRule, shareText,
  usageLevel, type Category, type Rule,
} from './data';
import { formatDate } from '../documents/files';

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export default function DatenTab() {
  const ws = useFrame().workspace.id;
  return (
    <div className="stack">
      {!reg().isRemote(ws) && <UsageSection ws={ws} />}
      <RetentionSection ws={ws} />
    </div>
  );
}

const LEVEL_COLOUR = { danger: 'var(--danger)', warn: '#ea580c', ok: 'var(--success)' };

function UsageSection({ ws }: { ws: string }) {
  const usage = useQuery({ queryKey: ['datenbank_nutzung', reg().instanceFor(ws).url], queryFn: () => loadUsage(ws), staleTime: 5 * 60_000 });
  return (
    <Section title="Datenbank" scope="instanz" hint="Wie viel Platz deine Instanz belegt. Anhänge zählen nicht mit — die bleiben beim Mailanbieter.">
      {usage.isPending ? <Spinner /> : usage.isError ? <p className="err" role="alert">{usage.error.message}</p> : (() => {
        const u = usage.data;
        const { share, bar, level } = usageLevel(u.bytes_gesamt);
        return (
          <div className="stack" data-testid="usage">
            <div className="row"><strong style={{ fontSize: '1.25rem' }}>{mbText(u.bytes_gesamt)}</strong><span className="muted">von {FREE_TIER_MB} MB (Gratis-Tarif)</span></div>
            <div className="meter" role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(bar)}>
              <span style={{ width: `${bar}%`, background: LEVEL_COLOUR[level] }} />
            </div>
            <span>{shareText(share)} % belegt{share >= 75 && ' — Zeit zum Aufräumen (Mail → Aufräumen), oder auf einen größeren Tarif wechseln.'}</span>
            <span className="muted">{mbText(u.bytes_mail)} Mail ({u.mails.toLocaleString('de-DE')} Nachrichten) · {mbText(u.bytes_embeddings)} KI-Suchindex</span>
            {share >= 75 && (
              <p className="muted" style={{ margin: 0 }}>
                Platz schaffst du am schnellsten, indem du alte lokale Mail-Kopien entfernen lässt (Einstellungen → Mail → Aufbewahrung):
                die Nachrichten bleiben beim Mailanbieter erhalten, nur die Kopie in der Datenbank verschwindet.
              </p>
            )}
          </div>
        );
      })()}
    </Section>
  );
}

function RetentionSection({ ws }: { ws: string }) {
  const rules = useQuery({ queryKey: ruleKeys.list(ws), queryFn: () => listRules(ws) });
  useLive('aufbewahrung_regeln', [ruleKeys.list(ws)], ws);
  const avail = useQuery({ queryKey: ['aufbewahrung_kategorien', reg().instanceFor(ws).url], queryFn: () => loadAvailability(ws), staleTime: 5 * 60_000 });
  const [editing, setEditing] = useState<string | null>(null);

  return (
    <Section title="Aufbewahrung & Auto-Löschen"
      hint="Nichts hiervon läuft automatisch, bis du es hier einstellst. Geschäftsdaten (Aufträge, Belege, Aufgaben) stehen absichtlich nicht zur Wahl — die dürfen nicht durch eine Frist verschwinden.">
      {rules.isPending ? <Spinner /> : rules.isError ? <p className="err" role="alert">{rules.error.message}</p> : (
        <ul className="doc-rows">
          {CATEGORIES.map((c) => {
            const rule = rules.data.find((r) => r.kategorie === c.key) ?? null;
            return (
              <li key={c.key} className="rule-row" data-kategorie={c.key}>
                {editing === c.key
                  ? <RuleEditor ws={ws} category={c} rule={rule} onClose={() => setEditing(null)} />
                  : <RuleLine ws={ws} category={c} rule={rule} onEdit={() => setEditing(c.key)} />}
                {avail.data?.[c.key] === false && (
                  <small className="muted">Diese Daten liegen noch nicht auf diesem Server — eine Frist greift, sobald das zugehörige Modul da ist.</small>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </Section>
  );
}

function RuleLine({ ws, category, rule, onEdit }: { ws: string; category: Category; rule: Rule | null; onEdit: () => void }) {
  const qc = useQueryClient();
  const [busy, setBusy] = useState(false);
  if (!rule) {
    return (
      <div className="row" style={{ width: '100%' }}>
        <div className="spacer"><strong>{category.label}</strong><div className="muted">{category.hint}</div></div>
        <span className="chip">aus</span>
        <Button small onClick={onEdit}>Frist einstellen</Button>
      </div>
    );
  }
  async function remove() {
    setBusy(true);
    try {
      await deleteRule(ws, rule!.id);
    } catch (e) {
      toast(message(e), { error: true });
    } finally {
      setBusy(false);
      await qc.invalidateQueries({ queryKey: ruleKeys.list(ws) });
    }
  }
  return (
    <div className="row" style={{ width: '100%' }}>
      <div className="spacer">
        <strong>{ruleTitle(category, rule)}</strong>
        <div className="muted">{rule.zuletzt_lauf ? `zuletzt ${formatDate(rule.zuletzt_lauf)}: ${rule.zuletzt_geloescht ?? 0} entfernt` : category.hint}</div>
      </div>
      <Button small onClick={onEdit}>Bearbeiten</Button>
      <Button small variant="ghost" busy={busy} title="Auto-Löschen für diese Kategorie wieder ausschalten"
        aria-label="Auto-Löschen für diese Kategorie wieder ausschalten" onClick={() => void remove()}>Ausschalten</Button>
    </div>
  );
}

function RuleEditor({ ws, category, rule, onClose }: { ws: string; category: Category; rule: Rule | null; onClose: () => void }) {
  const qc = useQueryClient();
  const [days, setDays] = useState(String(rule?.tage ?? 90));
  const [onlyRead, setOnlyRead] = useState(rule?.nur_gelesene ?? true);
  const [preview, setPreview] = useState<number | null>(null);
  const [busy, setBusy] = useState<'preview' | 'save' | null>(null);
  const values = () => ({ kategorie: category.key, tage: ruleDays(days), nur_gelesene: category.readOnly ? onlyRead : false });

  async function doPreview() {
    setBusy('preview');
    try {
      setPreview(await previewRule(ws, values()));
    } catch (e) {
      toast(message(e), { error: true });
    } finally {
      setBusy(null);
    }
  }

  async function save() {
    setBusy('save');
    try {
      await saveRule(ws, rule?.id ?? null, values());
      await qc.invalidateQueries({ queryKey: ruleKeys.list(ws) });
      onClose();
    } catch (e) {
      toast(message(e), { error: true });
    } finally {
      setBusy(null);
    }
  }

  return (
    <div className="stack" style={{ width: '100%' }} aria-label={`Frist für ${category.label}`} role="group">
      <strong>{category.label}</strong>
      <div className="row">
        <LField label="älter als (Tage)">
          <Input type="number" min={1} value={days} style={{ maxWidth: '8rem' }} onChange={(e) => { setDays(e.target.value); setPreview(null); }} />
        </LField>
        {category.readOnly && (
          <label className="row" style={{ alignSelf: 'end', paddingBottom: '0.4rem' }}>
            <input type="checkbox" checked={onlyRead} onChange={(e) => { setOnlyRead(e.target.checked); setPreview(null); }} />nur gelesene
          </label>
        )}
      </div>
      <div className="row">
        <Button small busy={busy === 'preview'} onClick={() => void doPreview()}>Was würde gelöscht?</Button>
        {preview !== null && <span role="status">{preview === 0 ? 'Aktuell nichts.' : `Aktuell ${preview}.`}</span>}
        <span className="spacer" />
        <Button small onClick={onClose}>Abbrechen</Button>
        <Button small variant="primary" busy={busy === 'save'} onClick={() => void save()}>{rule ? 'Speichern' : 'Aktivieren'}</Button>
      </div>
    </div>
  );
}
