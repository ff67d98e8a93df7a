#pragma once
// Exact decimal text as the documents carry it ("2.5", "-1", "19.00"; a comma is read as
// the decimal point too): parsing, rounding and multiplying with cents without floating point.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kt::invoice {

struct Decimal {
  __int128 units = 0;  // value × 10^scale
  int scale = 0;

  static std::optional<Decimal> parse(std::string_view text);  // nullopt when malformed
  bool negative() const { return units < 0; }
  bool zero() const { return units == 0; }
  bool integral() const;
  Decimal negated() const { return {-units, scale}; }
  // Rounded half away from zero to `places` decimals, with `point` as separator.
  std::string fixed(int places, char point = '.') const;
  // Shortest exact form: "2.5", "-3", "0.125".
  std::string plain(char point = '.') const;
  // value × cents, rounded half away from zero to whole cents.
  std::int64_t times_cents(std::int64_t cents) const;
  // value × 100 ÷ base, as double for drawing decisions only (never summed or printed).
  double to_double() const;
};

// Cents as "1234.56" / "-0.05": point, two decimals, no grouping.
std::string amount_text(std::int64_t cents);

}  // namespace kt::invoice
