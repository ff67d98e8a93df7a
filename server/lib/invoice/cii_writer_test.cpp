/*
 * Tests cii_xml and unit_code by generating XML from sample documents, parsing it with pugixml and
 * reading single values by XPath through the parse and at helpers. The checks cover type codes and
 * totals, signs on negative lines, discounts stated as line allowances, tax category codes with
 * exemption reasons, optional elements, XML escaping and intra-community delivery data. The last
 * test writes every sample to a temporary directory and runs xmllint against the CII schema and
 * Saxon with the EN 16931 XSLT. Fatal failed assertions fail that test and the rest are printed as
 * warnings.
 */
#include "lib/invoice/cii_writer.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <map>

#include "lib/invoice/test_documents.hpp"
#include "lib/invoice/test_tools.hpp"

namespace kt::invoice {
namespace {

using namespace testing;

pugi::xml_document parse(const std::string& xml) {
  pugi::xml_document d;
  // A failed parse is reported with the first 200 characters of the XML but does not stop the
  // test; the returned document is then empty and later lookups yield empty text.
  EXPECT_TRUE(d.load_string(xml.c_str())) << xml.substr(0, 200);
  return d;
}

// When the XPath matches nothing, the empty pugi node yields empty text, so an absent element
// reads as "".
std::string at(const pugi::xml_node& n, const char* xpath) { return n.select_node(xpath).node().text().get(); }

TEST(CiiWriter, UnitCodes) {
  // Covers a trailing space ("Pauschal "), upper-case umlauts ("STÜCK"), a trailing dot ("stk.")
  // and the fallback C62 for unknown text such as "h" and the empty string.
  std::pair<const char*, const char*> cases[] = {
      {"Std", "HUR"}, {"Pauschal ", "LS"}, {"Stück", "H87"}, {"STÜCK", "H87"}, {"h", "C62"}, {"stk.", "H87"},
      {"Tage", "DAY"}, {"m²", "MTK"}, {"qm", "MTK"}, {"l", "LTR"}, {"kg", "KGM"}, {"Jahr", "ANN"}, {"", "C62"}};
  for (auto& [unit, code] : cases) EXPECT_EQ(unit_code(unit), code) << unit;
}

TEST(CiiWriter, RefusesKindsThatAreNoTaxDocuments) {
  Document d = base("AB-2026-0001");
  d.kind = "order_confirmation";
  try {
    // The call must throw; reaching FAIL means no exception came.
    cii_xml(d);
    FAIL() << "no error";
  } catch (const NotTaxDocument& e) {
    // The message names the refused kind and lists the three allowed ones.
    EXPECT_STREQ(e.what(),
                 "Belegart „order_confirmation\" ist kein Steuerdokument und darf nicht als E-Rechnung erzeugt "
                 "werden. Zulässig: invoice, credit_note, cancellation.");
  }
  // Any kind outside the three tax kinds must throw as well.
  for (const char* kind : {"quote", "delivery_note", "leihschein"}) {
    d.kind = kind;
    EXPECT_THROW(cii_xml(d), NotTaxDocument) << kind;
  }
}

TEST(CiiWriter, TypeCodesAndAmounts) {
  // With operator[], a sample whose kind is not listed would insert and compare an empty code, so
  // it fails.
  std::map<std::string, std::string> codes = {{"invoice", "380"}, {"credit_note", "381"}, {"cancellation", "384"}};
  for (auto& c : cases()) {
    auto x = parse(cii_xml(c.doc));
    auto root = x.child("rsm:CrossIndustryInvoice");
    EXPECT_EQ(at(root, "rsm:ExchangedDocument/ram:TypeCode"), codes[c.doc.kind]) << c.name;
    EXPECT_EQ(at(root, "rsm:ExchangedDocument/ram:ID"), c.doc.number);
    // Every sample is expected to carry the same issue date, written as eight digits without
    // separators.
    EXPECT_EQ(at(root, "rsm:ExchangedDocument/ram:IssueDateTime/udt:DateTimeString"), "20260115");
    auto sum = root.select_node("//ram:SpecifiedTradeSettlementHeaderMonetarySummation").node();
    EXPECT_EQ(at(sum, "ram:GrandTotalAmount"), amount_text(c.doc.totals.gross_cents)) << c.name;
    // The due amount equals the gross total, so no sample expects a prepayment to be deducted.
    EXPECT_EQ(at(sum, "ram:DuePayableAmount"), amount_text(c.doc.totals.gross_cents)) << c.name;
    EXPECT_EQ(at(sum, "ram:LineTotalAmount"), amount_text(c.doc.totals.net_cents)) << c.name;
    // One line item element is expected per document item.
    EXPECT_EQ(root.select_nodes("//ram:IncludedSupplyChainTradeLineItem").size(), c.doc.items.size());
  }
}

TEST(CiiWriter, NegativeLinesCarryTheSignOnTheQuantity) {
  Document d;
  for (auto& c : cases())
    if (c.name == "cancellation") d = c.doc;
  auto x = parse(cii_xml(d));
  EXPECT_EQ(at(x, "//ram:GrandTotalAmount"), amount_text(d.totals.gross_cents));
  EXPECT_EQ(at(x, "//ram:GrandTotalAmount").front(), '-');
  auto lines = x.select_nodes("//ram:IncludedSupplyChainTradeLineItem");
  ASSERT_EQ(lines.size(), 3u);
  // Per line: quantity, net unit price and line total. The price stays positive and the sign sits
  // on the quantity and the total, as in -3 × 90.00 = -270.00.
  const char* expected[][3] = {{"-3", "90.00", "-270.00"}, {"-2", "39.95", "-79.90"}, {"-1", "730.00", "-657.00"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto n = lines[i].node();
    EXPECT_EQ(at(n, ".//ram:BilledQuantity"), expected[i][0]);
    EXPECT_EQ(at(n, ".//ram:NetPriceProductTradePrice/ram:ChargeAmount"), expected[i][1]);
    EXPECT_EQ(at(n, ".//ram:LineTotalAmount"), expected[i][2]);
  }
  // The discounted third line: -730.00 less an allowance of -73.00 gives -657.00.
  EXPECT_EQ(at(lines[2].node(), ".//ram:SpecifiedTradeAllowanceCharge/ram:BasisAmount"), "-730.00");
  EXPECT_EQ(at(lines[2].node(), ".//ram:SpecifiedTradeAllowanceCharge/ram:ActualAmount"), "-73.00");
  // The cancellation names the cancelled invoice as its referenced document.
  EXPECT_EQ(at(x, "//ram:InvoiceReferencedDocument/ram:IssuerAssignedID"), "RE-2026-0001");
}

TEST(CiiWriter, DiscountIsStatedAsLineAllowance) {
  Document d = base("RE-1");
  // 2.5 × 129.99 = 324.975 is rounded half away from zero to 324.98, which is the allowance basis
  // for 12.5 % off; the second item has no discount.
  d.items = {item("Wartung", "2.5", "Monat", 12999, TaxCategory::standard, "12.5"),
             item("Ohne Rabatt", "1", "Stück", 1000)};
  finish(d);
  auto x = parse(cii_xml(d));
  auto lines = x.select_nodes("//ram:IncludedSupplyChainTradeLineItem");
  auto a = lines[0].node().select_node(".//ram:SpecifiedTradeAllowanceCharge").node();
  ASSERT_TRUE(a);
  EXPECT_EQ(at(a, "ram:ChargeIndicator/udt:Indicator"), "false");
  EXPECT_EQ(at(a, "ram:CalculationPercent"), "12.50");
  EXPECT_EQ(at(a, "ram:BasisAmount"), "324.98");
  // The allowance is expected as basis minus the stored line net, so basis minus allowance equals
  // the line total to the cent.
  EXPECT_EQ(at(a, "ram:ActualAmount"), amount_text(32498 - d.items[0].line_net_cents));
  EXPECT_EQ(at(lines[0].node(), ".//ram:LineTotalAmount"), amount_text(d.items[0].line_net_cents));
  // A line without discount carries no allowance element.
  EXPECT_FALSE(lines[1].node().select_node(".//ram:SpecifiedTradeAllowanceCharge"));
}

TEST(CiiWriter, TaxBreakdownCodesAndReasons) {
  struct Case {
    TaxCategory cat;
    const char* code;
    const char* reason;
  } table[] = {
      {TaxCategory::standard, "S", ""},
      {TaxCategory::reduced, "S", ""},
      {TaxCategory::zero, "G", "Steuerfreie Ausfuhrlieferung gemäß § 4 Nr. 1a i.V.m. § 6 UStG"},
      {TaxCategory::exempt, "E", "Steuerfreie Leistung gemäß § 4 UStG"},
      {TaxCategory::reverse_charge, "AE", "Steuerschuldnerschaft des Leistungsempfängers gemäß § 13b UStG"},
      {TaxCategory::intra_community, "K",
       "Steuerfreie innergemeinschaftliche Lieferung gemäß § 4 Nr. 1b i.V.m. § 6a UStG"},
      {TaxCategory::small_business, "E", "Kleinunternehmer gemäß § 19 UStG — keine Umsatzsteuer"},
  };
  // Each category gets a one-item document. The expected rate is rate_of's text plus ".00", so it
  // holds only for whole-number rates.
  for (auto& c : table) {
    Document d = base("RE-1");
    d.items = {item("X", "1", "Stück", 10000, c.cat)};
    finish(d);
    auto x = parse(cii_xml(d));
    auto tax = x.select_node("//ram:ApplicableHeaderTradeSettlement/ram:ApplicableTradeTax").node();
    EXPECT_EQ(at(tax, "ram:CategoryCode"), c.code);
    // For S the expected reason is empty; at() also gives "" for an absent element, so this passes
    // whether the element is omitted or written empty.
    EXPECT_EQ(at(tax, "ram:ExemptionReason"), c.reason);
    EXPECT_EQ(at(tax, "ram:RateApplicablePercent"), rate_of(c.cat) + ".00");
  }
}

TEST(CiiWriter, ExemptAndSmallBusinessShareOneBreakdown) {
  Document d;
  for (auto& c : cases())
    if (c.name == "small_business") d = c.doc;
  auto x = parse(cii_xml(d));
  auto taxes = x.select_nodes("//ram:ApplicableHeaderTradeSettlement/ram:ApplicableTradeTax");
  // Both E categories are expected in one breakdown, its basis summing both and its reasons joined
  // with "; ".
  ASSERT_EQ(taxes.size(), 1u);
  EXPECT_EQ(at(taxes[0].node(), "ram:BasisAmount"), "570.00");
  EXPECT_EQ(at(taxes[0].node(), "ram:ExemptionReason"),
            "Kleinunternehmer gemäß § 19 UStG — keine Umsatzsteuer; Steuerfreie Leistung gemäß § 4 UStG");
  // Without VAT id and register entry the tax number also identifies the seller.
  EXPECT_EQ(at(x, "//ram:SellerTradeParty/ram:ID"), "30/123/45678");
  // The tax number is also expected as the registration with schemeID FC.
  EXPECT_EQ(at(x, "//ram:SellerTradeParty/ram:SpecifiedTaxRegistration/ram:ID[@schemeID='FC']"), "30/123/45678");
}

TEST(CiiWriter, OptionalParts) {
  Document d = base("RE-1");
  d.items = {item("", "1", "Stück", 100)};
  d.issuer.iban.clear();
  d.due_date.clear();
  d.payment_terms.clear();
  d.recipient.address = {};
  finish(d);
  auto x = parse(cii_xml(d));
  EXPECT_FALSE(x.select_node("//ram:SpecifiedTradeSettlementPaymentMeans"));
  EXPECT_FALSE(x.select_node("//ram:SpecifiedTradePaymentTerms"));
  // An empty recipient address still gives country DE, since an empty country means DE, but no
  // street line.
  EXPECT_EQ(at(x, "//ram:BuyerTradeParty/ram:PostalTradeAddress/ram:CountryID"), "DE");
  EXPECT_FALSE(x.select_node("//ram:BuyerTradeParty/ram:PostalTradeAddress/ram:LineOne"));
  // An empty item name is replaced by a placeholder.
  EXPECT_EQ(at(x, "//ram:SpecifiedTradeProduct/ram:Name"), "(ohne Bezeichnung)");
  // Clearing the delivery date drops the delivery event altogether.
  d.delivery_date.clear();
  EXPECT_FALSE(parse(cii_xml(d)).select_node("//ram:ActualDeliverySupplyChainEvent"));
}

TEST(CiiWriter, EscapesText) {
  Document d = base("RE-<1>");
  d.items = {item("A&B <C> \"D\" 'E'", "1", "Stück", 100)};
  // The control character is expected to come out as a space.
  d.legal_notes = {"x\x01y"};
  finish(d);
  std::string xml = cii_xml(d);
  // Checked in the raw text, because parsing would undo the escaping; all five special characters
  // are escaped, the apostrophe included.
  EXPECT_NE(xml.find("<ram:Name>A&amp;B &lt;C&gt; &quot;D&quot; &apos;E&apos;</ram:Name>"), std::string::npos);
  EXPECT_NE(xml.find("<ram:ID>RE-&lt;1&gt;</ram:ID>"), std::string::npos);
  auto x = parse(xml);
  EXPECT_EQ(at(x, "//ram:IncludedNote/ram:Content"), "x y");
}

TEST(CiiWriter, IntraCommunityNamesDestinationAndDelivery) {
  Document d;
  for (auto& c : cases())
    if (c.name == "intra_community") d = c.doc;
  // The sample has no delivery date, yet a delivery event dated with the issue date is expected.
  ASSERT_TRUE(d.delivery_date.empty());
  auto x = parse(cii_xml(d));
  EXPECT_EQ(at(x, "//ram:ShipToTradeParty/ram:PostalTradeAddress/ram:CountryID"), "FR");
  EXPECT_EQ(at(x, "//ram:ActualDeliverySupplyChainEvent//udt:DateTimeString"), "20260115");
  // Other invoices name no destination.
  EXPECT_FALSE(parse(cii_xml(cases()[0].doc)).select_node("//ram:ShipToTradeParty"));
}

// Every sample passes the CII schema and the EN 16931 rules (one JVM for all files).
TEST(CiiWriter, SamplesPassSchemaAndEn16931Rules) {
  auto corpus = corpus_dir();
  // The test is skipped, not failed, when the validation corpus cannot be found.
  if (corpus.empty()) GTEST_SKIP() << "validation corpus not found";
  auto dir = temp_dir("cii");
  auto in = dir / "in", out = dir / "svrl";
  std::filesystem::create_directories(in);
  std::filesystem::create_directories(out);
  std::string files;
  for (auto& c : cases()) {
    write(in / (c.name + ".xml"), cii_xml(c.doc));
    // All file names are collected so that a single xmllint call validates every sample.
    files += " " + quote((in / (c.name + ".xml")).string());
  }
  auto xsd = corpus / "en16931-validation/cii/schema/D16B SCRDM (Subset)/uncoupled clm/CII/uncefact/data/standard/CrossIndustryInvoice_100pD16B.xsd";
  Outcome schema = run("xmllint --noout --schema " + quote(xsd.string()) + files);
  EXPECT_EQ(schema.status, 0) << schema.output;

  auto xslt = corpus / "en16931-validation/cii/xslt/EN16931-CII-validation.xslt";
  // Saxon transforms the whole input directory in one JVM run, and the loop below reads one SVRL
  // report per input under the same file name.
  Outcome saxon = run("java -cp /usr/share/java/Saxon-HE.jar net.sf.saxon.Transform -s:" + quote(in.string()) +
                  " -xsl:" + quote(xslt.string()) + " -o:" + quote(out.string()));
  ASSERT_EQ(saxon.status, 0) << saxon.output;
  for (auto& c : cases()) {
    pugi::xml_document svrl;
    ASSERT_TRUE(svrl.load_file((out / (c.name + ".xml")).c_str())) << c.name;
    // More than 50 fired rules guards against a report that is clean only because the rules never
    // applied.
    EXPECT_GT(svrl.select_nodes("//*[local-name()='fired-rule']").size(), 50u) << c.name;
    for (auto& f : svrl.select_nodes("//*[local-name()='failed-assert']")) {
      std::string flag = f.node().attribute("flag").value();
      std::string text = f.node().child_value("svrl:text");
      // Only fatal assertions fail the test; warnings are printed.
      if (flag == "fatal") ADD_FAILURE() << c.name << ": " << f.node().attribute("id").value() << " " << text;
      else std::printf("warning %s: %s %s\n", c.name.c_str(), f.node().attribute("id").value(), text.c_str());
    }
  }
  // An ASSERT failure returns early, so the temporary files are kept for inspection after an
  // aborted run.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kt::invoice
