/*
 * Tests parse_invoice_xml end to end: the field mapping of a CII invoice, a UBL credit note and a
 * ZUGFeRD 1.0 document; the rules for seller tax registrations; the exact wording and order of the
 * parser's notes; the error messages for input that is not an invoice or not XML; and that entity
 * declarations and deep nesting neither leak data nor crash. Most cases build their XML with
 * samples::cii and a CiiParts that overrides only the fragment under test. The two helpers unwrap
 * the returned variant: parse_ok records a ReadError as a non-fatal failure, and parse_error
 * returns the message text.
 */
#include "lib/einvoice/parse.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "lib/einvoice/test_samples.hpp"

namespace kt::einvoice {
namespace {

// On a ReadError, ADD_FAILURE records the German message as a non-fatal failure and a default
// Invoice is returned. The test's later EXPECTs then compare against empty fields instead of
// calling std::get on the wrong alternative.
Invoice parse_ok(const std::string& xml) {
  auto r = parse_invoice_xml(xml);
  if (auto* e = std::get_if<ReadError>(&r)) ADD_FAILURE() << e->message;
  return std::holds_alternative<Invoice>(r) ? std::get<Invoice>(r) : Invoice{};
}

// Returns an empty string when parsing succeeds, so an EXPECT_EQ against an expected message fails
// and shows "" as the actual value.
std::string parse_error(const std::string& xml) {
  auto r = parse_invoice_xml(xml);
  return std::holds_alternative<ReadError>(r) ? std::get<ReadError>(r).message : "";
}

// Uses the default sample, so every expected value below comes from CiiParts' defaults and the
// fixed template in test_samples.hpp. The buyer there has no SpecifiedTaxRegistration, which is
// why its ustId is expected to be empty.
TEST(CiiFieldMap, ReadsEveryField) {
  const Invoice inv = parse_ok(samples::cii());
  EXPECT_EQ(inv.format, "cii");
  EXPECT_EQ(inv.profil, "urn:cen.eu:en16931:2017");
  EXPECT_EQ(inv.nummer, "RE-2024-001");
  EXPECT_EQ(inv.datum, "2024-01-31");
  EXPECT_EQ(inv.typcode, "380");
  EXPECT_EQ(inv.faelligAm, "2024-02-29");
  EXPECT_EQ(inv.leistungsdatum, "2024-01-15");
  EXPECT_EQ(inv.waehrung, "EUR");
  EXPECT_EQ(inv.verkaeufer.name, "Lieferant GmbH");
  EXPECT_EQ(inv.verkaeufer.ustId, "DE123456789");
  EXPECT_EQ(inv.verkaeufer.strasse, "Hauptstraße 1");
  EXPECT_EQ(inv.verkaeufer.plz, "80333");
  EXPECT_EQ(inv.verkaeufer.ort, "München");
  EXPECT_EQ(inv.verkaeufer.land, "DE");
  EXPECT_EQ(inv.kaeufer.name, "Kunde AG");
  EXPECT_EQ(inv.kaeufer.ustId, std::nullopt);
  ASSERT_EQ(inv.positionen.size(), 1u);
  const Position& p = inv.positionen[0];
  EXPECT_EQ(p.position, 1);
  EXPECT_EQ(p.bezeichnung, "Beratung");  // trimmed
  // The sample writes the quantity as "2,5", so this also checks that a decimal comma is accepted.
  EXPECT_EQ(p.menge, 2.5);
  EXPECT_EQ(p.einheit, "HUR");
  // The ChargeAmount "50.0000" has four decimals and becomes 5000 cents.
  EXPECT_EQ(p.einzelpreisCent, 5000);
  EXPECT_EQ(p.zeilensummeCent, 10000);
  EXPECT_EQ(p.steuerkategorie, "S");
  EXPECT_EQ(p.steuersatzProzent, 19.0);
  ASSERT_EQ(inv.steuergruppen.size(), 1u);
  EXPECT_EQ(inv.steuergruppen[0].steuersatzProzent, 19.0);
  EXPECT_EQ(inv.steuergruppen[0].steuerkategorie, "S");
  EXPECT_EQ(inv.steuergruppen[0].nettoCent, 10000);
  EXPECT_EQ(inv.steuergruppen[0].steuerCent, 1900);
  EXPECT_EQ(inv.nettoCent, 10000);
  EXPECT_EQ(inv.steuerCent, 1900);
  EXPECT_EQ(inv.bruttoCent, 11900);
  // The sample carries a DuePayableAmount of 119.00, yet no paid amount is expected, and the open
  // amount equals the gross.
  EXPECT_EQ(inv.gezahltCent, std::nullopt);
  EXPECT_EQ(inv.offenCent, 11900);
  EXPECT_EQ(inv.iban, "DE02120300000000202051");
  EXPECT_EQ(inv.verwendungszweck, "RE-2024-001");
  // gtest evaluates the streamed message only when the expectation fails, and the vector is
  // non-empty then, so indexing [0] does not read past its end.
  EXPECT_TRUE(inv.auffaelligkeiten.empty()) << inv.auffaelligkeiten[0];
}

// Expected mapping: schemeID "VA" goes to ustId and "FC" to steuernummer. An ID with no scheme or
// an unknown scheme becomes ustId only if it looks like a VAT id, with upper-case letters and a
// digit in third place. An explicit VA entry wins in either order.
TEST(CiiFieldMap, TaxRegistrations) {
  struct Case {
    const char* label;
    std::string regs;
    std::optional<std::string> ust, steuernummer;
  };
  // With a null scheme the ID element gets no schemeID attribute at all, which is the "no scheme"
  // case in the table.
  auto reg = [](const char* scheme, const char* value) {
    std::string attr = scheme ? std::string(" schemeID=\"") + scheme + "\"" : "";
    return "<ram:SpecifiedTaxRegistration><ram:ID" + attr + ">" + value + "</ram:ID></ram:SpecifiedTaxRegistration>";
  };
  const Case cases[] = {
      {"no scheme, looks like VAT id", reg(nullptr, "DE123456789"), "DE123456789", std::nullopt},
      {"tax number", reg("FC", "201/113/40209"), std::nullopt, "201/113/40209"},
      {"both", reg("FC", "201/113/40209") + reg("VA", "DE111"), "DE111", "201/113/40209"},
      {"other scheme, looks like VAT id", reg("XY", "FR12345678901"), "FR12345678901", std::nullopt},
      {"ATU has no digit in third place", reg(nullptr, "ATU12345678"), std::nullopt, std::nullopt},
      {"no scheme, not a VAT id", reg(nullptr, "123/456/789"), std::nullopt, std::nullopt},
      {"lower case is no VAT id", reg(nullptr, "de123456789"), std::nullopt, std::nullopt},
      {"explicit VA wins over a guess", reg(nullptr, "DE111") + reg("VA", "DE222"), "DE222", std::nullopt},
      {"a guess does not replace VA", reg("VA", "DE222") + reg(nullptr, "DE111"), "DE222", std::nullopt},
  };
  // Each case replaces only the seller's registration fragment, so the rest of the invoice stays
  // valid and only ustId and steuernummer vary.
  for (const auto& c : cases) {
    samples::CiiParts parts;
    parts.seller_tax = c.regs;
    const Invoice inv = parse_ok(samples::cii(parts));
    EXPECT_EQ(inv.verkaeufer.ustId, c.ust) << c.label;
    EXPECT_EQ(inv.verkaeufer.steuernummer, c.steuernummer) << c.label;
  }
}

// The credit note has a trading name and a RegistrationName, two PartyTaxScheme entries (scheme
// "vat" in lower case and "FC"), and a TaxPointDate but no invoice period. Each of these is
// checked below.
TEST(UblFieldMap, CreditNoteWithLinesAndType) {
  const Invoice inv = parse_ok(samples::kUblCreditNote);
  EXPECT_EQ(inv.format, "ubl");
  EXPECT_EQ(inv.profil, "urn:cen.eu:en16931:2017#compliant#urn:xeinkauf.de:kosit:xrechnung_3.0");
  EXPECT_EQ(inv.nummer, "GS-77");
  EXPECT_EQ(inv.datum, "2024-03-01");
  EXPECT_EQ(inv.typcode, "381");
  EXPECT_EQ(inv.leistungsdatum, "2024-02-28");  // TaxPointDate when there is no invoice period
  EXPECT_EQ(inv.verkaeufer.name, "Lieferant KG");  // legal name before trading name
  EXPECT_EQ(inv.verkaeufer.ustId, "DE987654321");
  EXPECT_EQ(inv.verkaeufer.steuernummer, "215/123/45678");
  EXPECT_EQ(inv.verkaeufer.strasse, "Weg 2");
  EXPECT_EQ(inv.verkaeufer.plz, "50667");
  EXPECT_EQ(inv.verkaeufer.ort, "Köln");
  EXPECT_EQ(inv.verkaeufer.land, "DE");
  EXPECT_EQ(inv.kaeufer.name, "Kunde");
  ASSERT_EQ(inv.positionen.size(), 1u);
  EXPECT_EQ(inv.positionen[0].bezeichnung, "Bücher");
  // Read from CreditedQuantity, the credit-note counterpart of an invoice line's quantity.
  EXPECT_EQ(inv.positionen[0].menge, 4.0);
  EXPECT_EQ(inv.positionen[0].einheit, "C62");
  EXPECT_EQ(inv.positionen[0].einzelpreisCent, 2500);
  EXPECT_EQ(inv.positionen[0].zeilensummeCent, 10000);
  EXPECT_EQ(inv.positionen[0].steuersatzProzent, 7.0);
  ASSERT_EQ(inv.steuergruppen.size(), 1u);
  EXPECT_EQ(inv.steuergruppen[0].steuersatzProzent, 7.0);
  EXPECT_EQ(inv.nettoCent, 10000);
  EXPECT_EQ(inv.steuerCent, 700);
  EXPECT_EQ(inv.bruttoCent, 10700);
  EXPECT_EQ(inv.offenCent, 10700);
  // The IBAN comes from PayeeFinancialAccount/ID and the payment reference from PaymentID.
  EXPECT_EQ(inv.iban, "DE75512108001245126199");
  EXPECT_EQ(inv.verwendungszweck, "GS-77");
}

// Each case lists the complete expected notes in order. Because the whole vector is compared, any
// extra note, any change in wording or any reordering fails the case.
TEST(ParserNotes, WordingAndOrder) {
  struct Case {
    const char* label;
    samples::CiiParts parts;
    std::vector<std::string> notes;
  };
  // Net 100.00 plus tax 19.00 is 119.00 against a stated gross of 120.50, so the expected
  // deviation is 119.00 − 120.50 = −1.50.
  samples::CiiParts sums;
  sums.totals = "<ram:TaxBasisTotalAmount>100.00</ram:TaxBasisTotalAmount><ram:TaxTotalAmount>19.00</ram:TaxTotalAmount>"
                "<ram:GrandTotalAmount>120.50</ram:GrandTotalAmount>";
  // 119.01 differs from 119.00 by one cent, and no note is expected: a one-cent gap is tolerated.
  samples::CiiParts one_cent = sums;
  one_cent.totals = "<ram:TaxBasisTotalAmount>100.00</ram:TaxBasisTotalAmount><ram:TaxTotalAmount>19.00</ram:TaxTotalAmount>"
                    "<ram:GrandTotalAmount>119.01</ram:GrandTotalAmount>";
  // The single group states 18.00 tax while the default totals state 19.00. The totals themselves
  // still add up, so only the group note is expected.
  samples::CiiParts groups;
  groups.groups = "<ram:ApplicableTradeTax><ram:CalculatedAmount>18.00</ram:CalculatedAmount><ram:BasisAmount>100.00</ram:BasisAmount>"
                  "<ram:CategoryCode>S</ram:CategoryCode><ram:RateApplicablePercent>19</ram:RateApplicablePercent></ram:ApplicableTradeTax>";
  // The number is whitespace only, so it counts as missing. Date, seller name and registrations
  // are removed. The grand total "12O.00" contains a letter O and is not an amount. The expected
  // notes follow this order: number, date, name, tax id, total.
  samples::CiiParts bare;
  bare.number = "<ram:ID>  </ram:ID>";
  bare.issue = "";
  bare.seller_name = "";
  bare.seller_tax = "";
  bare.totals = "<ram:TaxBasisTotalAmount>100.00</ram:TaxBasisTotalAmount><ram:GrandTotalAmount>12O.00</ram:GrandTotalAmount>";
  const Case cases[] = {
      {"clean", {}, {}},
      {"sums",
       sums,
       {"Die Summen gehen nicht auf: netto 100.00 + Steuer 19.00 ergibt nicht brutto 120.50 (Abweichung -1.50)."}},
      {"one cent is tolerated", one_cent, {}},
      {"group taxes", groups, {"Die Steuerbeträge der einzelnen Sätze ergeben zusammen 18.00, ausgewiesen sind 19.00."}},
      {"missing data",
       bare,
       {"Keine Rechnungsnummer im XML.", "Kein Rechnungsdatum im XML.", "Kein Name des Rechnungsstellers im XML.",
        "Weder USt-IdNr. noch Steuernummer des Rechnungsstellers im XML — eine von beiden ist Pflicht (§14 Abs. 4 Nr. 2 "
        "UStG). Ohne sie ist der Vorsteuerabzug gefährdet.",
        "Kein Gesamtbetrag im XML."}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok(samples::cii(c.parts)).auffaelligkeiten, c.notes) << c.label;
}

// Checks that a ZUGFeRD 1.0 CrossIndustryDocument fills the same record and adds exactly one note
// naming the older format. Compared with CII it uses other element names, such as
// ApplicablePercent and the Specified…TradeAgreement/Delivery/Settlement line parts.
TEST(Zugferd1, ReadIntoTheSameRecordWithANote) {
  // The comment is 6000 'x' characters, so the root element starts past the first 6000 characters
  // of the input, and the format is still expected to be recognised.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- )" + std::string(6000, '-').replace(0, 6000, 6000, 'x') + R"( -->
<rsm:CrossIndustryDocument xmlns:rsm="urn:ferd:CrossIndustryDocument:invoice:1p0"
 xmlns:ram="urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:12"
 xmlns:udt="urn:un:unece:uncefact:data:standard:UnqualifiedDataType:15">
 <rsm:SpecifiedExchangedDocumentContext><ram:GuidelineSpecifiedDocumentContextParameter><ram:ID>urn:ferd:CrossIndustryDocument:invoice:1p0:comfort</ram:ID></ram:GuidelineSpecifiedDocumentContextParameter></rsm:SpecifiedExchangedDocumentContext>
 <rsm:HeaderExchangedDocument><ram:ID>471102</ram:ID><ram:TypeCode>380</ram:TypeCode><ram:IssueDateTime><udt:DateTimeString format="102">20130305</udt:DateTimeString></ram:IssueDateTime></rsm:HeaderExchangedDocument>
 <rsm:SpecifiedSupplyChainTradeTransaction>
  <ram:ApplicableSupplyChainTradeAgreement>
   <ram:SellerTradeParty><ram:Name>Lieferant GmbH</ram:Name><ram:SpecifiedTaxRegistration><ram:ID schemeID="FC">201/113/40209</ram:ID></ram:SpecifiedTaxRegistration></ram:SellerTradeParty>
   <ram:BuyerTradeParty><ram:Name>Kunden AG</ram:Name></ram:BuyerTradeParty>
  </ram:ApplicableSupplyChainTradeAgreement>
  <ram:ApplicableSupplyChainTradeDelivery><ram:ActualDeliverySupplyChainEvent><ram:OccurrenceDateTime><udt:DateTimeString format="102">20130304</udt:DateTimeString></ram:OccurrenceDateTime></ram:ActualDeliverySupplyChainEvent></ram:ApplicableSupplyChainTradeDelivery>
  <ram:ApplicableSupplyChainTradeSettlement>
   <ram:InvoiceCurrencyCode>EUR</ram:InvoiceCurrencyCode>
   <ram:ApplicableTradeTax><ram:CalculatedAmount>37.62</ram:CalculatedAmount><ram:TypeCode>VAT</ram:TypeCode><ram:BasisAmount>198.00</ram:BasisAmount><ram:CategoryCode>S</ram:CategoryCode><ram:ApplicablePercent>19.00</ram:ApplicablePercent></ram:ApplicableTradeTax>
   <ram:SpecifiedTradePaymentTerms><ram:DueDateDateTime><udt:DateTimeString format="102">20130404</udt:DateTimeString></ram:DueDateDateTime></ram:SpecifiedTradePaymentTerms>
   <ram:SpecifiedTradeSettlementMonetarySummation><ram:TaxBasisTotalAmount>198.00</ram:TaxBasisTotalAmount><ram:TaxTotalAmount>37.62</ram:TaxTotalAmount><ram:GrandTotalAmount>235.62</ram:GrandTotalAmount></ram:SpecifiedTradeSettlementMonetarySummation>
  </ram:ApplicableSupplyChainTradeSettlement>
  <ram:IncludedSupplyChainTradeLineItem>
   <ram:SpecifiedSupplyChainTradeAgreement><ram:NetPriceProductTradePrice><ram:ChargeAmount>9.9000</ram:ChargeAmount></ram:NetPriceProductTradePrice></ram:SpecifiedSupplyChainTradeAgreement>
   <ram:SpecifiedSupplyChainTradeDelivery><ram:BilledQuantity unitCode="C62">20.0000</ram:BilledQuantity></ram:SpecifiedSupplyChainTradeDelivery>
   <ram:SpecifiedSupplyChainTradeSettlement><ram:ApplicableTradeTax><ram:CategoryCode>S</ram:CategoryCode><ram:ApplicablePercent>19.00</ram:ApplicablePercent></ram:ApplicableTradeTax>
    <ram:SpecifiedTradeSettlementMonetarySummation><ram:LineTotalAmount>198.00</ram:LineTotalAmount></ram:SpecifiedTradeSettlementMonetarySummation></ram:SpecifiedSupplyChainTradeSettlement>
   <ram:SpecifiedTradeProduct><ram:Name>Trennblätter A4</ram:Name></ram:SpecifiedTradeProduct>
  </ram:IncludedSupplyChainTradeLineItem>
 </rsm:SpecifiedSupplyChainTradeTransaction>
</rsm:CrossIndustryDocument>)";
  const Invoice inv = parse_ok(xml);
  EXPECT_EQ(inv.format, "cii");
  EXPECT_EQ(inv.profil, "urn:ferd:CrossIndustryDocument:invoice:1p0:comfort");
  EXPECT_EQ(inv.nummer, "471102");
  // Format-102 dates such as "20130305" are expected in ISO form.
  EXPECT_EQ(inv.datum, "2013-03-05");
  EXPECT_EQ(inv.leistungsdatum, "2013-03-04");
  EXPECT_EQ(inv.faelligAm, "2013-04-04");
  EXPECT_EQ(inv.verkaeufer.steuernummer, "201/113/40209");
  EXPECT_EQ(inv.kaeufer.name, "Kunden AG");
  ASSERT_EQ(inv.steuergruppen.size(), 1u);
  EXPECT_EQ(inv.steuergruppen[0].steuersatzProzent, 19.0);
  EXPECT_EQ(inv.steuergruppen[0].nettoCent, 19800);
  ASSERT_EQ(inv.positionen.size(), 1u);
  // The ChargeAmount "9.9000" becomes 990 cents; 20 × 9.90 = 198.00 matches the line total of
  // 19800.
  EXPECT_EQ(inv.positionen[0].einzelpreisCent, 990);
  EXPECT_EQ(inv.positionen[0].menge, 20.0);
  EXPECT_EQ(inv.positionen[0].zeilensummeCent, 19800);
  EXPECT_EQ(inv.positionen[0].steuersatzProzent, 19.0);
  EXPECT_EQ(inv.nettoCent, 19800);
  EXPECT_EQ(inv.steuerCent, 3762);
  EXPECT_EQ(inv.bruttoCent, 23562);
  ASSERT_EQ(inv.auffaelligkeiten.size(), 1u);
  EXPECT_EQ(inv.auffaelligkeiten[0],
            "Die Rechnung liegt im älteren Format ZUGFeRD 1.0 (CrossIndustryDocument) vor und wurde nach dessen Aufbau "
            "gelesen. Bitte die übernommenen Werte prüfen.");
}

// HTML, empty input and control bytes all get the same not-an-invoice message. Malformed XML gets
// a different message that starts with a fixed prefix and carries a character offset.
TEST(ParseErrors, NotAnInvoiceAndBrokenXml) {
  const std::string not_invoice =
      "Das ist keine E-Rechnung nach EN 16931 — weder CrossIndustryInvoice (ZUGFeRD/Factur-X) noch UBL (XRechnung).";
  EXPECT_EQ(parse_error("<html><body>Rechnung</body></html>"), not_invoice);
  EXPECT_EQ(parse_error(""), not_invoice);
  EXPECT_EQ(parse_error("\x01\x02\x03"), not_invoice);
  EXPECT_EQ(parse_error("<Invoice><ID>1</Invoice>"),
            "Die Datei ist kein gültiges XML: End-Tag passt nicht zum Start-Tag oder fehlt (bei Zeichen 16)");
  // rfind with start position 0 succeeds only at index 0, so this checks that the message starts
  // with the prefix and leaves the rest of the text open.
  EXPECT_EQ(parse_error("<Invoice><ID a=>1</ID></Invoice>").rfind("Die Datei ist kein gültiges XML: fehlerhaftes Attribut", 0),
            0u);
}

// Declares an external file entity, an external HTTP entity on port 1 of the loopback address, and
// an internal entity that expands to eight copies of another. The test expects all three
// references to stay as literal text.
TEST(XmlSafety, ExternalEntityIsNeverResolved) {
  const std::string secret_path = ::testing::TempDir() + "kt_xxe_secret.txt";
  {
    // The temporary ofstream is destroyed at the end of the block, which flushes and closes the
    // file before the XML refers to it.
    std::ofstream(secret_path) << "GEHEIM-4711";
  }
  const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE Invoice [\n"
                          "  <!ENTITY xxe SYSTEM \"file://" + secret_path + "\">\n"
                          "  <!ENTITY remote SYSTEM \"http://127.0.0.1:1/x.dtd\">\n"
                          "  <!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
                          "]>\n"
                          "<Invoice xmlns:cbc=\"c\"><cbc:ID>&xxe;</cbc:ID><cbc:IssueDate>&lol2;</cbc:IssueDate>"
                          "<cbc:DueDate>&remote;</cbc:DueDate></Invoice>";
  const Invoice inv = parse_ok(xml);
  // The secret file is removed right after parsing, before any expectation runs, so it does not
  // stay in the temp directory when a check fails.
  std::remove(secret_path.c_str());
  // The reference stays as written; nothing from the file, the network or the expansion appears.
  EXPECT_EQ(inv.nummer, "&xxe;");
  EXPECT_EQ(inv.datum, "&lol2;");
  EXPECT_EQ(inv.faelligAm, "&remote;");
}

// Nests 200000 elements inside the ID and requires that parsing neither crashes nor fails. The "1"
// inside the nesting is still expected as the invoice number.
TEST(XmlSafety, DeepNestingDoesNotCrash) {
  std::string xml = "<Invoice><ID>";
  for (int i = 0; i < 200000; ++i) xml += "<a>";
  xml += "1";
  for (int i = 0; i < 200000; ++i) xml += "</a>";
  xml += "</ID></Invoice>";
  EXPECT_EQ(parse_ok(xml).nummer, "1");
}

}  // namespace
}  // namespace kt::einvoice
