/*
 * Runs import_invoice end to end on generated CII samples, a UBL credit note and synthetic PDFs
 * from make_pdf. It checks the chosen tax category, the exact wording and order of review notes,
 * the extracted fields, size-limit and PDF refusals, and the JSON shape. group and totals build
 * CII fragments that replace parts of samples::cii, so each case changes only what it tests.
 * import_ok and import_error turn the unexpected alternative into a test failure and return an
 * empty value, so the remaining expectations fail instead of throwing.
 */
#include "lib/einvoice/import.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>

#include "lib/einvoice/test_samples.hpp"
#include "lib/pdf/test_pdf.hpp"

namespace kt::einvoice {
namespace {

namespace json = boost::json;
using kt::pdf::testing::Attachment;
using kt::pdf::testing::Encoding;
using kt::pdf::testing::make_pdf;

// Uses an .xml name and an empty media type, so the XML path is taken unless a .pdf name is
// passed. On a ReadError it records a failure and returns a default ImportResult.
ImportResult import_ok(const std::string& bytes, const std::string& name = "rechnung.xml",
                       const ImportOptions& options = {}) {
  auto r = import_invoice(bytes, name, "", options);
  if (auto* e = std::get_if<ReadError>(&r)) ADD_FAILURE() << e->message;
  return std::holds_alternative<ImportResult>(r) ? std::get<ImportResult>(r) : ImportResult{};
}

// The counterpart for refusals: an unexpected success is a failure and yields an empty message.
std::string import_error(const std::string& bytes, const std::string& name, const std::string& type = "") {
  auto r = import_invoice(bytes, name, type, {});
  if (std::holds_alternative<ImportResult>(r)) ADD_FAILURE() << "imported, expected an error";
  return std::holds_alternative<ReadError>(r) ? std::get<ReadError>(r).message : "";
}

// Builds one CII ApplicableTradeTax group from amount text. A null rate omits
// RateApplicablePercent, so the parsed group has no rate.
std::string group(const char* code, const char* rate, const char* net, const char* tax) {
  std::string out = "<ram:ApplicableTradeTax><ram:CalculatedAmount>" + std::string(tax) + "</ram:CalculatedAmount>" +
                    "<ram:BasisAmount>" + net + "</ram:BasisAmount><ram:CategoryCode>" + code + "</ram:CategoryCode>";
  if (rate) out += std::string("<ram:RateApplicablePercent>") + rate + "</ram:RateApplicablePercent>";
  return out + "</ram:ApplicableTradeTax>";
}

// extra is appended after the grand total and is used for prepaid and due amounts.
std::string totals(const char* net, const char* tax, const char* gross, const char* extra = "") {
  return std::string("<ram:TaxBasisTotalAmount>") + net + "</ram:TaxBasisTotalAmount><ram:TaxTotalAmount>" + tax +
         "</ram:TaxTotalAmount><ram:GrandTotalAmount>" + gross + "</ram:GrandTotalAmount>" + extra;
}

TEST(TaxCategory, ByMainGroupCodeThenRate) {
  struct Case {
    std::string groups;
    const char* category;
  };
  // Codes decide before rates. S at 0 counts as exempt and S without a rate as standard. An empty
  // group list has no main group and falls back to standard.
  const Case cases[] = {
      {group("AE", "0", "100.00", "0.00"), "reverse_charge"},
      {group("K", "0", "100.00", "0.00"), "intra_community"},
      {group("Z", "0", "100.00", "0.00"), "zero"},
      {group("E", "0", "100.00", "0.00"), "exempt"},
      {group("G", "0", "100.00", "0.00"), "exempt"},
      {group("O", nullptr, "100.00", "0.00"), "exempt"},
      {group("S", "7", "100.00", "7.00"), "reduced"},
      {group("S", "7.00", "100.00", "7.00"), "reduced"},
      {group("S", "0", "100.00", "0.00"), "exempt"},
      {group("S", "19", "100.00", "19.00"), "standard"},
      {group("S", nullptr, "100.00", "0.00"), "standard"},
      {"", "standard"},
      // The larger absolute net decides, also when negative; equal ones: the first.
      {group("S", "19", "10.00", "1.90") + group("AE", "0", "-50.00", "0.00"), "reverse_charge"},
      {group("S", "7", "50.00", "3.50") + group("S", "19", "50.00", "9.50"), "reduced"},
  };
  // Each case starts from the default CII sample with only the groups and totals replaced.
  for (const auto& c : cases) {
    samples::CiiParts parts;
    parts.groups = c.groups;
    // Totals are cleared so that each sample carries only the groups under test.
    parts.totals = "";
    EXPECT_EQ(import_ok(samples::cii(parts)).steuerkategorie, c.category) << c.groups;
  }
}

TEST(ImportChecks, WordingPerCase) {
  struct Case {
    const char* label;
    samples::CiiParts parts;
    ImportOptions options;
    std::vector<std::string> notes;
  };
  samples::CiiParts buyer_vat;
  // The buyer's VAT id is written with spaces. Comparing it with the own id "de999.999-999" checks
  // that differently written ids still match.
  buyer_vat.buyer = "<ram:BuyerTradeParty><ram:Name>Andere GmbH</ram:Name><ram:SpecifiedTaxRegistration>"
                    "<ram:ID schemeID=\"VA\">DE 999 999 999</ram:ID></ram:SpecifiedTaxRegistration></ram:BuyerTradeParty>";
  // The same id without a buyer name, to reach the fallback wording in the note.
  samples::CiiParts buyer_vat_no_name = buyer_vat;
  buyer_vat_no_name.buyer = "<ram:BuyerTradeParty><ram:SpecifiedTaxRegistration><ram:ID schemeID=\"VA\">DE999999999"
                            "</ram:ID></ram:SpecifiedTaxRegistration></ram:BuyerTradeParty>";
  samples::CiiParts usd;
  usd.currency = "usd";
  samples::CiiParts credit;
  credit.type = "<ram:TypeCode>381</ram:TypeCode>";
  samples::CiiParts correction;
  correction.type = "<ram:TypeCode>384</ram:TypeCode>";
  samples::CiiParts odd_rate;
  odd_rate.groups = group("S", "16", "100.00", "16.00");
  odd_rate.totals = totals("100.00", "16.00", "116.00");
  samples::CiiParts prepaid;
  // A prepaid amount without DuePayableAmount, so the open amount is unknown.
  prepaid.totals = totals("100.00", "19.00", "119.00", "<ram:TotalPrepaidAmount>50.00</ram:TotalPrepaidAmount>");
  samples::CiiParts prepaid_open = prepaid;
  prepaid_open.totals = totals("100.00", "19.00", "119.00",
                               "<ram:TotalPrepaidAmount>50.00</ram:TotalPrepaidAmount><ram:DuePayableAmount>69.00</ram:DuePayableAmount>");

  // The own id appears in the message exactly as given in the options, unnormalised; both buyer
  // cases share this tail.
  const std::string elsewhere = " adressiert, nicht an diesen Bereich (DE 123 456 789). Bitte prüfen, ob sie überhaupt hierher gehört.";
  // "clean" has a buyer without a VAT id, and "no own VAT id" lacks the option, so neither
  // compares ids. The currency case keeps the lower-case code as written.
  const Case cases[] = {
      {"clean", {}, {std::string("DE123456789"), std::nullopt}, {}},
      {"same VAT id written differently", buyer_vat, {std::string("de999.999-999"), std::nullopt}, {}},
      {"other buyer",
       buyer_vat,
       {std::string("DE 123 456 789"), std::nullopt},
       {"Diese Rechnung ist an Andere GmbH (USt-IdNr. DE 999 999 999)" + elsewhere}},
      {"other buyer without name",
       buyer_vat_no_name,
       {std::string("DE 123 456 789"), std::nullopt},
       {"Diese Rechnung ist an einen anderen Empfänger (USt-IdNr. DE999999999)" + elsewhere}},
      {"no own VAT id", buyer_vat, {}, {}},
      {"currency",
       usd,
       {},
       {"Die Rechnung lautet auf usd, gebucht wird in Euro. Die Beträge werden unverändert übernommen — bitte selbst umrechnen."}},
      {"credit note",
       credit,
       {},
       {"Das Dokument ist eine Gutschrift (Typcode 381), keine gewöhnliche Rechnung. Die Beträge mindern in der Regel eine "
        "frühere Ausgabe."}},
      {"correction",
       correction,
       {},
       {"Das Dokument ist eine Korrekturrechnung (Typcode 384), keine gewöhnliche Rechnung. Die Beträge mindern in der "
        "Regel eine frühere Ausgabe."}},
      {"odd rate",
       odd_rate,
       {},
       {"Der Steuersatz 16 % ist keiner der deutschen Sätze (0, 7, 19). Bitte Kategorie und Beträge von Hand prüfen."}},
      {"prepaid, open unknown",
       prepaid,
       {},
       {"Auf die Rechnung wurden bereits 50.00 € gezahlt; offen sind 0.00 €. Übernommen wird der volle Rechnungsbetrag — so "
        "gehört er in die Buchhaltung."}},
      {"prepaid",
       prepaid_open,
       {},
       {"Auf die Rechnung wurden bereits 50.00 € gezahlt; offen sind 69.00 €. Übernommen wird der volle Rechnungsbetrag — "
        "so gehört er in die Buchhaltung."}},
  };
  // Each note list must be identical in all three places where the import stores it.
  for (const auto& c : cases) {
    const ImportResult r = import_ok(samples::cii(c.parts), "r.xml", c.options);
    EXPECT_EQ(r.hinweise, c.notes) << c.label;
    EXPECT_EQ(r.extraktion.auffaelligkeiten, c.notes) << c.label;
    EXPECT_EQ(r.rechnung.auffaelligkeiten, c.notes) << c.label;
  }
}

// The 7 % group has the larger net (200.00 against 100.00), so it decides the category and the
// rate, while the note still lists both groups in document order.
TEST(ImportChecks, TwoRatesReportBothAndMapToTheLargerNet) {
  samples::CiiParts parts;
  parts.groups = group("S", "19", "100.00", "19.00") + group("S", "7", "200.00", "14.00");
  parts.totals = totals("300.00", "33.00", "333.00");
  const ImportResult r = import_ok(samples::cii(parts));
  EXPECT_EQ(r.steuerkategorie, "reduced");
  EXPECT_EQ(r.extraktion.steuersatz, 7.0);
  // Only the multi-rate note appears, since the main rate 7 is one of the accepted rates.
  ASSERT_EQ(r.hinweise.size(), 1u);
  EXPECT_EQ(r.hinweise[0],
            "Die Rechnung enthält mehrere Steuersätze: 19 % (netto 100.00 €), 7 % (netto 200.00 €). Das Formular führt "
            "nur einen — für eine saubere Vorsteuer bitte je Satz eine eigene Ausgabe anlegen.");
}

// Four notes arrive in a fixed order. First the parser's sum mismatch (110.00 + 19.00 = 129.00,
// not 130.00, hence -1.00) and its missing-number note, then the currency note, then the rate
// list, where the E group has no rate and prints as "?".
TEST(ImportChecks, NotesFollowParserNotesInOrder) {
  samples::CiiParts parts;
  parts.number = "";
  parts.currency = "CHF";
  parts.groups = group("S", "19", "100.00", "19.00") + group("E", nullptr, "10.00", "0.00");
  parts.totals = totals("110.00", "19.00", "130.00");
  const ImportResult r = import_ok(samples::cii(parts));
  ASSERT_EQ(r.hinweise.size(), 4u);
  EXPECT_EQ(r.hinweise[0].rfind("Die Summen gehen nicht auf: netto 110.00 + Steuer 19.00 ergibt nicht brutto 130.00 "
                                "(Abweichung -1.00).", 0), 0u);
  EXPECT_EQ(r.hinweise[1], "Keine Rechnungsnummer im XML.");
  EXPECT_EQ(r.hinweise[2].rfind("Die Rechnung lautet auf CHF", 0), 0u);
  EXPECT_NE(r.hinweise[3].find("19 % (netto 100.00 €), ? % (netto 10.00 €)"), std::string::npos) << r.hinweise[3];
}

// Expects datum to be the sample's delivery date rather than its issue date, and no attachment
// name on the XML path.
TEST(Import, ExtractionUsesDeliveryDateAndMainRate) {
  const ImportResult r = import_ok(samples::cii());
  EXPECT_EQ(r.extraktion.lieferant, "Lieferant GmbH");
  EXPECT_EQ(r.extraktion.rechnungsnummer, "RE-2024-001");
  EXPECT_EQ(r.extraktion.datum, "2024-01-15");  // delivery date before issue date
  EXPECT_EQ(r.extraktion.brutto_cent, 11900);
  EXPECT_EQ(r.extraktion.steuer_cent, 1900);
  EXPECT_EQ(r.extraktion.steuersatz, 19.0);
  EXPECT_EQ(r.extraktion.faellig_am, "2024-02-29");
  EXPECT_EQ(r.ausPdfAnhang, std::nullopt);

  // With no groups there is no main group, and so no rate.
  samples::CiiParts no_groups;
  no_groups.groups = "";
  EXPECT_EQ(import_ok(samples::cii(no_groups)).extraktion.steuersatz, std::nullopt);
}

// The single group of the UBL sample maps to reduced, and its type code adds the only note.
TEST(Import, UblCreditNoteAddsCreditNoteNote) {
  const ImportResult r = import_ok(samples::kUblCreditNote, "gutschrift.xml");
  EXPECT_EQ(r.rechnung.format, "ubl");
  EXPECT_EQ(r.rechnung.typcode, "381");
  EXPECT_EQ(r.rechnung.positionen.size(), 1u);
  EXPECT_EQ(r.steuerkategorie, "reduced");
  ASSERT_EQ(r.hinweise.size(), 1u);
  EXPECT_EQ(r.hinweise[0].rfind("Das Dokument ist eine Gutschrift (Typcode 381)", 0), 0u);
}

// 9 MiB is reported as 9.0 MB. The PDF name picks the wording about entering values by hand, while
// application/xml on a name without suffix picks the other wording.
TEST(Import, SizeLimitMessages) {
  const std::string big(9u * 1024 * 1024, ' ');
  EXPECT_EQ(import_error(big, "scan.pdf"),
            "Die Datei ist 9.0 MB groß und damit zu groß zum Einlesen. Bitte die Werte von Hand eintragen — der Beleg ist "
            "gespeichert.");
  EXPECT_EQ(import_error(big, "daten", "application/xml"),
            "Die Datei ist 9.0 MB groß und damit zu groß zum Einlesen. Eine E-Rechnung ist wenige Kilobyte klein; das hier "
            "ist vermutlich etwas anderes.");
  // One byte over the limit still rounds down to 8.0 MB.
  EXPECT_EQ(import_error(std::string(kMaxImportBytes + 1, ' '), "x.xml").substr(0, 22), "Die Datei ist 8.0 MB g");
  // Exactly at the limit it is read (and refused for its content only).
  EXPECT_EQ(import_error(std::string(kMaxImportBytes, ' '), "x.xml").substr(0, 28), "Das ist keine E-Rechnung nac");
}

// Must match the refusal text of find_pdf_invoice exactly.
const std::string kNoInvoice =
    "Dieses PDF enthält keine eingebettete E-Rechnung — es ist vermutlich ein gescannter oder gedruckter Beleg. Bitte "
    "die Werte von Hand eintragen.";

// Each case lists the attachments in PDF order and the attachment expected to be read.
TEST(ImportPdf, AttachmentChoice) {
  struct Case {
    const char* label;
    std::vector<Attachment> files;
    std::optional<std::string> chosen;
  };
  const std::string cii = samples::cii();
  samples::CiiParts other_parts;
  other_parts.number = "<ram:ID>OTHER</ram:ID>";
  const std::string other = samples::cii(other_parts);
  // The cases cover a well-known name placed after another invoice, a PNG and a non-invoice XML
  // skipped before a match, a mixed-case name stored zlib-compressed, and a long comment before
  // the root.
  const Case cases[] = {
      {"well-known name wins", {{"other.xml", other}, {"cii.xml", cii}}, "cii.xml"},
      {"first recognised otherwise", {{"a.xml", cii}, {"b.xml", other}}, "a.xml"},
      {"non-invoices are skipped", {{"logo.png", "\x89PNG"}, {"notes.xml", "<notes/>"}, {"b.xml", cii}}, "b.xml"},
      {"name case does not matter", {{"x.xml", other}, {"Factur-X.XML", cii, Encoding::zlib}}, "Factur-X.XML"},
      {"licence comment before the root", {{"zugferd-invoice.xml", "<?xml version=\"1.0\"?>\n<!--" + std::string(5800, 'x') + "-->\n" + cii.substr(39)}}, "zugferd-invoice.xml"},
  };
  for (const auto& c : cases) {
    const ImportResult r = import_ok(make_pdf(c.files), "beleg.pdf");
    EXPECT_EQ(r.ausPdfAnhang, c.chosen) << c.label;
    // Every case must end on the default sample, never on the one numbered OTHER.
    EXPECT_EQ(r.rechnung.nummer, "RE-2024-001") << c.label;
  }
}

// The attachment is placed in each of the three locations make_pdf offers and must be found in
// each.
TEST(ImportPdf, FoundOnlyViaAfOrAnnotation) {
  for (auto place : {kt::pdf::testing::Place::catalog_af, kt::pdf::testing::Place::annotation,
                     kt::pdf::testing::Place::kids}) {
    const ImportResult r = import_ok(make_pdf({{"factur-x.xml", samples::cii()}}, place), "beleg.pdf");
    EXPECT_EQ(r.ausPdfAnhang, "factur-x.xml");
    EXPECT_EQ(r.rechnung.bruttoCent, 11900);
  }
}

TEST(ImportPdf, RefusalsWithTheirMessages) {
  // A PDF with no attachments and one with only a non-invoice text file both get the no-invoice
  // refusal.
  EXPECT_EQ(import_error(make_pdf({}), "scan.pdf"), kNoInvoice);
  EXPECT_EQ(import_error(make_pdf({{"readme.txt", "hello"}}), "scan.pdf"), kNoInvoice);
  // Bytes that are not a PDF at all give the open-error prefix followed by the library's message.
  EXPECT_EQ(import_error("just text", "scan.pdf").rfind("Die Datei ließ sich nicht als PDF öffnen: ", 0), 0u);
  // Media type decides as well as the name.
  EXPECT_EQ(import_error(make_pdf({}), "upload", "application/pdf"), kNoInvoice);
}

// The attachment is flate data that would inflate to 2^30 zero bytes. The import must give the
// ordinary no-invoice refusal and finish within 2000 ms.
TEST(ImportPdf, FlateBombIsRefusedQuickly) {
  const std::string pdf = make_pdf({{"factur-x.xml", kt::pdf::testing::zero_bomb(std::uint64_t{1} << 30), Encoding::as_is_flate}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(import_error(pdf, "bombe.pdf"), kNoInvoice);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(), 2000);
}

// The edge cases named for this reader, each through the whole import.
TEST(Import, EdgeCaseTable) {
  using Outcome = std::variant<ImportResult, ReadError>;
  // check receives the whole outcome, so a case can expect an error as well as a result.
  struct Case {
    const char* label;
    std::string bytes;
    const char* name;
    std::function<void(const Outcome&)> check;
  };
  // The totals hold only the grand total, so each amount case isolates how one amount text becomes
  // cents.
  auto gross = [](const char* text) {
    samples::CiiParts p;
    p.totals = std::string("<ram:GrandTotalAmount>") + text + "</ram:GrandTotalAmount>";
    return samples::cii(p);
  };
  auto expect_gross = [](std::int64_t cents) {
    return [cents](const Outcome& o) { EXPECT_EQ(std::get<ImportResult>(o).rechnung.bruttoCent, cents); };
  };
  samples::CiiParts unschemed;
  // A tax registration without schemeID must still become the seller's VAT id.
  unschemed.seller_tax = "<ram:SpecifiedTaxRegistration><ram:ID>DE123456789</ram:ID></ram:SpecifiedTaxRegistration>";
  samples::CiiParts other_number;
  other_number.number = "<ram:ID>OTHER</ram:ID>";
  samples::CiiParts two_rates;
  two_rates.groups = group("S", "19", "100.00", "19.00") + group("S", "7", "200.00", "14.00");
  two_rates.totals = totals("300.00", "33.00", "333.00");
  auto number_is = [](const char* attachment, const char* number) {
    return [=](const Outcome& o) {
      const auto& r = std::get<ImportResult>(o);
      EXPECT_EQ(r.ausPdfAnhang, attachment);
      EXPECT_EQ(r.rechnung.nummer, number);
    };
  };

  // The amount cases pin down rounding and decimal handling: "1.234" gives 123, "10,005" gives
  // 1001 and "-0.5" gives -50.
  const Case cases[] = {
      {"amount 1.234", gross("1.234"), "r.xml", expect_gross(123)},
      {"amount 10,005", gross("10,005"), "r.xml", expect_gross(1001)},
      {"amount -0.5", gross("-0.5"), "r.xml", expect_gross(-50)},
      {"tax registration without scheme", samples::cii(unschemed), "r.xml",
       [](const Outcome& o) { EXPECT_EQ(std::get<ImportResult>(o).rechnung.verkaeufer.ustId, "DE123456789"); }},
      {"cii.xml beats other.xml",
       make_pdf({{"other.xml", samples::cii(other_number)}, {"cii.xml", samples::cii()}}), "b.pdf",
       number_is("cii.xml", "RE-2024-001")},
      {"a.xml before b.xml", make_pdf({{"a.xml", samples::cii()}, {"b.xml", samples::cii(other_number)}}), "b.pdf",
       number_is("a.xml", "RE-2024-001")},
      {"UBL credit note", samples::kUblCreditNote, "gs.xml",
       [](const Outcome& o) {
         const auto& r = std::get<ImportResult>(o);
         EXPECT_EQ(r.rechnung.typcode, "381");
         ASSERT_EQ(r.rechnung.positionen.size(), 1u);
         EXPECT_EQ(r.rechnung.positionen[0].bezeichnung, "Bücher");
         ASSERT_FALSE(r.hinweise.empty());
         EXPECT_EQ(r.hinweise.back().rfind("Das Dokument ist eine Gutschrift (Typcode 381)", 0), 0u);
       }},
      {"19 % and 7 %", samples::cii(two_rates), "r.xml",
       [](const Outcome& o) {
         const auto& r = std::get<ImportResult>(o);
         EXPECT_EQ(r.steuerkategorie, "reduced");
         ASSERT_EQ(r.hinweise.size(), 1u);
         EXPECT_NE(r.hinweise[0].find("19 % (netto 100.00 €), 7 % (netto 200.00 €)"), std::string::npos);
       }},
      {"scanned PDF", make_pdf({}), "scan.pdf",
       [](const Outcome& o) { EXPECT_EQ(std::get<ReadError>(o).message, kNoInvoice); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome o = import_invoice(c.bytes, c.name, "", {});
    // Only the scanned-PDF case may fail. Any other ReadError is reported and its check skipped,
    // since std::get on the wrong alternative would throw.
    if (auto* e = std::get_if<ReadError>(&o); e && std::string(c.label) != "scanned PDF") {
      ADD_FAILURE() << e->message;
      continue;
    }
    c.check(o);
  }
}

TEST(Json, KeysAndTypes) {
  samples::CiiParts parts;
  // The 7.5 % group has zero net, so the 19 % group stays main and the category is standard; the
  // two rates give exactly one note.
  parts.groups = group("S", "19", "100.00", "19.00") + group("S", "7.5", "0.00", "0.00");
  const json::value v = to_json(import_ok(make_pdf({{"factur-x.xml", samples::cii(parts)}}), "r.pdf"));
  const json::object& o = v.as_object();
  EXPECT_EQ(o.size(), 5u);
  EXPECT_EQ(o.at("ausPdfAnhang"), "factur-x.xml");
  EXPECT_EQ(o.at("steuerkategorie"), "standard");
  EXPECT_EQ(o.at("hinweise").as_array().size(), 1u);

  const json::object& r = o.at("rechnung").as_object();
  for (const char* key : {"format", "profil", "nummer", "datum", "faelligAm", "leistungsdatum", "typcode", "waehrung",
                          "verkaeufer", "kaeufer", "positionen", "steuergruppen", "nettoCent", "steuerCent", "bruttoCent",
                          "gezahltCent", "offenCent", "iban", "verwendungszweck", "auffaelligkeiten"})
    EXPECT_TRUE(r.contains(key)) << key;
  // Exactly the 20 listed keys, no more.
  EXPECT_EQ(r.size(), 20u);
  EXPECT_EQ(r.at("bruttoCent"), 11900);
  // Cent amounts must be JSON integers, not doubles.
  EXPECT_TRUE(r.at("bruttoCent").is_int64());
  EXPECT_TRUE(r.at("gezahltCent").is_null());
  EXPECT_EQ(r.at("verkaeufer").at("ustId"), "DE123456789");
  EXPECT_TRUE(r.at("kaeufer").at("ustId").is_null());
  EXPECT_EQ(r.at("verkaeufer").as_object().size(), 7u);
  const json::object& line = r.at("positionen").at(0).as_object();
  // Every line item carries all eight keys, nulls included.
  EXPECT_EQ(line.size(), 8u);
  EXPECT_EQ(line.at("position"), 1);
  // A fractional quantity stays a double.
  EXPECT_EQ(line.at("menge").as_double(), 2.5);
  EXPECT_EQ(line.at("einzelpreisCent"), 5000);
  const json::object& g = r.at("steuergruppen").at(0).as_object();
  EXPECT_EQ(g.size(), 5u);
  EXPECT_TRUE(g.at("steuersatzProzent").is_int64());  // 19, not 1.9E1
  EXPECT_EQ(g.at("steuersatzProzent"), 19);
  // A fractional rate is kept as a double.
  EXPECT_EQ(r.at("steuergruppen").at(1).at("steuersatzProzent").as_double(), 7.5);
  EXPECT_TRUE(g.at("befreiungsgrund").is_null());

  const json::object& x = o.at("extraktion").as_object();
  EXPECT_EQ(x.size(), 11u);
  EXPECT_EQ(x.at("lieferant"), "Lieferant GmbH");
  EXPECT_EQ(x.at("rechnungsnummer"), "RE-2024-001");
  EXPECT_EQ(x.at("datum"), "2024-01-15");
  EXPECT_EQ(x.at("brutto_cent"), 11900);
  EXPECT_EQ(x.at("steuer_cent"), 1900);
  EXPECT_EQ(x.at("steuersatz"), 19);
  EXPECT_EQ(x.at("faellig_am"), "2024-02-29");
  EXPECT_TRUE(x.at("kategorie_vorschlag").is_null());
  EXPECT_EQ(x.at("konfidenz"), 1);
  EXPECT_EQ(x.at("quelle"), "erechnung");
  // The extraction notes and hinweise hold the same list.
  EXPECT_EQ(x.at("auffaelligkeiten"), o.at("hinweise"));
}

}  // namespace
}  // namespace kt::einvoice
