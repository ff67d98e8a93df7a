/*
 * Turns an e-invoice XML buffer into an Invoice record. parse_invoice_xml rejects input that
 * detect_syntax does not recognise, parses the rest with pugixml, and then picks a reader by the
 * root element's local name: CrossIndustryInvoice uses read_cii with kCii, CrossIndustryDocument
 * uses read_cii with kZugferd1, and any other root uses read_ubl. Every lookup goes through child,
 * at and all, which ignore namespace prefixes and take the first match. A missing element yields a
 * null node, so a chain of lookups ends in an empty optional instead of an error. add_parser_notes
 * then appends German remarks about totals that do not add up and about missing fields.
 */
#include "lib/einvoice/parse.hpp"

#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

#include "lib/einvoice/detect.hpp"
#include "lib/einvoice/values.hpp"

namespace kt::einvoice {
namespace {

using Node = pugi::xml_node;
using Text = std::optional<std::string>;

// --- element access that ignores namespace prefixes -------------------------------------

bool name_matches(const char* name, std::string_view local) {
  // Exact length means an unprefixed name that must match exactly. A longer name must end in ':'
  // plus the local name, so "rsm:ID" matches "ID" but "GUID" does not, because its character
  // before "ID" is 'U', not ':'.
  const std::size_t n = std::strlen(name);
  if (n == local.size()) return std::string_view(name, n) == local;
  return n > local.size() && name[n - local.size() - 1] == ':' &&
         std::string_view(name + n - local.size(), local.size()) == local;
}

// Only element children are checked, so text and comment nodes never match. A null n has no
// children, so the result is a null node.
Node child(Node n, std::string_view local) {
  for (Node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && name_matches(c.name(), local)) return c;
  return {};
}

// First occurrence at each step of "A/B/C".
Node at(Node n, std::string_view path) {
  // Each step moves one level down, so "PostalTradeAddress/CityName" looks for CityName only
  // inside the first PostalTradeAddress. When a step is missing, n becomes null and the loop
  // stops. An empty path returns n unchanged.
  while (n && !path.empty()) {
    auto slash = path.find('/');
    n = child(n, path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return n;
}

// All occurrences of the last step below the first occurrence of the steps before it.
std::vector<Node> all(Node n, std::string_view path) {
  std::vector<Node> out;
  // Only the last step repeats. For "TaxTotal/TaxSubtotal" the result holds the subtotals of the
  // first TaxTotal only; subtotals in a second TaxTotal are not returned.
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    n = at(n, path.substr(0, slash));
    path = path.substr(slash + 1);
  }
  // Either n was null on entry or a leading step was missing; both give an empty list.
  if (!n) return out;
  for (Node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && name_matches(c.name(), path)) out.push_back(c);
  return out;
}

// Only ASCII space, tab, LF and CR count as blanks; other whitespace is kept by the trim below.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Text content of the element (all descendant text), trimmed; nothing when empty.
Text text(Node n) {
  if (!n) return std::nullopt;
  std::string s;
  Node first = n.first_child();
  // Fast path for an element holding exactly one text or CDATA node. Mixed or nested content takes
  // the walk below.
  if (first && !first.next_sibling() && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) {
    s = first.value();  // the usual leaf element
  } else {
    // Iterative walk: hostile nesting depth must not grow the stack.
    Node cur = first;
    // Pre-order walk that concatenates every text and CDATA node under n, in document order,
    // without recursion.
    while (cur) {
      if (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata) s += cur.value();
      if (cur.first_child()) {
        cur = cur.first_child();
        continue;
      }
      while (cur && cur != n && !cur.next_sibling()) cur = cur.parent();
      if (!cur || cur == n) break;
      cur = cur.next_sibling();
    }
  }
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  // Whitespace-only or empty content counts as absent, the same as a missing element.
  if (b == e) return std::nullopt;
  return s.substr(b, e - b);
}

Text text_at(Node n, std::string_view path) { return text(at(n, path)); }

Text attribute(Node n, const char* name) {
  if (!n) return std::nullopt;
  pugi::xml_attribute a = n.attribute(name);
  // A missing attribute and an empty one, such as unitCode="", both come back as nothing.
  if (!a) return std::nullopt;
  std::string v = a.value();
  return v.empty() ? Text{} : Text{v};
}

std::optional<std::int64_t> amount_at(Node n, std::string_view path) {
  Text t = text_at(n, path);
  // Missing or blank text gives nothing. Otherwise the result is whatever parse_amount_cents makes
  // of the string.
  return t ? parse_amount_cents(*t) : std::nullopt;
}

std::optional<double> decimal_at(Node n, std::string_view path) {
  Text t = text_at(n, path);
  return t ? parse_decimal(*t) : std::nullopt;
}

// CII dates: the DateTimeString child, else the element's own text.
Text cii_date_at(Node n, std::string_view path) {
  // Covers both shapes: a date wrapped in a DateTimeString child, and a date written directly as
  // the element's text.
  Node d = at(n, path);
  if (!d) return std::nullopt;
  Node s = child(d, "DateTimeString");
  Text t = text(s ? s : d);
  return t ? normalize_date(*t) : std::nullopt;
}

bool looks_like_vat_id(const std::string& v) {
  // Two ASCII capitals followed by a digit. "DE123456789" passes; a tax number such as
  // "12/345/67890" does not.
  return v.size() >= 3 && v[0] >= 'A' && v[0] <= 'Z' && v[1] >= 'A' && v[1] <= 'Z' && v[2] >= '0' && v[2] <= '9';
}

// --- CII ---------------------------------------------------------------------------------

// Element names of the two CII generations; ZUGFeRD 1.0 differs only in these.
struct CiiLayout {
  // Each field holds an element local name. The two constants below differ only in these names;
  // every other path in read_cii is shared by both layouts.
  const char* context;
  const char* document;
  const char* transaction;
  const char* agreement;
  const char* delivery;
  const char* settlement;
  const char* summation;
  const char* line_agreement;
  const char* line_delivery;
  const char* line_settlement;
  const char* line_summation;
  const char* rate;
};

constexpr CiiLayout kCii{"ExchangedDocumentContext", "ExchangedDocument", "SupplyChainTradeTransaction",
                         "ApplicableHeaderTradeAgreement", "ApplicableHeaderTradeDelivery",
                         "ApplicableHeaderTradeSettlement", "SpecifiedTradeSettlementHeaderMonetarySummation",
                         "SpecifiedLineTradeAgreement", "SpecifiedLineTradeDelivery", "SpecifiedLineTradeSettlement",
                         "SpecifiedTradeSettlementLineMonetarySummation", "RateApplicablePercent"};

constexpr CiiLayout kZugferd1{"SpecifiedExchangedDocumentContext", "HeaderExchangedDocument",
                              "SpecifiedSupplyChainTradeTransaction", "ApplicableSupplyChainTradeAgreement",
                              "ApplicableSupplyChainTradeDelivery", "ApplicableSupplyChainTradeSettlement",
                              "SpecifiedTradeSettlementMonetarySummation", "SpecifiedSupplyChainTradeAgreement",
                              "SpecifiedSupplyChainTradeDelivery", "SpecifiedSupplyChainTradeSettlement",
                              "SpecifiedTradeSettlementMonetarySummation", "ApplicablePercent"};

Party read_cii_party(Node p) {
  Party party;
  if (!p) return party;
  party.name = text_at(p, "Name");
  party.strasse = text_at(p, "PostalTradeAddress/LineOne");
  party.plz = text_at(p, "PostalTradeAddress/PostcodeCode");
  party.ort = text_at(p, "PostalTradeAddress/CityName");
  party.land = text_at(p, "PostalTradeAddress/CountryID");
  // Every ID of every tax registration is checked in document order. Later IDs with the same
  // scheme overwrite earlier ones. An ID with no or an unknown scheme becomes ustId only while
  // none is set and only if it looks like a VAT ID; otherwise it is dropped.
  for (Node reg : all(p, "SpecifiedTaxRegistration")) {
    for (Node id : all(reg, "ID")) {
      Text value = text(id);
      if (!value) continue;
      Text scheme = attribute(id, "schemeID");
      // Comparing the optional with a string literal is false when the attribute is absent, so
      // unlabelled IDs fall through to the shape check.
      if (scheme == "VA")
        party.ustId = value;
      else if (scheme == "FC")
        party.steuernummer = value;
      else if (!party.ustId && looks_like_vat_id(*value))
        party.ustId = value;
    }
  }
  return party;
}

Invoice read_cii(Node root, const CiiLayout& L) {
  Invoice inv;
  inv.format = "cii";
  // All three are direct children of the root. If the transaction is missing, every node derived
  // from it below is null and the matching fields stay empty.
  Node ctx = child(root, L.context), doc = child(root, L.document), t = child(root, L.transaction);
  Node ag = child(t, L.agreement), dl = child(t, L.delivery), st = child(t, L.settlement);
  Node ms = child(st, L.summation);

  inv.profil = text_at(ctx, "GuidelineSpecifiedDocumentContextParameter/ID");
  inv.nummer = text_at(doc, "ID");
  inv.datum = cii_date_at(doc, "IssueDateTime");
  inv.typcode = text_at(doc, "TypeCode");
  inv.faelligAm = cii_date_at(st, "SpecifiedTradePaymentTerms/DueDateDateTime");
  inv.leistungsdatum = cii_date_at(dl, "ActualDeliverySupplyChainEvent/OccurrenceDateTime");
  // A missing currency leaves the default "EUR" in place.
  if (Text w = text_at(st, "InvoiceCurrencyCode")) inv.waehrung = *w;
  inv.verkaeufer = read_cii_party(child(ag, "SellerTradeParty"));
  inv.kaeufer = read_cii_party(child(ag, "BuyerTradeParty"));

  for (Node tax : all(st, "ApplicableTradeTax")) {
    TaxGroup g;
    g.steuersatzProzent = decimal_at(tax, L.rate);
    g.steuerkategorie = text_at(tax, "CategoryCode");
    // A tax group with no basis or tax amount is stored with 0, so it still appears as a group.
    g.nettoCent = amount_at(tax, "BasisAmount").value_or(0);
    g.steuerCent = amount_at(tax, "CalculatedAmount").value_or(0);
    g.befreiungsgrund = text_at(tax, "ExemptionReason");
    inv.steuergruppen.push_back(std::move(g));
  }

  int index = 0;
  for (Node item : all(t, "IncludedSupplyChainTradeLineItem")) {
    Position p;
    // Positions are numbered 1, 2, 3… in document order. Any line ID carried in the file is not
    // used.
    p.position = ++index;
    p.bezeichnung = text_at(item, "SpecifiedTradeProduct/Name");
    Node qty = at(at(item, L.line_delivery), "BilledQuantity");
    if (Text q = text(qty)) p.menge = parse_decimal(*q);
    p.einheit = attribute(qty, "unitCode");
    p.einzelpreisCent = amount_at(at(item, L.line_agreement), "NetPriceProductTradePrice/ChargeAmount");
    Node ls = child(item, L.line_settlement);
    p.zeilensummeCent = amount_at(child(ls, L.line_summation), "LineTotalAmount");
    // Both the category here and the rate on the next line come from the first ApplicableTradeTax
    // of the line.
    p.steuerkategorie = text_at(ls, "ApplicableTradeTax/CategoryCode");
    p.steuersatzProzent = decimal_at(child(ls, "ApplicableTradeTax"), L.rate);
    inv.positionen.push_back(std::move(p));
  }

  inv.nettoCent = amount_at(ms, "TaxBasisTotalAmount");
  inv.steuerCent = amount_at(ms, "TaxTotalAmount");
  inv.bruttoCent = amount_at(ms, "GrandTotalAmount");
  inv.gezahltCent = amount_at(ms, "TotalPrepaidAmount");
  inv.offenCent = amount_at(ms, "DuePayableAmount");
  inv.iban = text_at(st, "SpecifiedTradeSettlementPaymentMeans/PayeePartyCreditorFinancialAccount/IBANID");
  inv.verwendungszweck = text_at(st, "PaymentReference");
  return inv;
}

// --- UBL ---------------------------------------------------------------------------------

Party read_ubl_party(Node p) {
  Party party;
  if (!p) return party;
  party.name = text_at(p, "PartyLegalEntity/RegistrationName");
  // The legal registration name takes priority; the trading name is used only when it is missing.
  if (!party.name) party.name = text_at(p, "PartyName/Name");
  party.strasse = text_at(p, "PostalAddress/StreetName");
  party.plz = text_at(p, "PostalAddress/PostalZone");
  party.ort = text_at(p, "PostalAddress/CityName");
  party.land = text_at(p, "PostalAddress/Country/IdentificationCode");
  // Each tax scheme that has a CompanyID is checked. The scheme ID is upper-cased in ASCII, so
  // "vat" counts as VAT. Any other scheme ID, or none at all, stores the CompanyID as
  // steuernummer. A later scheme of the same kind overwrites an earlier one.
  for (Node scheme : all(p, "PartyTaxScheme")) {
    Text id = text_at(scheme, "CompanyID");
    if (!id) continue;
    Text kind = text_at(scheme, "TaxScheme/ID");
    std::string upper = kind.value_or("");
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == "VAT")
      party.ustId = id;
    else
      party.steuernummer = id;
  }
  return party;
}

Invoice read_ubl(Node root) {
  Invoice inv;
  inv.format = "ubl";
  inv.profil = text_at(root, "CustomizationID");
  inv.nummer = text_at(root, "ID");
  inv.datum = text_at(root, "IssueDate");
  inv.faelligAm = text_at(root, "DueDate");
  inv.leistungsdatum = text_at(root, "InvoicePeriod/EndDate");
  // Without an invoice period end date, the tax point date is used as the delivery date.
  if (!inv.leistungsdatum) inv.leistungsdatum = text_at(root, "TaxPointDate");
  inv.typcode = text_at(root, "InvoiceTypeCode");
  // Credit notes carry their type under a different element name, which is tried second.
  if (!inv.typcode) inv.typcode = text_at(root, "CreditNoteTypeCode");
  if (Text w = text_at(root, "DocumentCurrencyCode")) inv.waehrung = *w;
  inv.verkaeufer = read_ubl_party(at(root, "AccountingSupplierParty/Party"));
  inv.kaeufer = read_ubl_party(at(root, "AccountingCustomerParty/Party"));

  // Subtotals come only from the first TaxTotal, because of how all resolves the leading step.
  for (Node sub : all(root, "TaxTotal/TaxSubtotal")) {
    TaxGroup g;
    g.steuersatzProzent = decimal_at(sub, "TaxCategory/Percent");
    g.steuerkategorie = text_at(sub, "TaxCategory/ID");
    g.nettoCent = amount_at(sub, "TaxableAmount").value_or(0);
    g.steuerCent = amount_at(sub, "TaxAmount").value_or(0);
    g.befreiungsgrund = text_at(sub, "TaxCategory/TaxExemptionReason");
    inv.steuergruppen.push_back(std::move(g));
  }

  int index = 0;
  // index is captured by reference, so credit-note lines continue the numbering after any invoice
  // lines. InvoicedQuantity is tried first, then the element named by quantity_name.
  auto read_lines = [&](const char* line_name, const char* quantity_name) {
    for (Node line : all(root, line_name)) {
      Position p;
      p.position = ++index;
      p.bezeichnung = text_at(line, "Item/Name");
      Node qty = child(line, "InvoicedQuantity");
      if (!qty) qty = child(line, quantity_name);
      if (Text q = text(qty)) p.menge = parse_decimal(*q);
      p.einheit = attribute(qty, "unitCode");
      p.einzelpreisCent = amount_at(line, "Price/PriceAmount");
      p.zeilensummeCent = amount_at(line, "LineExtensionAmount");
      p.steuerkategorie = text_at(line, "Item/ClassifiedTaxCategory/ID");
      p.steuersatzProzent = decimal_at(line, "Item/ClassifiedTaxCategory/Percent");
      inv.positionen.push_back(std::move(p));
    }
  };
  read_lines("InvoiceLine", "CreditedQuantity");
  read_lines("CreditNoteLine", "CreditedQuantity");

  Node total = child(root, "LegalMonetaryTotal");
  inv.nettoCent = amount_at(total, "TaxExclusiveAmount");
  // The tax total is taken from the first TaxTotal, not from LegalMonetaryTotal.
  inv.steuerCent = amount_at(root, "TaxTotal/TaxAmount");
  inv.bruttoCent = amount_at(total, "TaxInclusiveAmount");
  inv.gezahltCent = amount_at(total, "PrepaidAmount");
  inv.offenCent = amount_at(total, "PayableAmount");
  // IBAN and payment reference come from the first PaymentMeans only.
  inv.iban = text_at(root, "PaymentMeans/PayeeFinancialAccount/ID");
  inv.verwendungszweck = text_at(root, "PaymentMeans/PaymentID");
  return inv;
}

// --- notes -------------------------------------------------------------------------------

void add_parser_notes(Invoice& inv, bool zugferd1) {
  auto& notes = inv.auffaelligkeiten;
  // Runs only when all three totals are present, and allows one cent of rounding. Netto 10000 plus
  // tax 1900 against brutto 11901 gives -1, so no note; against brutto 11905 it gives -5, so a
  // note is added.
  if (inv.nettoCent && inv.steuerCent && inv.bruttoCent) {
    const std::int64_t diff = *inv.nettoCent + *inv.steuerCent - *inv.bruttoCent;
    if (diff > 1 || diff < -1)
      notes.push_back("Die Summen gehen nicht auf: netto " + format_euros(*inv.nettoCent) + " + Steuer " +
                      format_euros(*inv.steuerCent) + " ergibt nicht brutto " + format_euros(*inv.bruttoCent) +
                      " (Abweichung " + format_euros(diff) + ").");
  }
  // Groups stored with 0 for a missing tax amount add nothing to the sum. Without a stated tax
  // total this check is skipped.
  if (!inv.steuergruppen.empty() && inv.steuerCent) {
    std::int64_t sum = 0;
    for (const auto& g : inv.steuergruppen) sum += g.steuerCent;
    const std::int64_t diff = sum - *inv.steuerCent;
    if (diff > 1 || diff < -1)
      notes.push_back("Die Steuerbeträge der einzelnen Sätze ergeben zusammen " + format_euros(sum) +
                      ", ausgewiesen sind " + format_euros(*inv.steuerCent) + ".");
  }
  if (!inv.nummer) notes.push_back("Keine Rechnungsnummer im XML.");
  if (!inv.datum) notes.push_back("Kein Rechnungsdatum im XML.");
  if (!inv.verkaeufer.name) notes.push_back("Kein Name des Rechnungsstellers im XML.");
  // The note is added only when the seller has neither ID, so one of them is enough to avoid it.
  if (!inv.verkaeufer.ustId && !inv.verkaeufer.steuernummer)
    notes.push_back(
        "Weder USt-IdNr. noch Steuernummer des Rechnungsstellers im XML — eine von beiden ist Pflicht "
        "(§14 Abs. 4 Nr. 2 UStG). Ohne sie ist der Vorsteuerabzug gefährdet.");
  if (!inv.bruttoCent) notes.push_back("Kein Gesamtbetrag im XML.");
  if (zugferd1)
    notes.push_back(
        "Die Rechnung liegt im älteren Format ZUGFeRD 1.0 (CrossIndustryDocument) vor und wurde nach dessen "
        "Aufbau gelesen. Bitte die übernommenen Werte prüfen.");
}

// Maps pugixml's status to a German phrase and appends the offset pugixml reports. Statuses not
// listed fall back to the generic text.
std::string xml_error_text(const pugi::xml_parse_result& r) {
  const char* what = "unbekannter Fehler";
  switch (r.status) {
    case pugi::status_out_of_memory: what = "zu wenig Speicher"; break;
    case pugi::status_unrecognized_tag: what = "unbekanntes Tag"; break;
    case pugi::status_bad_pi: what = "fehlerhafte Verarbeitungsanweisung oder XML-Deklaration"; break;
    case pugi::status_bad_comment: what = "fehlerhafter Kommentar"; break;
    case pugi::status_bad_cdata: what = "fehlerhafter CDATA-Abschnitt"; break;
    case pugi::status_bad_doctype: what = "fehlerhafte DOCTYPE-Angabe"; break;
    case pugi::status_bad_pcdata: what = "fehlerhafter Textinhalt"; break;
    case pugi::status_bad_start_element: what = "fehlerhaftes Start-Tag"; break;
    case pugi::status_bad_attribute: what = "fehlerhaftes Attribut"; break;
    case pugi::status_bad_end_element: what = "fehlerhaftes End-Tag"; break;
    case pugi::status_end_element_mismatch: what = "End-Tag passt nicht zum Start-Tag oder fehlt"; break;
    case pugi::status_no_document_element: what = "kein Wurzelelement"; break;
    default: break;
  }
  return std::string(what) + " (bei Zeichen " + std::to_string(r.offset) + ")";
}

}  // namespace

std::variant<Invoice, ReadError> parse_invoice_xml(std::string_view xml) {
  // The detected syntax only decides whether to reject the input; the reader itself is chosen
  // below from the root element name.
  const Syntax syntax = detect_syntax(xml);
  if (syntax == Syntax::none)
    return ReadError{
        "Das ist keine E-Rechnung nach EN 16931 — weder CrossIndustryInvoice (ZUGFeRD/Factur-X) noch UBL "
        "(XRechnung)."};

  // Default options: no DOCTYPE node, no entity other than the five predefined ones and
  // character references is ever expanded, nothing outside the buffer is read.
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  // On a parse error no Invoice is built, so the caller gets either a ReadError or a full record,
  // never both.
  if (!r) return ReadError{"Die Datei ist kein gültiges XML: " + xml_error_text(r)};

  Node root = doc.document_element();
  Invoice inv;
  bool zugferd1 = false;
  // Any root that is neither CII name goes to the UBL reader, so an unexpected root yields a
  // mostly empty record and many notes instead of an error.
  if (name_matches(root.name(), "CrossIndustryInvoice")) {
    inv = read_cii(root, kCii);
  } else if (name_matches(root.name(), "CrossIndustryDocument")) {
    inv = read_cii(root, kZugferd1);
    zugferd1 = true;
  } else {
    inv = read_ubl(root);
  }
  // Notes are added for every format, after reading, so they see the final totals and party
  // fields.
  add_parser_notes(inv, zugferd1);
  return inv;
}

}  // namespace kt::einvoice
