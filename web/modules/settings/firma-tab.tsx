// Tab "Firma & Recht": legal form and taxation, company profile, tax ids, register, bank, payment defaults.
import { useEffect, useRef, useState } from 'react';
import { AlertTriangle } from 'lucide-react';
import { Input, Select } from '../../lib/ui/ui';
import { ImageField } from './image-field';
import { LField } from './form-bits';
import { Section } from './section';
import { useProfileDraft } from './profile-draft';
import { LEGAL_FORMS, isBlank, missingItems, needsRegister, parsePaymentDays, type CompanyField } from './profile';

const TAXATION = [
  { value: 'actual', label: 'Ist-Versteuerung (§20 UStG) — Steuer erst bei Zahlungseingang' },
  { value: 'accrual', label: 'Soll-Versteuerung — Steuer schon bei Rechnungsstellung' },
];

export default function FirmaTab() {
  const { draft, set, setCompany } = useProfileDraft();
  const c = draft.company;
  const text = (k: CompanyField) => (typeof c[k] === 'string' ? (c[k] as string) : '');
  const field = (k: CompanyField, label: string, opts: { required?: boolean; placeholder?: string; type?: string } = {}) => (
    <LField label={label} required={opts.required && isBlank(c[k])}>
      <Input value={text(k)} type={opts.type} placeholder={opts.placeholder} onChange={(e) => setCompany({ [k]: e.target.value })} />
    </LField>
  );
  const missing = missingItems(draft);
  const register = needsRegister(draft.legal_form);

  return (
    <div className="stack">
      {missing.length > 0 && (
        <div className="warnbox" role="note">
          <AlertTriangle size={16} />
          <div><strong>Pflichtangaben fehlen — Rechnungen lassen sich noch nicht finalisieren</strong><div>{missing.join(' · ')}</div></div>
        </div>
      )}

      <Section title="Rechtsform & Besteuerung" hint="Bestimmt, welche Angaben auf deinen Rechnungen Pflicht sind und wie die Umsatzsteuer behandelt wird.">
        <div className="form-grid">
          <LField label="Name des Bereichs" required={isBlank(draft.name)}>
            <Input value={draft.name} onChange={(e) => set({ name: e.target.value })} />
          </LField>
          <LField label="Rechtsform">
            <Select value={draft.legal_form ?? ''} onChange={(e) => set({ legal_form: e.target.value || null })}
              options={[{ value: '', label: 'Bitte wählen' }, ...LEGAL_FORMS.map((f) => ({ value: f.key, label: f.label }))]} />
          </LField>
        </div>
        <label className="checkbox-box">
          <input type="checkbox" checked={draft.small_business} onChange={(e) => set({ small_business: e.target.checked })} />
          <div>
            <strong>Kleinunternehmer nach § 19 UStG</strong>
            <p className="muted" style={{ margin: 0 }}>
              Auf deinen Belegen wird keine Umsatzsteuer ausgewiesen, und der Hinweis nach § 19 UStG steht auf jedem Beleg. Kontorra verhindert
              dann jede Umsatzsteuer-Anzeige — denn irrtümlich ausgewiesene Umsatzsteuer schuldest du trotzdem (§ 14c Abs. 2 UStG).
            </p>
          </div>
        </label>
        {draft.small_business ? (
          <LField label="Hinweistext auf dem Beleg" hint="Der Wortlaut ist nicht vorgeschrieben — er muss aber eindeutig auf § 19 UStG verweisen.">
            <Input value={draft.small_business_note ?? ''} placeholder="Gemäß § 19 UStG wird keine Umsatzsteuer berechnet."
              onChange={(e) => set({ small_business_note: e.target.value })} />
          </LField>
        ) : (
          <LField label="Versteuerung" hint="Die Ist-Versteuerung ist für kleinere Unternehmen der Regelfall und schont die Liquidität — du führst die Umsatzsteuer erst ab, wenn der Kunde bezahlt hat. Sie muss beim Finanzamt beantragt werden.">
            <Select value={draft.taxation ?? ''} onChange={(e) => set({ taxation: e.target.value || null })}
              options={[{ value: '', label: 'Bitte wählen' }, ...TAXATION]} />
          </LField>
        )}
      </Section>

      <Section title="Firma" hint="Steht als Absender auf jedem Beleg (§14 Abs. 4 Nr. 1 UStG).">
        <div className="form-grid">
          {field('name', 'Firmenname', { required: true })}
          {field('email', 'E-Mail', { type: 'email' })}
          {field('street', 'Straße und Hausnummer', { required: true })}
          <div className="form-grid zip-city">
            {field('zip', 'PLZ', { required: true })}
            {field('city', 'Ort', { required: true })}
          </div>
          {field('phone', 'Telefon')}
          {field('website', 'Website')}
        </div>
        <ImageField label="Logo" value={text('logo') || undefined} uploadLabel="Logo hochladen" replaceLabel="Anderes Logo"
          accept="image/png,image/jpeg,image/svg+xml,image/webp" onChange={(v) => setCompany({ logo: v ?? '' })} />
      </Section>

      <Section title="Steuerliche Angaben" hint="Eine von beiden ist Pflicht. Die USt-IdNr. brauchst du zusätzlich, sobald du innerhalb der EU verkaufst.">
        <div className="form-grid">
          {field('tax_number', 'Steuernummer', { required: isBlank(c.vat_id), placeholder: '12/345/67890' })}
          {field('vat_id', 'USt-IdNr.', { required: isBlank(c.tax_number), placeholder: 'DE123456789' })}
        </div>
      </Section>

      {register && (
        <Section title="Handelsregister" hint="Bei dieser Rechtsform Pflicht auf allen Geschäftsbriefen (§35a GmbHG, §125a HGB) — also auch auf Rechnungen.">
          <div className="form-grid">
            {field('register_court', 'Registergericht', { required: true })}
            {field('register_number', 'Registernummer', { required: true })}
          </div>
          {field('representatives', 'Vertretungsberechtigte (Geschäftsführer / Vorstand)', { required: true })}
        </Section>
      )}

      <Section title="Bankverbindung" hint="Keine Pflicht — aber ohne sie weiß niemand, wohin er zahlen soll.">
        <div className="form-grid">
          {field('bank', 'Bank')}
          {field('iban', 'IBAN')}
          {field('bic', 'BIC')}
        </div>
      </Section>

      <Section title="Zahlungsvorgaben" hint="Gilt für neue Belege. Pro Rechnung jederzeit überschreibbar.">
        <div className="form-grid">
          <PaymentDays value={draft.default_payment_days} onChange={(v) => set({ default_payment_days: v })} />
          <LField label="Zahlungsbedingungen">
            <Input value={draft.default_payment_terms ?? ''} onChange={(e) => set({ default_payment_terms: e.target.value })} />
          </LField>
        </div>
      </Section>
    </div>
  );
}

function PaymentDays({ value, onChange }: { value: number | null; onChange: (v: number | null) => void }) {
  const [text, setText] = useState(String(value ?? 14));
  const emitted = useRef(value);
  // Outside changes (discard, reset) replace the text; the field's own edits do not.
  useEffect(() => {
    if (value !== emitted.current) setText(String(value ?? 14));
    emitted.current = value;
  }, [value]);
  const bad = parsePaymentDays(text) === undefined;
  return (
    <LField label="Zahlungsziel (Tage)" hint={bad ? <span className="err">Bitte eine ganze Zahl von 0 bis 365 eingeben.</span> : undefined}>
      <Input type="number" min={0} max={365} step={1} value={text} aria-invalid={bad}
        onChange={(e) => {
          setText(e.target.value);
          const v = parsePaymentDays(e.target.value);
          if (v !== undefined) { emitted.current = v; onChange(v); }
        }} />
    </LField>
  );
}
