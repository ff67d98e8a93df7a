/*
 * Tests that syntax detection decides by the actual root element even behind long prologs, and
 * that eligibility and the PDF choice follow the file name or the media type.
 */
#include "lib/einvoice/detect.hpp"

#include <gtest/gtest.h>

namespace kt::einvoice {
namespace {

// Official German samples open with a bilingual licence comment of about 5,800 characters.
std::string licence_comment() { return "<!--\n" + std::string(5800, 'L') + "\n-->\n"; }

TEST(Detection, ByRootElementAfterProlog) {
  struct Case {
    std::string text;
    Syntax syntax;
  };
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // A DOCTYPE whose quoted entity value contains "]>" must not end early. A wrapper element
  // holding an invoice counts as none, because only the first element decides. An unclosed comment
  // also yields none.
  const Case cases[] = {
      {decl + "<rsm:CrossIndustryInvoice xmlns:rsm=\"x\"/>", Syntax::cii},
      {decl + licence_comment() + "<rsm:CrossIndustryInvoice xmlns:rsm=\"x\"/>", Syntax::cii},
      {"\xEF\xBB\xBF" + decl + "<CrossIndustryInvoice/>", Syntax::cii},
      {decl + licence_comment() + "<rsm:CrossIndustryDocument xmlns:rsm=\"urn:ferd\">", Syntax::cii},
      {decl + "<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\">", Syntax::ubl},
      {decl + "<ubl:CreditNote xmlns:ubl=\"u\">", Syntax::ubl},
      {decl + "<?pi data?><!-- c --><!DOCTYPE Invoice [<!ENTITY a \"]>\">]>\n<Invoice>", Syntax::ubl},
      // A wrapper that merely contains an invoice is not one.
      {decl + "<testSet><rsm:CrossIndustryInvoice/></testSet>", Syntax::none},
      // Mentioning the names in a comment decides nothing.
      {decl + "<!-- CrossIndustryInvoice oasis:names:specification:ubl --><html/>", Syntax::none},
      {decl + "<InvoiceList/>", Syntax::none},
      {"%PDF-1.7", Syntax::none},
      {"", Syntax::none},
      {decl + "<!-- never closed", Syntax::none},
  };
  // Only the first 120 characters are printed, so failures stay readable despite the long
  // comments.
  for (const auto& c : cases) EXPECT_EQ(detect_syntax(c.text), c.syntax) << c.text.substr(0, 120);
}

TEST(Detection, RootLocalName) {
  EXPECT_EQ(root_local_name("<a:b:Invoice x='1'>"), "Invoice");
  EXPECT_EQ(root_local_name("<Invoice/>"), "Invoice");
  EXPECT_EQ(root_local_name("text"), "");
}

TEST(Eligibility, ByNameOrMediaType) {
  struct Case {
    const char* name;
    const char* type;
    bool eligible;
    bool pdf;
  };
  // "scan.jpg" with application/pdf is eligible and PDF by media type alone. "rechnung.xml.zip" is
  // refused because only the final suffix and the base type count. Parameters and letter case in
  // the type are ignored.
  const Case cases[] = {
      {"rechnung.xml", "", true, false},
      {"RECHNUNG.PDF", "", true, true},
      {"scan.jpg", "application/pdf", true, true},
      {"daten", "text/xml", true, false},
      {"daten", "Application/XML; charset=UTF-8", true, false},
      {"foto.jpg", "image/jpeg", false, false},
      {"rechnung.xml.zip", "application/zip", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_eligible(c.name, c.type), c.eligible) << c.name << " " << c.type;
    EXPECT_EQ(is_pdf_file(c.name, c.type), c.pdf) << c.name << " " << c.type;
  }
}

}  // namespace
}  // namespace kt::einvoice
