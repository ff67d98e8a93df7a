/*
 * Tests line nets, group taxes and whole totals against a German rate table with a temporary cut,
 * plus period overlap. The cases trace rounding half away from zero, negative prices, inclusive
 * period ends, the EN 16931 sums, and how zero-rate and unknown categories are handled.
 */
#include "modules/finance/domain/totals.hpp"

#include <gtest/gtest.h>

namespace kt::modules::finance::domain {
namespace {

// Only standard, reduced, small_business and reverse_charge have rows; the other zero-rate
// categories still compute because compute forces them to 0 without a row.
std::vector<Rate> german_rates() {
  return {
      {"standard", "19", "2007-01-01", "2020-06-30", "19 %", ""},
      {"standard", "16", "2020-07-01", "2020-12-31", "16 %", "befristet"},
      {"standard", "19", "2021-01-01", "", "19 %", ""},
      {"reduced", "7", "1983-07-01", "2020-06-30", "7 %", ""},
      {"reduced", "5", "2020-07-01", "2020-12-31", "5 %", ""},
      {"reduced", "7", "2021-01-01", "", "7 %", ""},
      {"small_business", "0", "1968-01-01", "", "0 %", ""},
      {"reverse_charge", "0", "1968-01-01", "", "0 %", ""},
  };
}

// Each expected value is quantity × price × (100 − discount)/100 rounded once; 3 × 333 at 10 % is
// 899.1, giving 899, and 0.001 × 1 cent rounds to 0.
TEST(LineNet, RoundsOnceAfterDiscount) {
  struct Case {
    const char* quantity;
    std::int64_t price;
    const char* discount;
    std::int64_t expected;
  } cases[] = {
      {"1", 10000, "0", 10000},
      {"2.5", 1999, "0", 4998},        // 4997.5 → half away from zero
      {"3", 333, "10", 899},           // 899.1
      {"0.333", 100, "0", 33},         // 33.3
      {"1.5", -1001, "0", -1502},      // −1501.5 → −1502, symmetric to the positive case
      {"1.5", 1001, "0", 1502},
      {"1", 999, "33.3333", 666},      // 666.0003
      {"7", 12345, "100", 0},
      {"0.001", 1, "0", 0},
      {"1", 1, "50", 1},               // 0.5 → 1
      {"1", -1, "50", -1},
      {"10", 1234, "2.5", 12032},      // 12031.5 → 12032
  };
  for (const auto& c : cases)
    EXPECT_EQ(line_net_cents({c.quantity, c.price, c.discount, "standard"}), c.expected)
        << c.quantity << " × " << c.price << " − " << c.discount << " %";
}

// Each line breaks one rule: a non-positive quantity, non-numeric or comma text, a discount
// outside 0 to 100, or seven decimal places where the quantity allows six.
TEST(LineNet, RefusesImpossibleValues) {
  for (auto l : std::vector<Line>{{"0", 100, "0", "standard"},
                                   {"-1", 100, "0", "standard"},
                                   {"abc", 100, "0", "standard"},
                                   {"1,5", 100, "0", "standard"},
                                   {"1", 100, "101", "standard"},
                                   {"1", 100, "-1", "standard"},
                                   {"1.0000001", 100, "0", "standard"}})
    EXPECT_THROW(line_net_cents(l), TotalsError) << l.quantity << " / " << l.discount_percent;
}

// Expected sums traced: in mixed categories, 2 × 1050 = 2100 at 7 % gives 147; with discounts,
// 20000 at 10 % is 18000, minus 2500 leaves 15500 standard, and 1.25 × 800 = 1000 reduced; with
// decimal quantities, 0.75 × 8000 = 6000 plus 2.333 × 1500 = 3499.5 → 3500, taxed 9500 × 19 % =
// 1805.
TEST(Totals, GroupsPerCategoryWithConsistentSums) {
  struct Case {
    const char* name;
    std::vector<Line> lines;
    const char* date;
    std::int64_t net, tax, gross;
    std::vector<std::pair<std::string, std::string>> groups;  // category, rate
  } cases[] = {
      {"mixed categories",
       {{"1", 10000, "0", "standard"}, {"2", 1050, "0", "reduced"}, {"1", 5000, "0", "reverse_charge"}},
       "2026-03-01", 17100, 1900 + 147, 17100 + 2047,
       {{"standard", "19"}, {"reduced", "7"}, {"reverse_charge", "0"}}},
      // The group's tax comes from its basis, not from rounded line taxes: line by line
      // 3 × round(0.57) = 3 cents, from the basis round(9 × 19 %) = round(1.71) = 2 cents.
      {"group tax from the basis", {{"1", 3, "0", "standard"}, {"1", 3, "0", "standard"}, {"1", 3, "0", "standard"}},
       "2026-03-01", 9, 2, 11, {{"standard", "19"}}},
      {"discounts and negative prices",
       {{"1", 20000, "10", "standard"}, {"1", -2500, "0", "standard"}, {"1.25", 800, "0", "reduced"}},
       "2026-03-01", 15500 + 1000, 2945 + 70, 16500 + 3015, {{"standard", "19"}, {"reduced", "7"}}},
      {"decimal quantities", {{"0.75", 8000, "0", "standard"}, {"2.333", 1500, "0", "standard"}}, "2026-03-01",
       6000 + 3500, 1805, 9500 + 1805, {{"standard", "19"}}},
      {"small business", {{"3", 4999, "0", "small_business"}, {"1", 100, "0", "small_business"}}, "2026-03-01", 15097, 0,
       15097, {{"small_business", "0"}}},
      {"delivery in 2020-08 gets 16 % and 5 %", {{"1", 10000, "0", "standard"}, {"1", 10000, "0", "reduced"}},
       "2020-08-15", 20000, 1600 + 500, 22100, {{"standard", "16"}, {"reduced", "5"}}},
      {"last day before the cut", {{"1", 10000, "0", "standard"}}, "2020-06-30", 10000, 1900, 11900, {{"standard", "19"}}},
      {"first day after the cut", {{"1", 10000, "0", "standard"}}, "2021-01-01", 10000, 1900, 11900, {{"standard", "19"}}},
      {"only negative lines", {{"1", -1001, "0", "standard"}}, "2026-01-01", -1001, -190, -1191, {{"standard", "19"}}},
      {"no lines", {}, "2026-01-01", 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the negative case -1001 × 19 % = -190.19 rounds to -190, so gross is -1191; with no
    // lines, no group is produced and every sum is 0.
    Totals t = compute(c.lines, german_rates(), c.date);
    EXPECT_EQ(t.net_cents, c.net);
    EXPECT_EQ(t.tax_cents, c.tax);
    EXPECT_EQ(t.gross_cents, c.gross);
    ASSERT_EQ(t.groups.size(), c.groups.size());
    std::int64_t sum_lines = 0, sum_basis = 0, sum_tax = 0;
    for (auto v : t.line_net_cents) sum_lines += v;
    for (std::size_t i = 0; i < t.groups.size(); ++i) {
      const auto& g = t.groups[i];
      EXPECT_EQ(g.category, c.groups[i].first);
      EXPECT_EQ(g.rate, c.groups[i].second);
      EXPECT_FALSE(g.rate_missing);
      // Recomputing each group's tax from its own basis confirms it was not summed from per-line
      // taxes.
      EXPECT_EQ(g.tax_cents, tax_of(g.net_cents, g.rate));
      EXPECT_EQ(g.gross_cents, g.net_cents + g.tax_cents);
      sum_basis += g.net_cents;
      sum_tax += g.tax_cents;
    }
    // EN 16931: net = Σ lines = Σ bases; tax = Σ group taxes; gross = net + tax.
    EXPECT_EQ(sum_lines, t.net_cents);
    EXPECT_EQ(sum_basis, t.net_cents);
    EXPECT_EQ(sum_tax, t.tax_cents);
  }
}

// Because round_div rounds half away from zero symmetrically, negating every price negates each
// line net, each group tax and so every total exactly.
TEST(Totals, NegatedLinesGiveExactlyNegatedTotals) {
  std::vector<Line> lines = {{"2.5", 1999, "3", "standard"}, {"1.333", 777, "0", "reduced"}, {"1", 15, "0", "standard"}};
  std::vector<Line> neg = lines;
  for (auto& l : neg) l.unit_price_cents = -l.unit_price_cents;
  auto a = compute(lines, german_rates(), "2026-05-05"), b = compute(neg, german_rates(), "2026-05-05");
  EXPECT_EQ(a.net_cents, -b.net_cents);
  EXPECT_EQ(a.tax_cents, -b.tax_cents);
  EXPECT_EQ(a.gross_cents, -b.gross_cents);
}

// The reduced line finds no row and is flagged, the zero row at 19 % is overridden, and exempt
// needs no row, so only the standard 1000 at 19 % adds 190; an unknown category throws.
TEST(Totals, MissingRateIsMarkedAndZeroCategoriesStayUntaxed) {
  std::vector<Rate> rates = {{"standard", "19", "2021-01-01", "", "", ""}, {"zero", "19", "2000-01-01", "", "", ""}};
  auto t = compute({{"1", 1000, "0", "standard"}, {"1", 1000, "0", "reduced"}, {"1", 1000, "0", "zero"}, {"1", 1000, "0", "exempt"}},
                   rates, "2026-01-01");
  ASSERT_EQ(t.groups.size(), 4u);
  EXPECT_FALSE(t.groups[0].rate_missing);
  EXPECT_TRUE(t.groups[1].rate_missing);   // reduced: no period
  EXPECT_EQ(t.groups[2].tax_cents, 0);     // zero: a wrong table row does not tax an export
  EXPECT_FALSE(t.groups[3].rate_missing);  // exempt: untaxed without a row
  EXPECT_EQ(t.tax_cents, 190);
  EXPECT_THROW(compute({{"1", 1, "0", "luxury"}}, rates, "2026-01-01"), TotalsError);
}

// Every case also runs with the periods swapped, since overlap must be symmetric.
TEST(Periods, OverlapTable) {
  struct Case {
    const char *fa, *ta, *fb, *tb;
    bool overlap;
  } cases[] = {
      {"2020-01-01", "2020-06-30", "2020-07-01", "2020-12-31", false},
      {"2020-01-01", "2020-07-01", "2020-07-01", "2020-12-31", true},  // one shared day
      {"2021-01-01", "", "2027-01-01", "", true},                      // both open-ended
      {"2021-01-01", "", "2020-01-01", "2020-12-31", false},
      {"2021-01-01", "", "2020-01-01", "2021-01-01", true},            // touches an open-ended row
      {"2020-03-01", "2020-03-31", "2020-01-01", "2020-12-31", true},  // inside
  };
  for (const auto& c : cases) {
    EXPECT_EQ(periods_overlap(c.fa, c.ta, c.fb, c.tb), c.overlap) << c.fa << ".." << c.ta << " / " << c.fb << ".." << c.tb;
    EXPECT_EQ(periods_overlap(c.fb, c.tb, c.fa, c.ta), c.overlap);
  }
}

}  // namespace
}  // namespace kt::modules::finance::domain
