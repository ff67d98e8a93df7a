/*
 * Turns an uploaded file into an ImportResult or a ReadError. After the size check, a PDF (by name
 * or media type) is searched for an embedded invoice attachment, and the XML, bare or extracted,
 * goes to parse_invoice_xml. The tax group with the largest absolute net then supplies the single
 * category and rate the expense form shows. import_checks appends review notes after the parser's
 * own, and that combined list is copied into the result and its extraction. The to_json overloads
 * write the invoice and the result with every key present and empty optionals as null.
 */
#include "lib/einvoice/import.hpp"

#include <boost/json.hpp>
#include <cmath>

#include "lib/einvoice/detect.hpp"
#include "lib/einvoice/values.hpp"
#include "lib/pdf/embedded_files.hpp"

namespace kt::einvoice {
namespace {

namespace json = boost::json;

std::string size_in_mb(std::size_t bytes) {
  // One decimal, rounded half up, computed in integers.
  const std::uint64_t tenths = (static_cast<std::uint64_t>(bytes) * 10 + 512 * 1024) / (1024 * 1024);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool preferred_attachment_name(const std::string& name) {
  const std::string n = lower(name);
  // Exact names are compared after ASCII lowercasing, so "Factur-X.XML" counts as preferred.
  return n == "factur-x.xml" || n == "zugferd-invoice.xml" || n == "xrechnung.xml" || n == "cii.xml";
}

struct Attachment {
  std::string name;
  std::string xml;
};

// The embedded invoice: the first recognised file with a well-known name, else the first
// recognised file at all.
std::variant<Attachment, ReadError> find_pdf_invoice(std::string_view pdf) {
  // first keeps the earliest recognised attachment. preferred is the first recognised one with a
  // well-known name, even when it comes later in the file.
  std::optional<Attachment> first, preferred;
  try {
    kt::pdf::for_each_embedded_file(pdf, kt::pdf::EmbeddedFileLimits{}, [&](kt::pdf::EmbeddedFile&& f) {
      // Attachments whose root element is neither CII nor UBL are passed over before the name is
      // looked at, so a well-known name on a non-invoice never wins.
      if (detect_syntax(f.data) == Syntax::none) return true;
      if (preferred_attachment_name(f.name)) {
        preferred = Attachment{std::move(f.name), std::move(f.data)};
        // The callback returns false only here, after a preferred file is taken; every other path
        // returns true.
        return false;
      }
      if (!first) first = Attachment{std::move(f.name), std::move(f.data)};
      return true;
    });
  } catch (const kt::pdf::OpenError& e) {
    return ReadError{std::string("Die Datei ließ sich nicht als PDF öffnen: ") + e.what()};
  }
  // A preferred file wins over first regardless of order. With neither, the PDF carried no
  // recognisable invoice.
  if (preferred) return std::move(*preferred);
  if (first) return std::move(*first);
  return ReadError{
      "Dieses PDF enthält keine eingebettete E-Rechnung — es ist vermutlich ein gescannter oder gedruckter Beleg. "
      "Bitte die Werte von Hand eintragen."};
}

// The group with the largest absolute net amount; the first of equal ones.
const TaxGroup* main_group(const Invoice& inv) {
  const TaxGroup* best = nullptr;
  for (const auto& g : inv.steuergruppen)
    if (!best || std::llabs(g.nettoCent) > std::llabs(best->nettoCent)) best = &g;
  return best;
}

std::string tax_category(const TaxGroup* g) {
  if (!g) return "standard";
  const std::string code = g->steuerkategorie.value_or("");
  // The category code decides first; only codes outside these fall through to the rate.
  if (code == "AE") return "reverse_charge";
  if (code == "K") return "intra_community";
  if (code == "Z") return "zero";
  if (code == "E" || code == "G" || code == "O") return "exempt";
  // Comparing the optional rate with a number is false when the rate is missing. So a group with
  // no rate and no listed code, such as S without a rate, ends as standard, while S at 0 % counts
  // as exempt.
  if (g->steuersatzProzent == 7.0) return "reduced";
  if (g->steuersatzProzent == 0.0) return "exempt";
  return "standard";
}

std::vector<std::string> import_checks(const Invoice& inv, const TaxGroup* main, const ImportOptions& opt) {
  std::vector<std::string> notes;
  // The check runs only when both ids are present and both stay non-empty after normalize_vat_id.
  // The tests show "de999.999-999" and "DE 999 999 999" counting as equal. The message quotes both
  // ids as written.
  if (opt.eigeneUstId && inv.kaeufer.ustId) {
    const std::string own = normalize_vat_id(*opt.eigeneUstId), buyer = normalize_vat_id(*inv.kaeufer.ustId);
    if (!own.empty() && !buyer.empty() && own != buyer)
      notes.push_back("Diese Rechnung ist an " + inv.kaeufer.name.value_or("einen anderen Empfänger") +
                      " (USt-IdNr. " + *inv.kaeufer.ustId + ") adressiert, nicht an diesen Bereich (" +
                      *opt.eigeneUstId + "). Bitte prüfen, ob sie überhaupt hierher gehört.");
  }
  // The currency is compared case-insensitively, and the amounts are left unconverted.
  if (lower(inv.waehrung) != "eur")
    notes.push_back("Die Rechnung lautet auf " + inv.waehrung +
                    ", gebucht wird in Euro. Die Beträge werden unverändert übernommen — bitte selbst umrechnen.");
  // An absent typcode compares unequal to both codes, so no note is added.
  if (inv.typcode == "381" || inv.typcode == "384")
    notes.push_back(std::string("Das Dokument ist ") +
                    (*inv.typcode == "381" ? "eine Gutschrift" : "eine Korrekturrechnung") + " (Typcode " +
                    *inv.typcode + "), keine gewöhnliche Rechnung. Die Beträge mindern in der Regel eine frühere Ausgabe.");

  // Collects distinct (category, rate) pairs, not distinct groups. Two groups with the same pair
  // add no note, while S 19 and E without a rate are two pairs.
  std::vector<std::pair<std::optional<std::string>, std::optional<double>>> pairs;
  for (const auto& g : inv.steuergruppen) {
    std::pair<std::optional<std::string>, std::optional<double>> p{g.steuerkategorie, g.steuersatzProzent};
    if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(p);
  }
  if (pairs.size() > 1) {
    std::string list;
    // The list names every group in document order and writes "?" for a missing rate, e.g. "19 %
    // (netto 100.00 €), ? % (netto 10.00 €)".
    for (const auto& g : inv.steuergruppen) {
      if (!list.empty()) list += ", ";
      list += (g.steuersatzProzent ? format_number(*g.steuersatzProzent) : "?") + " % (netto " +
              format_euros(g.nettoCent) + " €)";
    }
    notes.push_back("Die Rechnung enthält mehrere Steuersätze: " + list +
                    ". Das Formular führt nur einen — für eine saubere Vorsteuer bitte je Satz eine eigene Ausgabe "
                    "anlegen.");
  }
  // Only the main group's rate is checked against 0, 7 and 19. A 16 % main group adds a note; a
  // smaller group at another rate does not.
  if (main && main->steuersatzProzent) {
    const double r = *main->steuersatzProzent;
    if (r != 0 && r != 7 && r != 19)
      notes.push_back("Der Steuersatz " + format_number(r) +
                      " % ist keiner der deutschen Sätze (0, 7, 19). Bitte Kategorie und Beträge von Hand prüfen.");
  }
  // When only the prepaid amount is known, the open amount prints as 0.00.
  if (inv.gezahltCent && *inv.gezahltCent > 0)
    notes.push_back("Auf die Rechnung wurden bereits " + format_euros(*inv.gezahltCent) + " € gezahlt; offen sind " +
                    format_euros(inv.offenCent.value_or(0)) +
                    " €. Übernommen wird der volle Rechnungsbetrag — so gehört er in die Buchhaltung.");
  return notes;
}

// --- JSON ---------------------------------------------------------------------------------

json::value j(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }
json::value j(const std::optional<std::int64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }

// Whole numbers print as integers; Boost.JSON would print 19.0 as "1.9E1".
json::value j(const std::optional<double>& v) {
  if (!v) return nullptr;
  double whole;
  // modf returns the fractional part, and whole values below 9e15 in magnitude fit exactly in
  // int64. So 19.0 becomes the integer 19, while 7.5 stays a double.
  if (std::modf(*v, &whole) == 0.0 && std::fabs(whole) < 9e15) return static_cast<std::int64_t>(whole);
  return *v;
}

json::value j(const std::vector<std::string>& list) {
  json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

json::value j(const Party& p) {
  return json::object{{"name", j(p.name)}, {"ustId", j(p.ustId)}, {"steuernummer", j(p.steuernummer)},
                      {"strasse", j(p.strasse)}, {"plz", j(p.plz)}, {"ort", j(p.ort)}, {"land", j(p.land)}};
}

}  // namespace

std::variant<ImportResult, ReadError> import_invoice(std::string_view bytes, std::string_view file_name,
                                                     std::string_view media_type, const ImportOptions& options) {
  const bool is_pdf = is_pdf_file(file_name, media_type);
  // The size limit is tested before any parsing, and a file of exactly kMaxImportBytes passes.
  // is_pdf is computed first only to pick the wording of this message.
  if (bytes.size() > kMaxImportBytes)
    return ReadError{"Die Datei ist " + size_in_mb(bytes.size()) + " MB groß und damit zu groß zum " +
                     (is_pdf ? "Einlesen. Bitte die Werte von Hand eintragen — der Beleg ist gespeichert."
                             : "Einlesen. Eine E-Rechnung ist wenige Kilobyte klein; das hier ist vermutlich etwas "
                               "anderes.")};

  ImportResult result;
  std::string attachment_xml;
  // xml views the input by default. For a PDF it is repointed at attachment_xml, which lives to
  // the end of the function and so outlives the parse.
  std::string_view xml = bytes;
  if (is_pdf) {
    auto found = find_pdf_invoice(bytes);
    if (auto* err = std::get_if<ReadError>(&found)) return std::move(*err);
    auto& a = std::get<Attachment>(found);
    result.ausPdfAnhang = std::move(a.name);
    attachment_xml = std::move(a.xml);
    xml = attachment_xml;
  }

  auto parsed = parse_invoice_xml(xml);
  if (auto* err = std::get_if<ReadError>(&parsed)) return std::move(*err);
  result.rechnung = std::move(std::get<Invoice>(parsed));
  Invoice& inv = result.rechnung;

  const TaxGroup* main = main_group(inv);
  result.steuerkategorie = tax_category(main);
  // Import notes come after the parser's own notes, in the order VAT id, currency, document type,
  // rates, prepaid. hinweise and the extraction receive copies of the combined list.
  for (auto& note : import_checks(inv, main, options)) inv.auffaelligkeiten.push_back(std::move(note));
  result.hinweise = inv.auffaelligkeiten;

  Extraction& x = result.extraktion;
  x.lieferant = inv.verkaeufer.name;
  x.rechnungsnummer = inv.nummer;
  // The delivery date is used when present, else the issue date.
  x.datum = inv.leistungsdatum ? inv.leistungsdatum : inv.datum;
  x.brutto_cent = inv.bruttoCent;
  x.steuer_cent = inv.steuerCent;
  // Without tax groups the rate stays empty.
  if (main) x.steuersatz = main->steuersatzProzent;
  x.faellig_am = inv.faelligAm;
  x.auffaelligkeiten = result.hinweise;
  return result;
}

json::value to_json(const Invoice& inv) {
  json::array lines;
  for (const auto& p : inv.positionen)
    lines.push_back(json::object{{"position", p.position},
                                 {"bezeichnung", j(p.bezeichnung)},
                                 {"menge", j(p.menge)},
                                 {"einheit", j(p.einheit)},
                                 {"einzelpreisCent", j(p.einzelpreisCent)},
                                 {"zeilensummeCent", j(p.zeilensummeCent)},
                                 {"steuerkategorie", j(p.steuerkategorie)},
                                 {"steuersatzProzent", j(p.steuersatzProzent)}});
  json::array groups;
  for (const auto& g : inv.steuergruppen)
    groups.push_back(json::object{{"steuersatzProzent", j(g.steuersatzProzent)},
                                  {"steuerkategorie", j(g.steuerkategorie)},
                                  {"nettoCent", g.nettoCent},
                                  {"steuerCent", g.steuerCent},
                                  {"befreiungsgrund", j(g.befreiungsgrund)}});
  // Every optional field is written, as null when empty, so the object always has these 20 keys.
  // format and waehrung are written as plain strings.
  return json::object{{"format", inv.format},
                      {"profil", j(inv.profil)},
                      {"nummer", j(inv.nummer)},
                      {"datum", j(inv.datum)},
                      {"faelligAm", j(inv.faelligAm)},
                      {"leistungsdatum", j(inv.leistungsdatum)},
                      {"typcode", j(inv.typcode)},
                      {"waehrung", inv.waehrung},
                      {"verkaeufer", j(inv.verkaeufer)},
                      {"kaeufer", j(inv.kaeufer)},
                      {"positionen", std::move(lines)},
                      {"steuergruppen", std::move(groups)},
                      {"nettoCent", j(inv.nettoCent)},
                      {"steuerCent", j(inv.steuerCent)},
                      {"bruttoCent", j(inv.bruttoCent)},
                      {"gezahltCent", j(inv.gezahltCent)},
                      {"offenCent", j(inv.offenCent)},
                      {"iban", j(inv.iban)},
                      {"verwendungszweck", j(inv.verwendungszweck)},
                      {"auffaelligkeiten", j(inv.auffaelligkeiten)}};
}

json::value to_json(const ImportResult& r) {
  const Extraction& x = r.extraktion;
  // The three fixed entries are not stored in Extraction; they are added only here.
  json::object extraction{{"lieferant", j(x.lieferant)},
                          {"rechnungsnummer", j(x.rechnungsnummer)},
                          {"datum", j(x.datum)},
                          {"brutto_cent", j(x.brutto_cent)},
                          {"steuer_cent", j(x.steuer_cent)},
                          {"steuersatz", j(x.steuersatz)},
                          {"faellig_am", j(x.faellig_am)},
                          {"kategorie_vorschlag", nullptr},
                          {"konfidenz", 1},
                          {"quelle", "erechnung"},
                          {"auffaelligkeiten", j(x.auffaelligkeiten)}};
  return json::object{{"rechnung", to_json(r.rechnung)},
                      {"ausPdfAnhang", j(r.ausPdfAnhang)},
                      {"extraktion", std::move(extraction)},
                      {"steuerkategorie", r.steuerkategorie},
                      {"hinweise", j(r.hinweise)}};
}

}  // namespace kt::einvoice
