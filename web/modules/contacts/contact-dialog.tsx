// The contact dialog: fields, logo with cropping, company picker, provided files.
import { useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { Button, Dialog, Field, Input } from '../../lib/ui/ui';
import { Cropper } from '../../lib/ui/cropper';
import { useFrame } from '../../core/frame/context';
import { saveContact, useCompanies } from './api';
import { displayName, duplicateOf, initials, type Address, type Contact } from './logic';
import CompanyPicker from './company-picker';
import ContactFiles from './contact-files';
import Relations from './relations';

const LOGO_TYPES = 'image/png,image/jpeg,image/svg+xml,image/webp';

export default function ContactDialog({ contact, all, onClose }: { contact: Contact | null; all: Contact[]; onClose: () => void }) {
  const f = useFrame();
  const ws = f.workspace.id;
  const qc = useQueryClient();
  const companies = useCompanies(ws);
  const [v, setV] = useState({
    first_name: contact?.first_name ?? '', last_name: contact?.last_name ?? '', email: contact?.email ?? '',
    phone: contact?.phone ?? '', mobile: contact?.mobile ?? '', position: contact?.position ?? '', notes: contact?.notes ?? '',
  });
  const [addr, setAddr] = useState<Address>({ ...(contact?.address ?? {}) });
  const [company, setCompany] = useState(contact?.companies?.name ?? '');
  const [logo, setLogo] = useState<string | null>(typeof contact?.custom?.logo === 'string' ? contact.custom.logo : null);
  const [logoChanged, setLogoChanged] = useState(false);
  const [crop, setCrop] = useState<string | null>(null);
  const [childModal, setChildModal] = useState(false);
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  const fileRef = useRef<HTMLInputElement>(null);

  const set = (k: keyof typeof v) => (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => setV({ ...v, [k]: e.target.value });
  const setA = (k: keyof Address) => (e: React.ChangeEvent<HTMLInputElement>) => setAddr({ ...addr, [k]: e.target.value });
  const dup = duplicateOf(all, v.email, contact?.id ?? null);

  function chooseLogo(file: File | undefined) {
    if (!file) return;
    const r = new FileReader();
    r.onload = () => setCrop(String(r.result));
    r.onerror = () => setErr('Dieses Bild lässt sich nicht lesen. Bitte ein anderes wählen.');
    r.readAsDataURL(file);
  }

  async function save() {
    setBusy(true);
    setErr('');
    try {
      const custom = logoChanged ? { ...(contact?.custom ?? {}), logo: logo ?? undefined } : undefined;
      if (custom && !logo) delete custom.logo;
      await saveContact(qc, ws, { id: contact?.id, ...v, address: addr, company_name: company, custom });
      onClose();
    } catch (e) {
      setErr((e as Error).message);
    } finally {
      setBusy(false);
    }
  }

  const name = displayName({ first_name: v.first_name, last_name: v.last_name, email: v.email });
  return (
    <>
      <Dialog title={contact ? 'Kontakt bearbeiten' : 'Neuer Kontakt'} onClose={() => { if (!crop && !childModal) onClose(); }}>
        <form className="stack" onSubmit={(e) => { e.preventDefault(); void save(); }}>
          <div className="row">
            {logo ? <img className="avatar avatar-xl" src={logo} alt="Logo" /> : <span className="avatar avatar-xl">{initials(name)}</span>}
            <Button small onClick={() => fileRef.current?.click()}>{logo ? 'Anderes Logo' : 'Logo hochladen'}</Button>
            {logo && <Button small onClick={() => setCrop(logo)}>Zuschneiden</Button>}
            {logo && <Button small variant="ghost" onClick={() => { setLogo(null); setLogoChanged(true); }}>Entfernen</Button>}
          </div>
          <div className="form-grid">
            <Field label="Vorname"><Input autoFocus value={v.first_name} onChange={set('first_name')} /></Field>
            <Field label="Nachname"><Input value={v.last_name} onChange={set('last_name')} /></Field>
            <div className="field full"><span>Firma</span>
              <CompanyPicker label="Firma" companies={companies.data ?? []} value={company} onChange={setCompany} />
            </div>
            <label className="field full"><span>E-Mail</span>
              <Input type="email" value={v.email} onChange={set('email')} />
              {dup && <small className="warn">Diese E-Mail gehört schon zu „{displayName(dup)}". Womöglich eine Dublette.</small>}
            </label>
            <Field label="Telefon"><Input type="tel" value={v.phone} onChange={set('phone')} /></Field>
            <Field label="Mobil"><Input type="tel" value={v.mobile} onChange={set('mobile')} /></Field>
            <div className="full"><Field label="Position"><Input placeholder="z. B. Geschäftsführer" value={v.position} onChange={set('position')} /></Field></div>
          </div>
          <fieldset className="group">
            <legend>Anschrift (für Angebot &amp; Rechnung)</legend>
            <div className="form-grid">
              <div className="full"><Field label="Straße und Hausnummer"><Input placeholder="Musterstraße 1" value={addr.street ?? ''} onChange={setA('street')} /></Field></div>
              <Field label="PLZ"><Input placeholder="12345" value={addr.zip ?? ''} onChange={setA('zip')} /></Field>
              <Field label="Ort"><Input placeholder="Musterstadt" value={addr.city ?? ''} onChange={setA('city')} /></Field>
              <div className="full"><Field label="Land"><Input placeholder="Deutschland (leer = DE)" value={addr.country ?? ''} onChange={setA('country')} /></Field></div>
            </div>
          </fieldset>
          <Field label="Notizen">
            <textarea className="input" rows={3} placeholder="Worum ging es zuletzt?" value={v.notes} onChange={set('notes')} />
          </Field>
          {contact && <Relations kind="contact" workspaceId={ws} id={contact.id} />}
          {contact ? <ContactFiles workspaceId={ws} contactId={contact.id} onModal={setChildModal} /> : (
            <p className="muted" style={{ margin: 0 }}>Bereitgestellte Dateien (alte Rechnungen, Logo, Unterlagen) kannst du hinzufügen, sobald der Kontakt einmal gespeichert ist.</p>
          )}
          {err && <p className="err" role="alert">{err}</p>}
          <div className="row" style={{ justifyContent: 'flex-end' }}>
            <Button onClick={onClose}>Abbrechen</Button>
            <Button variant="primary" type="submit" busy={busy}>Speichern</Button>
          </div>
        </form>
        <input ref={fileRef} type="file" accept={LOGO_TYPES} hidden
          onChange={(e) => { chooseLogo(e.target.files?.[0]); e.target.value = ''; }} />
      </Dialog>
      {crop && (
        <Cropper src={crop} title="Kundenlogo zuschneiden" onCancel={() => setCrop(null)}
          onSave={(url) => { setLogo(url); setLogoChanged(true); setCrop(null); }} />
      )}
    </>
  );
}
