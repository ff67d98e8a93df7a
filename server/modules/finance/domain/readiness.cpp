/*
 * Collects what stands between a draft and finalising: problems that block, hints, and tax
 * warnings. check_ready runs the status, item, tax-rate and small-business checks for every kind.
 * The party, date and tax-category checks run only for invoice-like kinds. ready is simply whether
 * the problem list stayed empty.
 */
#include "modules/finance/domain/readiness.hpp"

#include <algorithm>
#include <cctype>

namespace kt::modules::finance::domain {

namespace {

// An empty string counts as blank too, since all_of over no characters is true.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Drops whitespace and uppercases, so " de " becomes "DE"; an empty result falls back to "DE",
// treating an unset country as domestic.
std::string upper_country(const std::string& c) {
  std::string out;
  for (unsigned char ch : c)
    if (!std::isspace(ch)) out.push_back(static_cast<char>(std::toupper(ch)));
  return out.empty() ? "DE" : out;
}

bool uses(const ReadyInput& in, std::string_view cat) {
  return std::any_of(in.items.begin(), in.items.end(), [&](const ReadyItem& i) { return i.tax_category == cat; });
}

}  // namespace

bool invoice_like(std::string_view kind) {
  return kind == "invoice" || kind == "credit_note" || kind == "cancellation";
}

Readiness check_ready(const ReadyInput& in) {
  Readiness r;
  auto& p = r.problems;
  // Any status other than exactly "draft" blocks, whatever the other checks find.
  if (in.status != "draft") p.push_back("Der Beleg ist bereits finalisiert.");
  if (in.items.empty()) p.push_back("Es gibt noch keine Positionen.");
  // Positions are numbered from 1 in the message, so index 0 reads "Position 1".
  for (std::size_t i = 0; i < in.items.size(); ++i)
    if (blank(in.items[i].description))
      p.push_back("Position " + std::to_string(i + 1) + ": Die Bezeichnung der Leistung fehlt.");
  // The date named in the message is the delivery date, else the issue date, the same choice
  // compute uses to pick rates.
  for (const auto& g : in.groups)
    if (g.rate_missing)
      p.push_back("Für „" + tax_category_label(g.category) + "\" gilt am " +
                  (in.delivery_date.empty() ? in.issue_date : in.delivery_date) +
                  " kein Steuersatz. Lege ihn unter Einstellungen → Steuern an.");
  // A small business may only use zero-rate categories; each taxed line adds its own problem.
  if (in.small_business)
    for (std::size_t i = 0; i < in.items.size(); ++i)
      if (!zero_rate_category(in.items[i].tax_category))
        p.push_back("Position " + std::to_string(i + 1) +
                    ": Als Kleinunternehmer (§ 19 UStG) darfst du keine Umsatzsteuer ausweisen.");

  if (invoice_like(in.kind)) {
    const Party& s = in.issuer;
    if (blank(s.name)) p.push_back("Name des Unternehmens fehlt (Einstellungen → Firma & Recht).");
    if (blank(s.street) || blank(s.zip) || blank(s.city))
      p.push_back("Anschrift des Unternehmens ist unvollständig (Straße, PLZ, Ort).");
    if (blank(s.tax_number) && blank(s.vat_id)) p.push_back("Steuernummer oder USt-IdNr. des Unternehmens fehlt.");
    if (blank(in.issue_date)) p.push_back("Das Rechnungsdatum fehlt.");

    const Party& c = in.recipient;
    // The limit is inclusive: 25000 cents still counts as a small amount, and a negative gross
    // never does.
    bool small_amount = in.gross_cents >= 0 && in.gross_cents <= kSmallAmountCents;
    // A missing name and an incomplete address are alternatives: the recipient's address is only
    // checked once a name is present.
    if (blank(c.name)) {
      if (small_amount)
        r.hints.push_back("Kein Empfänger: Bei einer Kleinbetragsrechnung bis 250 € ist das zulässig.");
      else
        p.push_back("Kein Empfänger gewählt.");
    } else if (blank(c.street) || blank(c.zip) || blank(c.city)) {
      if (small_amount)
        r.hints.push_back("Die Anschrift des Empfängers ist unvollständig — bei einer Kleinbetragsrechnung bis 250 € zulässig.");
      else
        p.push_back("Anschrift des Empfängers ist unvollständig (Straße, PLZ, Ort).");
    }
    if (in.delivery_date.empty())
      r.hints.push_back("Kein Leistungsdatum: Als Zeitpunkt der Leistung gilt das Rechnungsdatum.");
    // Credit notes and cancellations get no due-date hint; only invoices do.
    if (in.due_date.empty() && in.kind == "invoice")
      r.hints.push_back("Kein Fälligkeitsdatum: Es gilt das Zahlungsziel aus den Einstellungen.");
    if (!blank(c.name) && blank(c.email))
      r.hints.push_back("Beim Empfänger ist keine E-Mail-Adresse hinterlegt.");

    // Tax warnings: they do not block, the user decides.
    std::string country = upper_country(c.country);
    // Each warning below fires if any single item uses the category.
    if (uses(in, "reverse_charge") && blank(c.vat_id))
      r.warnings.push_back(
          "Reverse Charge (§ 13b UStG) ohne USt-IdNr. des Empfängers.\nDie Steuerschuld geht nur auf einen "
          "Unternehmer über — ohne seine USt-IdNr. lässt sich das nicht belegen, und du schuldest die Steuer "
          "womöglich selbst.");
    if (uses(in, "intra_community")) {
      if (blank(c.vat_id))
        r.warnings.push_back(
            "Innergemeinschaftliche Lieferung ohne USt-IdNr. des Empfängers.\nSteuerfrei ist sie nur an "
            "Unternehmer mit gültiger USt-IdNr. eines anderen EU-Staats.");
      // country has been normalised, so an empty recipient country also triggers this warning.
      if (country == "DE")
        r.warnings.push_back(
            "Innergemeinschaftliche Lieferung an einen Empfänger in Deutschland.\nSie setzt voraus, dass die Ware "
            "in einen anderen EU-Staat gelangt.");
    }
    if (uses(in, "zero") && country == "DE")
      r.warnings.push_back(
          "Steuerfreie Ausfuhr an einen Empfänger in Deutschland.\nSteuerfrei ist nur eine Ausfuhr in ein Land "
          "außerhalb der EU, mit Ausfuhrnachweis.");
    if (uses(in, "small_business") && !in.small_business)
      r.warnings.push_back(
          "Kategorie „Kleinunternehmer (§19)\", aber der Bereich ist nicht als Kleinunternehmer eingetragen.\n"
          "Ohne Kleinunternehmerstatus schuldest du die Umsatzsteuer trotzdem.");
  }
  // Hints and warnings never affect ready.
  r.ready = r.problems.empty();
  return r;
}

}  // namespace kt::modules::finance::domain
