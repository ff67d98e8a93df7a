// Checks the rendered PDFs with external tools and by reading their structure. The InvoicePdf
// fixture renders every sample case and its CII XML once into a temporary folder, and its tests
// run qpdf, pdfdetach, pdftotext, pdfinfo and a Java PDF/A preflight on those files, while the
// qpdf and pugixml libraries inspect the associated file, the XMP and the information dictionary.
// The remaining tests render on their own to check byte-identical output, which document kinds
// carry the XML, logo handling and the wrap and money helpers.
#define POINTERHOLDER_TRANSITION 4
#include "lib/invoice/pdf_layout.hpp"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <pugixml.hpp>

#include <map>
#include <regex>

#include "lib/invoice/cii_writer.hpp"
#include "lib/invoice/test_documents.hpp"
#include "lib/invoice/test_tools.hpp"

namespace kt::invoice {
namespace {

using namespace testing;

// Loaded once and shared, so later renders reuse its cached font subsets.
std::shared_ptr<const pdf::Resources> resources() {
  static auto r = pdf::Resources::load(pdf::ResourcePaths::debian());
  return r;
}

// Replaces each two-byte no-break space with a plain space; expected and extracted text both pass
// through it, so comparisons ignore how the extractor renders that space.
std::string no_nbsp(std::string s) {
  for (std::size_t p; (p = s.find("\xC2\xA0")) != std::string::npos;) s.replace(p, 2, " ");
  return s;
}

// Every sample rendered once into a temp folder, shared by the validator tests.
class InvoicePdf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = temp_dir("pdf");
    for (auto& c : cases()) {
      // The separately written XML is the reference that the extracted attachment is compared
      // against.
      write(dir_ / (c.name + ".pdf"), render_invoice_pdf(c.doc, resources()));
      write(dir_ / (c.name + ".xml"), cii_xml(c.doc));
    }
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string pdf(const std::string& name) { return (dir_ / (name + ".pdf")).string(); }
  static inline std::filesystem::path dir_;
};

TEST_F(InvoicePdf, QpdfCheckPasses) {
  // A zero exit status alone does not pass; the summary line must also confirm that no syntax or
  // stream errors were found.
  for (auto& c : cases()) {
    Outcome r = run("qpdf --check " + quote(pdf(c.name)));
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find("No syntax or stream encoding errors"), std::string::npos) << c.name;
  }
}

TEST_F(InvoicePdf, AttachmentIsTheXmlByteForByte) {
  // Every sample is expected to carry exactly one embedded file, the XML, and its extracted bytes
  // must equal the cii_xml output.
  for (auto& c : cases()) {
    auto out = dir_ / (c.name + ".detached.xml");
    Outcome list = run("pdfdetach -list " + quote(pdf(c.name)));
    EXPECT_NE(list.output.find("1 embedded files"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("1: factur-x.xml"), std::string::npos) << list.output;
    Outcome r = run("pdfdetach -save 1 -o " + quote(out.string()) + " " + quote(pdf(c.name)));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read(out), read(dir_ / (c.name + ".xml"))) << c.name;
  }
}

TEST_F(InvoicePdf, TextExtractsWithEuroAmounts) {
  for (auto& c : cases()) {
    Outcome r = run("pdftotext -layout " + quote(pdf(c.name)) + " -");
    ASSERT_EQ(r.status, 0);
    std::string text = no_nbsp(r.output);
    // Money texts are matched with no-break spaces normalised on both sides.
    EXPECT_NE(text.find(no_nbsp(money_text(c.doc.totals.gross_cents))), std::string::npos) << c.name << "\n" << text;
    EXPECT_NE(text.find(no_nbsp(money_text(c.doc.totals.net_cents))), std::string::npos) << c.name;
    EXPECT_NE(text.find(c.doc.number), std::string::npos) << c.name;
  }
  Outcome r = run("pdftotext " + quote(pdf("special_characters")) + " -");
  for (const char* s : {"€", "„Premium“", "–", "—", "…", "Müller & Söhne <Bau> \"Nord\" O'Brien", "Łukasz Dvořák",
                        "m²"})
    EXPECT_NE(r.output.find(s), std::string::npos) << s << "\n" << r.output;
  // Liberation has no glyph for these: they print as "?".
  EXPECT_NE(r.output.find("5 € ?"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("✓"), std::string::npos);
}

TEST_F(InvoicePdf, LongTableRepeatsHeaderAndCountsPages) {
  Outcome info = run("pdfinfo " + quote(pdf("many_lines")));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info.output, m, std::regex("Pages:\\s+(\\d+)")));
  // The long sample must spill onto at least two pages; each page is then checked for the repeated
  // table header, its page counter and the bank footer.
  int pages = std::stoi(m[1]);
  EXPECT_GE(pages, 2);
  for (int p = 1; p <= pages; ++p) {
    Outcome r = run("pdftotext -layout -f " + std::to_string(p) + " -l " + std::to_string(p) + " " + quote(pdf("many_lines")) + " -");
    EXPECT_TRUE(std::regex_search(r.output, std::regex("Pos\\s+Beschreibung\\s+Menge\\s+Einzelpreis\\s+USt\\s+Betrag")))
        << "page " << p << "\n" << r.output;
    EXPECT_NE(r.output.find("Seite " + std::to_string(p) + " von " + std::to_string(pages)), std::string::npos) << p;
    EXPECT_NE(r.output.find("IBAN: DE89"), std::string::npos) << "footer on page " << p;
  }
  // Every line is printed once, in order.
  Outcome all = run("pdftotext -layout " + quote(pdf("many_lines")) + " -");
  std::size_t pos = 0;
  // Each search starts at the previous match, so the positions must appear in ascending order.
  for (int i = 1; i <= 42; ++i) {
    std::size_t at = all.output.find("Position " + std::to_string(i) + ":", pos);
    ASSERT_NE(at, std::string::npos) << i;
    pos = at;
  }
  // A one-page document has no page count.
  Outcome one = run("pdftotext " + quote(pdf("standard_reduced_discount")) + " -");
  EXPECT_EQ(one.output.find("Seite 1 von"), std::string::npos);
}

TEST_F(InvoicePdf, PreflightFindsOnlyWhatPdfA3Allows) {
  std::string cp;
  for (const char* jar : {"preflight", "pdfbox2", "fontbox2", "xmpbox", "commons-logging", "javax.activation", "jaxb-api"}) {
    std::string p = std::string("/usr/share/java/") + jar + ".jar";
    // Skipped rather than failed on machines without the validator's jars.
    if (!std::filesystem::exists(p)) GTEST_SKIP() << "missing " << p;
    cp += (cp.empty() ? "" : ":") + p;
  }
  // One JVM per file (it validates one file a call), three representative files side by side.
  const std::vector<std::string> names = {"standard_reduced_discount", "many_lines", "special_characters"};
  std::string cmd;
  // Each command runs in the background with its output redirected to its own report file, and the
  // final wait blocks until all three finish.
  for (auto& n : names)
    cmd += "java -cp " + cp + " org.apache.pdfbox.preflight.Validator_A1b xml " + quote(pdf(n)) + " > " +
           quote((dir_ / (n + ".preflight.xml")).string()) + " 2>&1 & ";
  run(cmd + "wait");
  pugi::xml_document x;
  for (auto& n : names) {
    std::string out = read(dir_ / (n + ".preflight.xml"));
    ASSERT_NE(out.find("<?xml"), std::string::npos) << out;
    pugi::xml_document one;
    // Parsing starts at the XML prolog, since stderr is merged into the report and may put other
    // text before it.
    ASSERT_TRUE(one.load_string(out.substr(out.find("<?xml")).c_str())) << out;
    // Copied into one document so a single query can count and walk all reports.
    x.append_copy(one.document_element());
  }
  auto reports = x.select_nodes("//preflight");
  ASSERT_EQ(reports.size(), names.size());
  // Embedded files, soft masks, CIDSet and "part must be 1" are PDF/A-1 restrictions.
  const std::set<std::string> relaxed = {"1.4.7", "1.2.9", "2.2.2", "3.1.11", "7.11.2"};
  // Any error code outside the relaxed set fails, naming the file, the code and its details.
  for (auto& rep : reports)
    for (auto& e : rep.node().select_nodes(".//error")) {
      std::string code = e.node().child_value("code");
      EXPECT_TRUE(relaxed.count(code)) << rep.node().attribute("name").value() << ": " << code << " "
                                       << e.node().child_value("details");
    }
}

// The PDF/A-3 parts the preflight cannot judge.
TEST_F(InvoicePdf, AssociatedFileAndMetadataStructure) {
  for (auto& c : cases()) {
    QPDF q;
    q.processFile(pdf(c.name).c_str());
    auto root = q.getRoot();
    // The catalog's associated-file array must hold one file specification with the Data
    // relationship, the XML name in both name keys, and the expected description.
    auto af = root.getKey("/AF");
    ASSERT_TRUE(af.isArray()) << c.name;
    ASSERT_EQ(af.getArrayNItems(), 1);
    auto fs = af.getArrayItem(0);
    EXPECT_EQ(fs.getKey("/AFRelationship").getName(), "/Data");
    EXPECT_EQ(fs.getKey("/F").getUTF8Value(), "factur-x.xml");
    EXPECT_EQ(fs.getKey("/UF").getUTF8Value(), "factur-x.xml");
    EXPECT_EQ(fs.getKey("/Desc").getUTF8Value(), "Factur-X/ZUGFeRD Invoice (EN 16931)");
    auto names = root.getKey("/Names").getKey("/EmbeddedFiles").getKey("/Names");
    ASSERT_TRUE(names.isArray());
    EXPECT_EQ(names.getArrayItem(0).getUTF8Value(), "factur-x.xml");
    EXPECT_TRUE(names.getArrayItem(1).isSameObjectAs(fs));  // the same file specification
    auto ef = fs.getKey("/EF").getKey("/F");
    EXPECT_EQ(ef.getDict().getKey("/Subtype").getName(), "/text/xml");
    auto params = ef.getDict().getKey("/Params");
    std::string xml = cii_xml(c.doc);
    // The declared size must equal the byte length of the XML generated from the same document.
    EXPECT_EQ(params.getKey("/Size").getIntValue(), static_cast<long long>(xml.size()));
    // Only the checksum's length of 16 bytes is checked, not its value.
    EXPECT_EQ(params.getKey("/CheckSum").getStringValue().size(), 16u);
    EXPECT_EQ(params.getKey("/CreationDate").getUTF8Value(), "D:20260115093000+00'00'");
    EXPECT_EQ(params.getKey("/ModDate").getUTF8Value(), "D:20260115093000+00'00'");

    auto intent = root.getKey("/OutputIntents").getArrayItem(0);
    // The output intent must be PDF/A with a three-component destination profile.
    EXPECT_EQ(intent.getKey("/S").getName(), "/GTS_PDFA1");
    EXPECT_EQ(intent.getKey("/DestOutputProfile").getDict().getKey("/N").getIntValue(), 3);

    auto md = root.getKey("/Metadata");
    auto buf = md.getStreamData(qpdf_dl_generalized);
    std::string xmp(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
    pugi::xml_document x;
    ASSERT_TRUE(x.load_string(xmp.c_str())) << xmp;
    // Finds the first element with that local name in any namespace and returns the first text
    // node at or below it, so values nested in wrapper elements are found too.
    auto val = [&](const char* name) {
      auto n = x.select_node((std::string("//*[local-name()='") + name + "']").c_str()).node();
      return std::string(n.select_node("descendant-or-self::text()").node().value());
    };
    // PDF/A-3 part and conformance B, followed by the Factur-X extension fields.
    EXPECT_EQ(val("part"), "3");
    EXPECT_EQ(val("conformance"), "B");
    EXPECT_EQ(val("DocumentFileName"), "factur-x.xml");
    EXPECT_EQ(val("DocumentType"), "INVOICE");
    EXPECT_EQ(val("Version"), "1.0");
    EXPECT_EQ(val("ConformanceLevel"), "EN 16931");
    EXPECT_NE(xmp.find("<pdfaSchema:namespaceURI>urn:factur-x:pdfa:CrossIndustryDocument:invoice:1p0#</pdfaSchema:namespaceURI>"),
              std::string::npos);
    EXPECT_NE(xmp.find("xmlns:fx=\"urn:factur-x:pdfa:CrossIndustryDocument:invoice:1p0#\""), std::string::npos);
    // Information dictionary and XMP say the same.
    auto info = q.getTrailer().getKey("/Info");
    EXPECT_EQ(info.getKey("/Title").getUTF8Value(), c.doc.kind_label + " " + c.doc.number);
    EXPECT_EQ(val("title"), c.doc.kind_label + " " + c.doc.number);
    EXPECT_EQ(info.getKey("/Subject").getUTF8Value(), "ZUGFeRD/Factur-X EN 16931");
    EXPECT_EQ(val("description"), "ZUGFeRD/Factur-X EN 16931");
    EXPECT_EQ(info.getKey("/Producer").getUTF8Value(), "Kontorra");
    EXPECT_EQ(val("Producer"), "Kontorra");
    EXPECT_EQ(info.getKey("/Creator").getUTF8Value(), "Kontorra");
    EXPECT_EQ(val("CreatorTool"), "Kontorra");
    EXPECT_EQ(info.getKey("/CreationDate").getUTF8Value(), "D:20260115093000+00'00'");
    EXPECT_EQ(val("CreateDate"), "2026-01-15T09:30:00+00:00");
    EXPECT_EQ(val("ModifyDate"), "2026-01-15T09:30:00+00:00");
    EXPECT_EQ(q.getTrailer().getKey("/ID").getArrayNItems(), 2);
    EXPECT_EQ(q.getPDFVersion(), "1.7");
  }
}

TEST(InvoicePdfOutput, DeterministicAndCachedSubsetsGiveTheSameBytes) {
  auto c = cases()[0];
  // Two renders with the shared resources and one with freshly loaded resources must give
  // identical bytes, so the output depends neither on the run nor on cached subsets.
  std::string a = render_invoice_pdf(c.doc, resources());
  std::string b = render_invoice_pdf(c.doc, resources());
  EXPECT_EQ(a, b);
  auto fresh = pdf::Resources::load(pdf::ResourcePaths::debian());  // empty subset cache
  EXPECT_EQ(render_invoice_pdf(c.doc, fresh), a);
  // Object streams off, newline before endstream.
  EXPECT_EQ(a.find("/ObjStm"), std::string::npos);
  EXPECT_EQ(a.find(">>stream"), std::string::npos);
  EXPECT_NE(a.find("/Subtype /text#2fxml"), std::string::npos);
  // Counts every endstream and how many follow a newline; more than five streams must exist and
  // all of them must be newline-terminated.
  std::size_t n = 0, nl = 0;
  for (std::size_t p = 0; (p = a.find("endstream", p)) != std::string::npos; p += 9, ++n)
    nl += a[p - 1] == '\n';
  EXPECT_GT(n, 5u);
  EXPECT_EQ(nl, n);
}

TEST(InvoicePdfOutput, OnlyFinalisedTaxDocumentsCarryTheXml) {
  // Each row gives kind, finalised flag, number and whether the XML is attached; only finalised,
  // numbered invoices, credit notes and cancellations attach it.
  struct Case {
    std::string kind;
    bool finalized;
    std::string number;
    bool attached;
  } table[] = {{"invoice", true, "RE-1", true},          {"credit_note", true, "GS-1", true},
               {"cancellation", true, "ST-1", true},     {"invoice", false, "", false},
               {"order_confirmation", true, "AB-1", false}, {"quote", true, "AN-1", false}};
  auto dir = temp_dir("kinds");
  for (auto& c : table) {
    Document d = base(c.number);
    d.kind = c.kind;
    d.finalized = c.finalized;
    d.items = {item("X", "1", "Stück", 100)};
    finish(d);
    EXPECT_EQ(carries_einvoice(d), c.attached) << c.kind;
    // Every row overwrites the same file, which the checks below read back.
    write(dir / "x.pdf", render_invoice_pdf(d, resources()));
    QPDF q;
    q.processFile((dir / "x.pdf").c_str());
    EXPECT_EQ(q.getRoot().hasKey("/AF"), c.attached) << c.kind;
    auto info = q.getTrailer().getKey("/Info");
    // The information dictionary gets a title only for numbered documents.
    EXPECT_EQ(info.hasKey("/Title"), !c.number.empty()) << c.kind;
    Outcome r = run("pdftotext " + quote((dir / "x.pdf").string()) + " -");
    // An unnumbered document prints the draft word in place of the number.
    EXPECT_NE(r.output.find(c.number.empty() ? "Entwurf" : c.number), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(InvoicePdfOutput, BrokenLogoIsLeftOut) {
  Document d = cases()[0].doc;
  // Logo bytes that do not decode must render without any image object; a valid logo restores it.
  d.issuer.logo_png = "\x89PNG\r\n\x1a\nbroken";
  std::string with_broken = render_invoice_pdf(d, resources());
  EXPECT_EQ(with_broken.find("/Subtype /Image"), std::string::npos);
  d.issuer.logo_png = logo_png();
  EXPECT_NE(render_invoice_pdf(d, resources()).find("/Subtype /Image"), std::string::npos);
}

TEST(InvoicePdfLayout, WrapText) {
  auto res = resources();
  // Widths are in points, measured at 10 pt in the sans font.
  struct Case {
    std::string text;
    double width;
    std::vector<std::string> lines;
  } table[] = {
      {"eins zwei drei", 1000, {"eins zwei drei"}},
      {"eins zwei drei", 35, {"eins", "zwei", "drei"}},
      {"eins zwei drei", 40, {"eins", "zwei drei"}},  // 20 + 2.78 + 16.67 pt fits
      {"a\r\n\nb", 1000, {"a", "", "b"}},
      {"Donaudampfschifffahrt x", 20, {"Donaudampfschifffahrt", "x"}},
      {"  viel   Raum  ", 1000, {"viel Raum"}},
  };
  for (auto& c : table) EXPECT_EQ(wrap_text(*res, pdf::Font::sans, 10, c.text, c.width), c.lines) << c.text;
}

TEST(InvoicePdfLayout, MoneyText) {
  // Covers thousands grouping, a negative amount, an amount under one euro and several group
  // separators.
  std::pair<std::int64_t, const char*> table[] = {
      {123456, "1.234,56\xC2\xA0€"}, {-11900, "-119,00\xC2\xA0€"}, {5, "0,05\xC2\xA0€"}, {100000000, "1.000.000,00\xC2\xA0€"}};
  for (auto& [cents, text] : table) EXPECT_EQ(money_text(cents), text);
}

}  // namespace
}  // namespace kt::invoice
