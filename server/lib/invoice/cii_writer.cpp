/*
 * Writes a Document as an EN 16931 CII XML invoice. A small Xml appender builds the text in one
 * string without indentation. cii_xml writes the sections in the order the schema needs: context,
 * document header, line items, seller and buyer, delivery, then settlement with payment means, tax
 * breakdown, payment terms, totals and the preceding invoice. Line, group and total amounts are
 * taken as stored in cents. Only the discount allowance and the per-category group sums are
 * computed here.
 */
#include "lib/invoice/cii_writer.hpp"

#include <algorithm>
#include <cctype>

#include "lib/invoice/decimal.hpp"

namespace kt::invoice {

namespace {

// XML text: the five specials as entities; control characters XML 1.0 cannot carry as a blank.
void esc(std::string& out, std::string_view s) {
  // Bytes of 0x80 and above pass unchanged, so UTF-8 text is kept.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // XML 1.0 cannot carry control characters below 0x20 except tab, newline and carriage
        // return, so the others become a blank.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r') out.push_back(' ');
        else out.push_back(c);
    }
  }
}

// Tags are written as given. Every open must be matched by a close in reverse order; nothing here
// checks that.
struct Xml {
  std::string s;
  void open(const char* tag) { s += '<'; s += tag; s += '>'; }
  void close(const char* tag) { s += "</"; s += tag; s += '>'; }
  void leaf(const char* tag, std::string_view text) {
    open(tag);
    esc(s, text);
    close(tag);
  }
  void leaf_attr(const char* tag, const char* attr, std::string_view value, std::string_view text) {
    s += '<'; s += tag; s += ' '; s += attr; s += "=\"";
    esc(s, value);
    s += "\">";
    esc(s, text);
    close(tag);
  }
  // Keeps the first ten characters of an ISO date and drops the dashes: "2024-01-31" → "20240131",
  // written as format 102.
  void date(const char* tag, std::string_view iso) {
    std::string d;
    for (char c : iso.substr(0, 10))
      if (c != '-') d.push_back(c);
    open(tag);
    leaf_attr("udt:DateTimeString", "format", "102", d);
    close(tag);
  }
};

// Trims, then lower-cases ASCII with std::tolower. For UTF-8 two-byte capitals (lead byte 0xC3,
// second byte 0x80–0x9E, except 0x97), adding 0x20 to the second byte gives the small letter.
// Example: "STÜCK" → "stück" (C3 9C → C3 BC).
std::string lower_trim(std::string_view u) {
  while (!u.empty() && std::isspace(static_cast<unsigned char>(u.front()))) u.remove_prefix(1);
  while (!u.empty() && std::isspace(static_cast<unsigned char>(u.back()))) u.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(u[i]);
    if (c == 0xC3 && i + 1 < u.size() && static_cast<unsigned char>(u[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(u[i + 1]) <= 0x9E && static_cast<unsigned char>(u[i + 1]) != 0x97) {
      out.push_back(static_cast<char>(c));  // Latin-1 capitals (Ü, Ö, Ä …) to small letters
      out.push_back(static_cast<char>(static_cast<unsigned char>(u[i + 1]) + 0x20));
      ++i;
    } else {
      out.push_back(static_cast<char>(std::tolower(c)));
    }
  }
  return out;
}

// A rate that Decimal::parse does not accept is written as "0.00".
std::string rate_text(const std::string& rate) {
  auto d = Decimal::parse(rate);
  return d ? d->fixed(2) : "0.00";
}

// Writes a trade party in schema order: ID, name, legal organisation, address, e-mail, then VAT id
// and tax number, each as its own registration. Empty optional fields are left out, while Name and
// CountryID are always written, with the country defaulting to "DE".
void party(Xml& x, const char* tag, const std::string& name, const Address& a, const std::string& email,
           const std::string& vat_id, const std::string& tax_number, const std::string& id,
           const std::string& legal_id) {
  x.open(tag);
  if (!id.empty()) x.leaf("ram:ID", id);
  x.leaf("ram:Name", name);
  if (!legal_id.empty()) {
    x.open("ram:SpecifiedLegalOrganization");
    x.leaf("ram:ID", legal_id);
    x.close("ram:SpecifiedLegalOrganization");
  }
  x.open("ram:PostalTradeAddress");
  if (!a.zip.empty()) x.leaf("ram:PostcodeCode", a.zip);
  if (!a.street.empty()) x.leaf("ram:LineOne", a.street);
  if (!a.city.empty()) x.leaf("ram:CityName", a.city);
  x.leaf("ram:CountryID", a.country.empty() ? "DE" : a.country);
  x.close("ram:PostalTradeAddress");
  if (!email.empty()) {
    x.open("ram:URIUniversalCommunication");
    x.leaf_attr("ram:URIID", "schemeID", "EM", email);
    x.close("ram:URIUniversalCommunication");
  }
  if (!vat_id.empty()) {
    x.open("ram:SpecifiedTaxRegistration");
    x.leaf_attr("ram:ID", "schemeID", "VA", vat_id);
    x.close("ram:SpecifiedTaxRegistration");
  }
  if (!tax_number.empty()) {
    x.open("ram:SpecifiedTaxRegistration");
    x.leaf_attr("ram:ID", "schemeID", "FC", tax_number);
    x.close("ram:SpecifiedTaxRegistration");
  }
  x.close(tag);
}

// code points to the string literal returned by tax_category_code, so comparing it as a
// string_view is enough.
struct Breakdown {
  const char* code;
  std::string rate;  // "19.00"
  std::int64_t net = 0, tax = 0;
  std::string reason;
};

}  // namespace

// standard and reduced both map to "S", and exempt and small_business both map to "E", so they
// later share a breakdown group when their rates match. The return after the switch covers values
// outside the named enumerators.
const char* tax_category_code(TaxCategory c) {
  switch (c) {
    case TaxCategory::standard:
    case TaxCategory::reduced: return "S";
    case TaxCategory::zero: return "G";
    case TaxCategory::exempt: return "E";
    case TaxCategory::reverse_charge: return "AE";
    case TaxCategory::intra_community: return "K";
    case TaxCategory::small_business: return "E";
  }
  return "S";
}

// Only the tax-free and reverse-charge categories have a reason; standard and reduced return "".
const char* exemption_reason(TaxCategory c) {
  switch (c) {
    case TaxCategory::zero: return "Steuerfreie Ausfuhrlieferung gemäß § 4 Nr. 1a i.V.m. § 6 UStG";
    case TaxCategory::exempt: return "Steuerfreie Leistung gemäß § 4 UStG";
    case TaxCategory::reverse_charge: return "Steuerschuldnerschaft des Leistungsempfängers gemäß § 13b UStG";
    case TaxCategory::intra_community:
      return "Steuerfreie innergemeinschaftliche Lieferung gemäß § 4 Nr. 1b i.V.m. § 6a UStG";
    case TaxCategory::small_business: return "Kleinunternehmer gemäß § 19 UStG — keine Umsatzsteuer";
    default: return "";
  }
}

// Matches the trimmed, lower-cased unit against the table, so "  Std " → "std" → "HUR". Any unit
// not in the table is written as "C62".
std::string unit_code(std::string_view unit) {
  static const std::pair<const char*, const char*> table[] = {
      {"stück", "H87"}, {"stk", "H87"}, {"stk.", "H87"}, {"stück.", "H87"}, {"piece", "H87"},
      {"pauschal", "LS"}, {"stunde", "HUR"}, {"stunden", "HUR"}, {"std", "HUR"},
      {"tag", "DAY"}, {"tage", "DAY"}, {"monat", "MON"}, {"jahr", "ANN"}, {"km", "KMT"},
      {"kg", "KGM"}, {"liter", "LTR"}, {"l", "LTR"}, {"meter", "MTR"}, {"m", "MTR"},
      {"m²", "MTK"}, {"qm", "MTK"}};
  std::string key = lower_trim(unit);
  for (auto& [text, code] : table)
    if (key == text) return code;
  return "C62";
}

std::string cii_xml(const Document& doc) {
  // Only invoice, credit note and cancellation map to a document type code. Any other kind throws
  // NotTaxDocument before any XML is written.
  const char* type_code = doc.kind == "invoice"        ? "380"
                          : doc.kind == "credit_note"  ? "381"
                          : doc.kind == "cancellation" ? "384"
                                                       : nullptr;
  if (!type_code)
    throw NotTaxDocument("Belegart „" + doc.kind +
                         "\" ist kein Steuerdokument und darf nicht als E-Rechnung erzeugt werden. "
                         "Zulässig: invoice, credit_note, cancellation.");
  const std::string& cur = doc.currency.empty() ? std::string("EUR") : doc.currency;

  Xml x;
  // A rough size estimate based on the number of lines, to avoid reallocation while appending.
  x.s.reserve(4096 + doc.items.size() * 900);
  x.s +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rsm:CrossIndustryInvoice xmlns:rsm=\"urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100\" "
      "xmlns:ram=\"urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100\" "
      "xmlns:udt=\"urn:un:unece:uncefact:data:standard:UnqualifiedDataType:100\">";
  x.open("rsm:ExchangedDocumentContext");
  x.open("ram:GuidelineSpecifiedDocumentContextParameter");
  x.leaf("ram:ID", "urn:cen.eu:en16931:2017");
  x.close("ram:GuidelineSpecifiedDocumentContextParameter");
  x.close("rsm:ExchangedDocumentContext");

  x.open("rsm:ExchangedDocument");
  // A document without a number is written with the number "ENTWURF".
  x.leaf("ram:ID", doc.number.empty() ? "ENTWURF" : doc.number);
  x.leaf("ram:TypeCode", type_code);
  x.date("ram:IssueDateTime", doc.issue_date);
  for (auto& note : doc.legal_notes) {
    x.open("ram:IncludedNote");
    x.leaf("ram:Content", note);
    x.close("ram:IncludedNote");
  }
  x.close("rsm:ExchangedDocument");

  x.open("rsm:SupplyChainTradeTransaction");
  bool intra_community = false;
  // intra_community is set once any line has that category, and it decides the ship-to country and
  // delivery date below. An unparsable quantity counts as 1.
  for (auto& it : doc.items) {
    intra_community = intra_community || it.tax_category == TaxCategory::intra_community;
    Decimal qty = Decimal::parse(it.quantity).value_or(Decimal{1, 0});
    std::int64_t price = it.unit_price_cents;
    // A net price may not be negative: a negative line (a cancellation, a credit line) is
    // written as a negative quantity of a positive price. Every amount stays as stored.
    if (price < 0) {
      price = -price;
      qty = qty.negated();
    }
    x.open("ram:IncludedSupplyChainTradeLineItem");
    x.open("ram:AssociatedDocumentLineDocument");
    // The line id is position + 1, so position 0 becomes LineID 1.
    x.leaf("ram:LineID", std::to_string(it.position + 1));
    x.close("ram:AssociatedDocumentLineDocument");
    x.open("ram:SpecifiedTradeProduct");
    // With no name, the description serves as the name, or "(ohne Bezeichnung)" when both are
    // empty. The description is written separately only when a name exists.
    if (!it.name.empty()) {
      x.leaf("ram:Name", it.name);
      if (!it.description.empty()) x.leaf("ram:Description", it.description);
    } else {
      x.leaf("ram:Name", it.description.empty() ? std::string("(ohne Bezeichnung)") : it.description);
    }
    x.close("ram:SpecifiedTradeProduct");
    x.open("ram:SpecifiedLineTradeAgreement");
    x.open("ram:NetPriceProductTradePrice");
    x.leaf("ram:ChargeAmount", amount_text(price));
    x.close("ram:NetPriceProductTradePrice");
    x.close("ram:SpecifiedLineTradeAgreement");
    x.open("ram:SpecifiedLineTradeDelivery");
    x.leaf_attr("ram:BilledQuantity", "unitCode", unit_code(it.unit), qty.plain());
    x.close("ram:SpecifiedLineTradeDelivery");
    x.open("ram:SpecifiedLineTradeSettlement");
    x.open("ram:ApplicableTradeTax");
    x.leaf("ram:TypeCode", "VAT");
    x.leaf("ram:CategoryCode", tax_category_code(it.tax_category));
    x.leaf("ram:RateApplicablePercent", rate_text(it.tax_rate));
    x.close("ram:ApplicableTradeTax");
    // A discount is stated as an allowance on the line, so that quantity × price minus the
    // allowance gives the line amount.
    std::int64_t base = qty.times_cents(price);
    auto discount = Decimal::parse(it.discount_percent);
    if (base != it.line_net_cents && discount && !discount->zero()) {
      x.open("ram:SpecifiedTradeAllowanceCharge");
      x.open("ram:ChargeIndicator");
      x.leaf("udt:Indicator", "false");
      x.close("ram:ChargeIndicator");
      x.leaf("ram:CalculationPercent", discount->fixed(2));
      x.leaf("ram:BasisAmount", amount_text(base));
      x.leaf("ram:ActualAmount", amount_text(base - it.line_net_cents));
      x.leaf("ram:ReasonCode", "95");
      x.leaf("ram:Reason", "Rabatt");
      x.close("ram:SpecifiedTradeAllowanceCharge");
    }
    x.open("ram:SpecifiedTradeSettlementLineMonetarySummation");
    x.leaf("ram:LineTotalAmount", amount_text(it.line_net_cents));
    x.close("ram:SpecifiedTradeSettlementLineMonetarySummation");
    x.close("ram:SpecifiedLineTradeSettlement");
    x.close("ram:IncludedSupplyChainTradeLineItem");
  }

  const Issuer& s = doc.issuer;
  const Recipient& r = doc.recipient;
  x.open("ram:ApplicableHeaderTradeAgreement");
  // A seller needs an identifier besides the tax number: the register number as legal
  // registration; without VAT id and register entry the tax number identifies the seller.
  std::string legal_id = s.register_number;
  // The tax number goes into the seller's ram:ID only when there is neither a VAT id nor a
  // register number.
  std::string seller_id = s.vat_id.empty() && legal_id.empty() ? s.tax_number : std::string();
  party(x, "ram:SellerTradeParty", s.name, s.address, s.email, s.vat_id, s.tax_number, seller_id, legal_id);
  // The buyer's company name is preferred over the person's name. The buyer gets no tax number,
  // party ID or legal registration.
  party(x, "ram:BuyerTradeParty", !r.company.empty() ? r.company : r.name, r.address, r.email, r.vat_id, "", "", "");
  x.close("ram:ApplicableHeaderTradeAgreement");

  x.open("ram:ApplicableHeaderTradeDelivery");
  // An intra-community supply names the country it goes to and when it was delivered; without
  // a delivery date the issue date counts, as for the tax rate.
  if (intra_community) {
    x.open("ram:ShipToTradeParty");
    x.open("ram:PostalTradeAddress");
    x.leaf("ram:CountryID", r.address.country.empty() ? "DE" : r.address.country);
    x.close("ram:PostalTradeAddress");
    x.close("ram:ShipToTradeParty");
  }
  // The delivery date is used when set. Without one, an intra-community supply falls back to the
  // issue date; any other document then writes no delivery event.
  std::string delivered = doc.delivery_date.empty() && intra_community ? doc.issue_date : doc.delivery_date;
  if (!delivered.empty()) {
    x.open("ram:ActualDeliverySupplyChainEvent");
    x.date("ram:OccurrenceDateTime", delivered);
    x.close("ram:ActualDeliverySupplyChainEvent");
  }
  x.close("ram:ApplicableHeaderTradeDelivery");

  x.open("ram:ApplicableHeaderTradeSettlement");
  x.leaf("ram:InvoiceCurrencyCode", cur);
  // Payment means are written only with an IBAN, as type 58, and spaces in the IBAN are removed.
  if (!s.iban.empty()) {
    x.open("ram:SpecifiedTradeSettlementPaymentMeans");
    x.leaf("ram:TypeCode", "58");
    x.open("ram:PayeePartyCreditorFinancialAccount");
    std::string iban;
    for (char c : s.iban)
      if (c != ' ') iban.push_back(c);
    x.leaf("ram:IBANID", iban);
    x.close("ram:PayeePartyCreditorFinancialAccount");
    x.close("ram:SpecifiedTradeSettlementPaymentMeans");
  }
  // One breakdown per category code and rate: exempt and small-business lines are both "E"
  // and must share one group.
  std::vector<Breakdown> groups;
  // Groups are merged by category code and formatted rate, and their nets and taxes are added up.
  // Example: an exempt group and a small-business group, both at "0.00", become one "E" group.
  // Their distinct reasons are joined with "; ", and a reason already present is not added twice.
  for (auto& g : doc.tax_groups) {
    const char* code = tax_category_code(g.category);
    std::string rate = rate_text(g.rate);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Breakdown& b) { return std::string_view(b.code) == code && b.rate == rate; });
    if (it == groups.end()) it = groups.insert(groups.end(), Breakdown{code, rate, 0, 0, ""});
    it->net += g.net_cents;
    it->tax += g.tax_cents;
    std::string reason = exemption_reason(g.category);
    if (!reason.empty() && it->reason.find(reason) == std::string::npos)
      it->reason += (it->reason.empty() ? "" : "; ") + reason;
  }
  // Groups are written in the order in which their code and rate first appeared.
  for (auto& g : groups) {
    x.open("ram:ApplicableTradeTax");
    x.leaf("ram:CalculatedAmount", amount_text(g.tax));
    x.leaf("ram:TypeCode", "VAT");
    if (!g.reason.empty()) x.leaf("ram:ExemptionReason", g.reason);
    x.leaf("ram:BasisAmount", amount_text(g.net));
    x.leaf("ram:CategoryCode", g.code);
    x.leaf("ram:RateApplicablePercent", g.rate);
    x.close("ram:ApplicableTradeTax");
  }
  // The terms block is written only when there is a due date or a terms text.
  if (!doc.due_date.empty() || !doc.payment_terms.empty()) {
    x.open("ram:SpecifiedTradePaymentTerms");
    if (!doc.payment_terms.empty()) x.leaf("ram:Description", doc.payment_terms);
    if (!doc.due_date.empty()) x.date("ram:DueDateDateTime", doc.due_date);
    x.close("ram:SpecifiedTradePaymentTerms");
  }
  x.open("ram:SpecifiedTradeSettlementHeaderMonetarySummation");
  // Line total and tax basis are both the stored net, and the amount due is the full gross.
  x.leaf("ram:LineTotalAmount", amount_text(doc.totals.net_cents));
  x.leaf("ram:TaxBasisTotalAmount", amount_text(doc.totals.net_cents));
  x.leaf_attr("ram:TaxTotalAmount", "currencyID", cur, amount_text(doc.totals.tax_cents));
  x.leaf("ram:GrandTotalAmount", amount_text(doc.totals.gross_cents));
  x.leaf("ram:DuePayableAmount", amount_text(doc.totals.gross_cents));
  x.close("ram:SpecifiedTradeSettlementHeaderMonetarySummation");
  // A reference to a preceding document is written only when its number is set.
  if (!doc.preceding_number.empty()) {
    x.open("ram:InvoiceReferencedDocument");
    x.leaf("ram:IssuerAssignedID", doc.preceding_number);
    x.close("ram:InvoiceReferencedDocument");
  }
  x.close("ram:ApplicableHeaderTradeSettlement");
  x.close("rsm:SupplyChainTradeTransaction");
  x.s += "</rsm:CrossIndustryInvoice>\n";
  return std::move(x.s);
}

}  // namespace kt::invoice
