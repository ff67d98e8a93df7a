/*
 * Parses semantic version strings into three numeric parts and a list of pre-release identifiers,
 * and orders two versions. parse_version drops build metadata after the first '+', splits the
 * pre-release off at the first '-', then requires exactly three dot-separated numbers without
 * leading zeros. compare_versions orders by the numbers first, then by whether a pre-release is
 * present, then by the identifiers in pairs.
 */
#include "core/version.hpp"

#include <cctype>
#include <charconv>

namespace kt::host {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<unsigned long> number(std::string_view s) {
  // Leading zeros are rejected except for a lone "0". from_chars fails on a value too large for
  // unsigned long, so such a part makes the version unparseable.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Version> parse_version(std::string_view t) {
  if (auto plus = t.find('+'); plus != std::string_view::npos) {
    if (plus + 1 == t.size()) return std::nullopt;
    t = t.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = t.find('-'); dash != std::string_view::npos) {
    pre = t.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    t = t.substr(0, dash);
  }
  Version v;
  unsigned long* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = t.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(t.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    t = i < 2 ? t.substr(dot + 1) : std::string_view{};
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    auto id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre = pre.substr(dot + 1);
    // A trailing dot, as in "a.", leaves an empty rest and is rejected, like the empty identifier
    // in "a..b".
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](unsigned long x, unsigned long y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release sorts before its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Digit-only identifiers compare by length first and then as text, so "beta.11" ranks above
      // "beta.2" without converting to numbers.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list sorts later, so "alpha" < "alpha.1".
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace kt::host
