#pragma once
// Document totals: line amounts after discount, one tax group per category with its dated rate,
// totals consistent in the sense of EN 16931. Pure code: the procedure reads rows and writes
// the result back.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kt::modules::finance::domain {

// The seven tax categories, in the order the editor offers them.
const std::vector<std::string>& tax_categories();
bool valid_tax_category(std::string_view key);
// Label in the editor and totals ("Regelsteuersatz", "Steuerfrei (§4 UStG)" …).
std::string tax_category_label(std::string_view key);
// Categories that never carry tax whatever the table says.
bool zero_rate_category(std::string_view key);

struct Line {
  std::string quantity = "1";        // decimal text, > 0
  std::int64_t unit_price_cents = 0;  // net, may be negative
  std::string discount_percent = "0";  // decimal text 0..100
  std::string tax_category = "standard";
};

struct Rate {
  std::string category;
  std::string rate;        // percent, decimal text
  std::string valid_from;  // YYYY-MM-DD
  std::string valid_to;    // empty = open-ended
  std::string label;
  std::string note;
};

struct Group {
  std::string category;
  std::string rate = "0";  // percent as stored ("19", "16", "7.5")
  std::int64_t net_cents = 0;
  std::int64_t tax_cents = 0;
  std::int64_t gross_cents = 0;
  std::string note;
  bool rate_missing = false;  // no period of the category contains the date
};

struct Totals {
  std::vector<std::int64_t> line_net_cents;  // per input line, same order
  std::vector<Group> groups;                 // in the order of tax_categories()
  std::int64_t net_cents = 0;
  std::int64_t tax_cents = 0;
  std::int64_t gross_cents = 0;
};

// Thrown for values that cannot be computed (malformed decimals, amounts out of range).
struct TotalsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// quantity × unit price × (100 − discount) / 100, rounded half away from zero to whole cents
// in one step (no intermediate rounding).
std::int64_t line_net_cents(const Line& line);
// basis × rate / 100, rounded half away from zero.
std::int64_t tax_of(std::int64_t basis_cents, std::string_view rate_percent);

// The rate row of `category` whose period contains `date`; nullptr when none does.
const Rate* rate_on(const std::vector<Rate>& rates, std::string_view category, std::string_view date);

// Totals of a document: `date` is the delivery date, else the issue date.
Totals compute(const std::vector<Line>& lines, const std::vector<Rate>& rates, std::string_view date);

// Do two periods [from, to] (empty to = open-ended) overlap?
bool periods_overlap(std::string_view from_a, std::string_view to_a, std::string_view from_b, std::string_view to_b);

}  // namespace kt::modules::finance::domain
