// Company picker: a text field with suggestions; a name that matches no company is created on save.
import { Combobox } from '../../lib/ui/combobox';
import { isNewCompany, pickerOpen, suggest } from './logic';

export default function CompanyPicker({ companies, value, onChange, label }:
  { companies: { name: string }[]; value: string; onChange: (v: string) => void; label: string }) {
  const list = suggest(companies, value);
  return (
    <Combobox label={label} placeholder="Firma suchen oder neu anlegen…" text={value} onText={onChange}
      items={list.map((n) => ({ key: n, label: n }))} show={pickerOpen(list, value)} onPick={(it) => onChange(it.label)}>
      {isNewCompany(companies, value) && <small className="hint">„{value.trim()}" wird beim Speichern als neue Firma angelegt.</small>}
    </Combobox>
  );
}
