/*
 * Tests Decimal parsing, both text forms, integrality, the rounding of times_cents and amount_text
 * against fixed inputs and expected strings.
 */
#include "lib/invoice/decimal.hpp"

#include <gtest/gtest.h>

namespace kt::invoice {
namespace {

TEST(Decimal, FormsAndRounding) {
  struct Case {
    const char* in;
    const char* plain;
    const char* fixed2;
    bool integral;
  } cases[] = {
      {"2.5", "2.5", "2.50", false},     {"19", "19", "19.00", true},     {"7.00", "7", "7.00", true},
      {"-3", "-3", "-3.00", true},       {"0.125", "0.125", "0.13", false}, {"-0.125", "-0.125", "-0.13", false},
      {"1,5", "1.5", "1.50", false},     {"0.004", "0.004", "0.00", false}, {"0012.340", "12.34", "12.34", false},
  };
  // ±0.125 shows symmetric rounding half away from zero, "1,5" shows the comma read as the point,
  // and 0.004 rounds to "0.00" without a minus sign.
  for (auto& c : cases) {
    auto d = Decimal::parse(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->plain(), c.plain) << c.in;
    EXPECT_EQ(d->fixed(2), c.fixed2) << c.in;
    EXPECT_EQ(d->integral(), c.integral) << c.in;
  }
  // Spaces inside the number, exponents and a second point are refused; only surrounding spaces
  // are trimmed.
  for (const char* bad : {"", "-", ".", "1.2.3", "1e5", "abc", "12 3"}) EXPECT_FALSE(Decimal::parse(bad)) << bad;
}

TEST(Decimal, TimesCentsRoundsHalfAwayFromZero) {
  EXPECT_EQ(Decimal::parse("2.5")->times_cents(12999), 32498);   // 324.975 → 324.98
  EXPECT_EQ(Decimal::parse("-2.5")->times_cents(12999), -32498);
  // 0.333 × 100 = 33.3, which rounds down to 33.
  EXPECT_EQ(Decimal::parse("0.333")->times_cents(100), 33);
  EXPECT_EQ(Decimal::parse("3")->times_cents(-9000), -27000);
}

TEST(Decimal, AmountText) {
  EXPECT_EQ(amount_text(123456), "1234.56");
  // Below one unit the leading zero and the sign are both kept.
  EXPECT_EQ(amount_text(-5), "-0.05");
  EXPECT_EQ(amount_text(0), "0.00");
  EXPECT_EQ(amount_text(-11900), "-119.00");
}

}  // namespace
}  // namespace kt::invoice
