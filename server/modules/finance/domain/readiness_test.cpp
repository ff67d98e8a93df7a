/*
 * Tests check_ready by starting from an invoice draft that passes every check and changing one
 * field per case, expecting a given text in problems, warnings or hints. The table also holds that
 * ready equals an empty problem list. Separate tests cover quotes, which skip the party checks,
 * and reverse charge to a foreign recipient with a VAT id.
 */
#include "modules/finance/domain/readiness.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kt::modules::finance::domain {
namespace {

// The baseline issuer has a tax number but no VAT id, which satisfies the either-or check; the
// recipient is domestic with a VAT id and the item is standard, so no tax warning fires.
ReadyInput complete() {
  ReadyInput in;
  in.issue_date = "2026-03-01";
  in.delivery_date = "2026-02-27";
  in.due_date = "2026-03-15";
  // Party is aggregate-initialised in field order: name, street, zip, city, country, vat_id,
  // tax_number, email.
  in.issuer = {"Muster GmbH", "Hauptstr. 1", "10115", "Berlin", "", "", "12/345/67890", "info@muster.de"};
  in.recipient = {"Kunde AG", "Ring 5", "80331", "München", "DE", "DE123456789", "", "rechnung@kunde.de"};
  in.items = {{"Beratung", "standard"}};
  Group g;
  g.category = "standard";
  g.rate = "19";
  in.groups = {g};
  in.gross_cents = 119000;
  return in;
}

bool contains(const std::vector<std::string>& v, std::string_view part) {
  for (const auto& s : v)
    if (s.find(part) != std::string::npos) return true;
  return false;
}

TEST(Readiness, CompleteInvoiceIsReadyWithoutNotes) {
  auto r = check_ready(complete());
  EXPECT_TRUE(r.ready);
  EXPECT_TRUE(r.problems.empty());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.hints.empty());
}

// Cases rely on the baseline: "recipient under 250 €" sets gross exactly to the inclusive limit,
// and "intra-community within Germany" needs the baseline's DE country, while its VAT id keeps the
// other intra-community warning away.
TEST(Readiness, Table) {
  enum Where { problem, warning, hint };
  struct Case {
    const char* name;
    std::function<void(ReadyInput&)> change;
    Where where;
    const char* text;
  } cases[] = {
      {"no items", [](ReadyInput& i) { i.items.clear(); }, problem, "keine Positionen"},
      {"item without description", [](ReadyInput& i) { i.items[0].description = "  "; }, problem, "Position 1: Die Bezeichnung"},
      {"issuer name", [](ReadyInput& i) { i.issuer.name = ""; }, problem, "Name des Unternehmens"},
      {"issuer address", [](ReadyInput& i) { i.issuer.zip = ""; }, problem, "Anschrift des Unternehmens"},
      {"issuer tax ids", [](ReadyInput& i) { i.issuer.tax_number = ""; }, problem, "Steuernummer oder USt-IdNr."},
      {"recipient over 250 €", [](ReadyInput& i) { i.recipient = {}; }, problem, "Kein Empfänger"},
      {"recipient address", [](ReadyInput& i) { i.recipient.city = ""; }, problem, "Anschrift des Empfängers"},
      {"recipient under 250 €", [](ReadyInput& i) { i.recipient = {}; i.gross_cents = 25000; }, hint, "Kleinbetragsrechnung"},
      {"missing rate", [](ReadyInput& i) { i.groups[0].rate_missing = true; }, problem, "kein Steuersatz"},
      {"taxed line of a small business", [](ReadyInput& i) { i.small_business = true; }, problem, "§ 19 UStG"},
      {"already final", [](ReadyInput& i) { i.status = "finalized"; }, problem, "bereits finalisiert"},
      {"no delivery date", [](ReadyInput& i) { i.delivery_date = ""; }, hint, "Leistungsdatum"},
      {"no due date", [](ReadyInput& i) { i.due_date = ""; }, hint, "Fälligkeitsdatum"},
      {"reverse charge without VAT id",
       [](ReadyInput& i) { i.items[0].tax_category = "reverse_charge"; i.recipient.vat_id = ""; }, warning, "§ 13b"},
      {"intra-community within Germany", [](ReadyInput& i) { i.items[0].tax_category = "intra_community"; }, warning,
       "in Deutschland"},
      {"export within Germany", [](ReadyInput& i) { i.items[0].tax_category = "zero"; i.recipient.country = ""; }, warning,
       "Ausfuhr"},
      {"small-business category without the status", [](ReadyInput& i) { i.items[0].tax_category = "small_business"; },
       warning, "nicht als Kleinunternehmer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyInput in = complete();
    c.change(in);
    auto r = check_ready(in);
    // Only the list the case names is searched; the same text in another list would not satisfy
    // it.
    const auto& list = c.where == problem ? r.problems : c.where == warning ? r.warnings : r.hints;
    EXPECT_TRUE(contains(list, c.text)) << "missing: " << c.text;
    // Warnings and hints never block; problems always do.
    EXPECT_EQ(r.ready, r.problems.empty());
    if (c.where != problem) {
      EXPECT_TRUE(r.ready);
    }
  }
}

// A quote with no party data at all is ready, but removing its items still blocks, since the item
// check applies to every kind.
TEST(Readiness, QuotesNeedNoInvoiceData) {
  ReadyInput in = complete();
  in.kind = "quote";
  in.issuer = {};
  in.recipient = {};
  EXPECT_TRUE(check_ready(in).ready);
  in.items.clear();
  EXPECT_FALSE(check_ready(in).ready);
}

TEST(Readiness, ReverseChargeWithVatIdAndForeignRecipientIsQuiet) {
  ReadyInput in = complete();
  in.items[0].tax_category = "reverse_charge";
  in.recipient.country = "AT";
  auto r = check_ready(in);
  EXPECT_TRUE(r.ready);
  EXPECT_TRUE(r.warnings.empty());
}

}  // namespace
}  // namespace kt::modules::finance::domain
