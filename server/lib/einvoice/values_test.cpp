/*
 * Table tests for the value rules of incoming e-invoices. Every case streams its input text on
 * failure, so a failing row names itself.
 */
#include "lib/einvoice/values.hpp"

#include <gtest/gtest.h>

namespace kt::einvoice {
namespace {

TEST(Amounts, TableOfTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> cents;
  };
  // The cases mark the grammar's edges: decimal mark '.' or ',', rounding on the third decimal
  // only, the sign applied after rounding, white space removed anywhere, and at most 15 integer
  // digits.
  const Case cases[] = {
      {"1.234", 123},        // the point is a decimal mark; third decimal 4 does not round up
      {"10,005", 1001},      // third decimal 5 rounds up
      {"-0.5", -50},         // sign applied last
      {"-0.005", -1},        // rounding before the sign
      {"19.99", 1999},
      {"7", 700},
      {" 1 234.50 ", 123450},  // white space removed everywhere
      {"0.129", 13},
      {"2.3449", 234},       // only the third decimal counts
      {"007.10", 710},
      {"999999999999999.99", 99999999999999999},
      {"1000000000000000", std::nullopt},  // more than 15 integer digits overflows, no value
      {"", std::nullopt},
      {"-", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"+5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e3", std::nullopt},
      {"12 EUR", std::nullopt},
      {"1,000.00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_amount_cents(c.text), c.cents) << '"' << c.text << '"';
}

TEST(Decimals, TableOfTexts) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // "inf" and "nan" are listed because std::from_chars would accept them; parse_decimal must
  // reject them.
  const Case cases[] = {{"19.00", 19.0}, {"7", 7.0},     {"7,5", 7.5},           {"-2.25", -2.25},
                        {"0", 0.0},      {"abc", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
                        {"", std::nullopt}, {"1.5x", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(Dates, TableOfTexts) {
  struct Case {
    const char* text;
    std::optional<std::string> date;
  };
  // Only two shapes pass: eight bare digits, or a text starting with YYYY-MM-DD. Seven or nine
  // digits, dotted German dates and unpadded months do not.
  const Case cases[] = {{"20240131", "2024-01-31"},
                        {"2024-01-31", "2024-01-31"},
                        {"2024-01-31T10:00:00+01:00", "2024-01-31"},
                        {"2024013", std::nullopt},
                        {"202401311", std::nullopt},
                        {"31.01.2024", std::nullopt},
                        {"2024-1-31", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(normalize_date(c.text), c.date) << '"' << c.text << '"';
}

TEST(Formatting, EurosAndNumbers) {
  EXPECT_EQ(format_euros(0), "0.00");
  EXPECT_EQ(format_euros(5), "0.05");
  EXPECT_EQ(format_euros(-1234), "-12.34");
  EXPECT_EQ(format_euros(123456789), "1234567.89");
  EXPECT_EQ(format_number(19), "19");
  EXPECT_EQ(format_number(7.5), "7.5");
  // Negative zero prints as "0", not "-0".
  EXPECT_EQ(format_number(-0.0), "0");
  EXPECT_EQ(format_number(16.25), "16.25");
}

TEST(VatIds, NormalizedForComparison) {
  // Blanks, dots, dashes and slashes are dropped and letters upper-cased, so differently written
  // copies of one VAT id compare equal.
  EXPECT_EQ(normalize_vat_id(" de 123.456-789/ "), "DE123456789");
  EXPECT_EQ(normalize_vat_id("ATU12345678"), "ATU12345678");
}

}  // namespace
}  // namespace kt::einvoice
