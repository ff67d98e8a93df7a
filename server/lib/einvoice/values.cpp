/*
 * Turns the text of incoming e-invoices into values and turns values back into the text the
 * parser's notes print. Amounts are read digit by digit into integer cents, without floating
 * point. Rates and quantities go through std::from_chars into double. Dates are reduced to ISO
 * "YYYY-MM-DD", and VAT ids to a form fit for comparison.
 */
#include "lib/einvoice/values.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kt::einvoice {
namespace {

// Matches the six C white-space characters directly, so the result does not depend on the current
// locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Strips all white space first, then accepts [-]digits[(.|,)digits]. The magnitude is rounded half
// up on the third decimal, and the sign is applied afterwards. Example: "-0.005" → 0 cents plus 1
// for the 5 → −1.
std::optional<std::int64_t> parse_amount_cents(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (!is_space(c)) s.push_back(c);

  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  const std::size_t int_begin = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::size_t int_end = i;
  // At least one integer digit is required, so ".5" and a lone "-" give no value.
  if (int_end == int_begin) return std::nullopt;
  std::size_t frac_begin = i, frac_end = i;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    frac_begin = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_end = i;
    // A separator must be followed by a digit: "5." gives no value.
    if (frac_end == frac_begin) return std::nullopt;
  }
  // Anything left over rejects the text. In "1,000.00" the comma is taken as the decimal mark, and
  // the following ".00" remains.
  if (i != s.size()) return std::nullopt;

  // Leading zeros do not count; more than 15 significant digits is no amount but an overflow.
  std::size_t first = int_begin;
  while (first + 1 < int_end && s[first] == '0') ++first;
  // Capping at 15 significant integer digits keeps the result, at most 999999999999999 × 100 + 99,
  // well inside int64.
  if (int_end - first > 15) return std::nullopt;

  std::int64_t cents = 0;
  for (std::size_t k = first; k < int_end; ++k) cents = cents * 10 + (s[k] - '0');
  const std::size_t frac_len = frac_end - frac_begin;
  const int d1 = frac_len > 0 ? s[frac_begin] - '0' : 0;
  const int d2 = frac_len > 1 ? s[frac_begin + 1] - '0' : 0;
  cents = cents * 100 + d1 * 10 + d2;
  // Only the third decimal decides the rounding: "2.3449" → 234 because 4 < 5. Later decimals are
  // ignored.
  if (frac_len > 2 && s[frac_begin + 2] >= '5') cents += 1;
  return negative ? -cents : cents;
}

// Accepts a decimal comma and a leading '+'; std::from_chars does not take '+' itself. The whole
// trimmed text must be consumed.
std::optional<double> parse_decimal(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == ',') c = '.';
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  if (b == e) return std::nullopt;
  if (s[b] == '+') ++b;
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data() + b, s.data() + e, value);
  // std::from_chars accepts "inf" and "nan", so std::isfinite is what rejects them.
  if (ec != std::errc() || ptr != s.data() + e || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Accepts exactly eight digits ("20240131") or a text starting with YYYY-MM-DD, whose time and
// zone suffix is dropped. The size checks come before digits(), so it never indexes past the end.
std::optional<std::string> normalize_date(std::string_view t) {
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t k = from; k < from + n; ++k)
      if (!is_digit(t[k])) return false;
    return true;
  };
  if (t.size() == 8 && digits(0, 8))
    return std::string(t.substr(0, 4)) + "-" + std::string(t.substr(4, 2)) + "-" + std::string(t.substr(6, 2));
  if (t.size() >= 10 && digits(0, 4) && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2))
    return std::string(t.substr(0, 10));
  return std::nullopt;
}

std::string format_euros(std::int64_t cents) {
  const bool negative = cents < 0;
  // The magnitude is taken in unsigned arithmetic, so even the most negative int64 has a
  // representable absolute value.
  const std::uint64_t abs = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  std::string frac = std::to_string(abs % 100);
  if (frac.size() < 2) frac.insert(0, "0");
  return (negative ? "-" : "") + std::to_string(abs / 100) + "." + frac;
}

std::string format_number(double value) {
  // Zero returns early because std::to_chars would print -0.0 as "-0".
  if (value == 0) return "0";  // also -0
  char buf[64];
  // std::to_chars with no format gives the shortest text that reads back as the same double, so 19
  // → "19" and 16.25 → "16.25".
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "?";
  return std::string(buf, ptr);
}

// Only ASCII letters are upper-cased; other bytes, including UTF-8, are kept unchanged.
std::string normalize_vat_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (is_space(c) || c == '.' || c == '-' || c == '/') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

}  // namespace kt::einvoice
