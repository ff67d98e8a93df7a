/*
 * Holds the default number patterns of the built-in document kinds and fills a pattern's year and
 * counter placeholders. format_number pads each value through padded and substitutes it with
 * replace_first, and has_counter tells whether a pattern has any counter placeholder at all.
 */
#include "modules/finance/domain/numbering.hpp"

#include <array>
#include <cstdio>

namespace kt::modules::finance::domain {

bool builtin_kind(std::string_view k) {
  return k == "invoice" || k == "quote" || k == "order_confirmation" || k == "delivery_note" || k == "credit_note" ||
         k == "cancellation";
}

std::string default_pattern(std::string_view kind) {
  if (kind == "invoice") return "RE-{YYYY}-{NNNN}";
  if (kind == "quote") return "AN-{YYYY}-{NNNN}";
  if (kind == "order_confirmation") return "AB-{YYYY}-{NNNN}";
  if (kind == "delivery_note") return "LS-{YYYY}-{NNNN}";
  if (kind == "credit_note") return "GS-{YYYY}-{NNNN}";
  if (kind == "cancellation") return "ST-{YYYY}-{NNNN}";
  return std::string(kCustomKindPattern);
}

namespace {

// Pads the magnitude and puts the sign in front, so -7 at width 3 gives "-007"; values wider than
// the width keep all their digits.
std::string padded(std::int64_t v, int width) {
  bool neg = v < 0;
  std::string digits = std::to_string(neg ? -v : v);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return neg ? "-" + digits : digits;
}

// Only the first match is replaced, so a second copy of a placeholder stays in the output as
// literal text.
void replace_first(std::string& s, std::string_view what, const std::string& with) {
  auto pos = s.find(what);
  if (pos != std::string::npos) s.replace(pos, what.size(), with);
}

}  // namespace

std::string format_number(std::string_view pattern, int year, std::int64_t counter) {
  std::string out(pattern);
  replace_first(out, "{YYYY}", padded(year, 4));
  // The double modulo keeps the two-digit year non-negative; 2005 gives 5, printed as "05".
  replace_first(out, "{YY}", padded(((year % 100) + 100) % 100, 2));
  replace_first(out, "{NNNNN}", padded(counter, 5));
  replace_first(out, "{NNNN}", padded(counter, 4));
  replace_first(out, "{NNN}", padded(counter, 3));
  return out;
}

bool has_counter(std::string_view p) {
  return p.find("{NNN}") != std::string_view::npos || p.find("{NNNN}") != std::string_view::npos ||
         p.find("{NNNNN}") != std::string_view::npos;
}

}  // namespace kt::modules::finance::domain
