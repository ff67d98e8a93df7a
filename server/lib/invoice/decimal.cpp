/*
 * Implements Decimal on a 128-bit count of 10^-scale units. parse accumulates the digits and
 * counts those after the point into scale. fixed, plain, times_cents and to_double rescale by
 * powers of ten. Rounding goes through round_div and text output through render.
 */
#include "lib/invoice/decimal.hpp"

#include <algorithm>

namespace kt::invoice {

namespace {
__int128 pow10(int n) {
  __int128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}
// Division truncates toward zero; when twice the remainder reaches the divisor, q moves one step
// away from zero: -324975 / 10 gives q -32497 and r 5, and 10 ≥ 10 makes it -32498.
__int128 round_div(__int128 v, __int128 d) {  // half away from zero
  __int128 q = v / d, r = v % d;
  if (r < 0) r = -r;
  if (2 * r >= d) q += v < 0 ? -1 : 1;
  return q;
}
std::string digits(__int128 v) {
  if (v == 0) return "0";
  std::string s;
  // Only non-negative values; render passes the magnitude.
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}
std::string render(__int128 units, int scale, char point) {
  bool neg = units < 0;
  std::string d = digits(neg ? -units : units);
  if (scale > 0) {
    // Left-pads so that one digit precedes the point: units 5 at scale 2 becomes "005", then
    // "0.05".
    if (static_cast<int>(d.size()) <= scale) d.insert(0, scale + 1 - d.size(), '0');
    d.insert(d.size() - scale, 1, point);
  }
  return neg && units != 0 ? "-" + d : d;
}
}  // namespace

std::optional<Decimal> Decimal::parse(std::string_view t) {
  while (!t.empty() && (t.front() == ' ')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ')) t.remove_suffix(1);
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  Decimal d;
  bool point = false, any = false;
  int count = 0;
  for (char c : t) {
    if (c == '.' || c == ',') {
      if (point) return std::nullopt;
      point = true;
    } else if (c >= '0' && c <= '9') {
      // At most 30 digits, leading zeros included, which keeps units far inside the __int128
      // range.
      if (++count > 30) return std::nullopt;
      d.units = d.units * 10 + (c - '0');
      // "0012.340" gives units 12340 at scale 3.
      if (point) ++d.scale;
      any = true;
    } else {
      return std::nullopt;
    }
  }
  // A sign or a point alone is refused.
  if (!any) return std::nullopt;
  if (neg) d.units = -d.units;
  return d;
}

bool Decimal::integral() const { return units % pow10(scale) == 0; }

std::string Decimal::fixed(int places, char point) const {
  // Widening is exact and narrowing rounds: 0.125 to two places is 125 / 10, rounded to 13.
  __int128 v = places >= scale ? units * pow10(places - scale) : round_div(units, pow10(scale - places));
  return render(v, places, point);
}

std::string Decimal::plain(char point) const {
  __int128 u = units;
  int s = scale;
  // Trailing zeros are stripped: "7.00" becomes 7.
  while (s > 0 && u % 10 == 0) {
    u /= 10;
    --s;
  }
  return render(u, s, point);
}

std::int64_t Decimal::times_cents(std::int64_t cents) const {
  // 2.5 × 12999 is 25 × 12999 = 324975, then divided by 10 and rounded to 32498.
  return static_cast<std::int64_t>(round_div(units * cents, pow10(scale)));
}

double Decimal::to_double() const { return static_cast<double>(units) / static_cast<double>(pow10(scale)); }

std::string amount_text(std::int64_t cents) { return render(cents, 2, '.'); }

}  // namespace kt::invoice
