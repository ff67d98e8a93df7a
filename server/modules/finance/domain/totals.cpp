/*
 * Computes document totals in integer cents from decimal text. Each line's net is rounded to the
 * cent once, lines are summed per tax category, and each category's tax is taken once from its
 * summed basis at the rate whose period holds the date. Intermediate products use __int128, and
 * totals pass through checked, so values beyond the cent limit raise TotalsError.
 */
#include "modules/finance/domain/totals.hpp"

#include <algorithm>
#include <map>

#include "lib/invoice/decimal.hpp"

namespace kt::modules::finance::domain {

namespace {

using invoice::Decimal;
using i128 = __int128;

i128 pow10(int n) {
  i128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// num / den rounded half away from zero; den > 0.
i128 round_div(i128 num, i128 den) {
  // Example: -15015 / 10 gives q = -1501 and r = 5; since 2·5 ≥ 10, q moves away from zero to
  // -1502.
  i128 q = num / den, r = num % den;
  if (r < 0) r = -r;
  if (2 * r >= den) q += num < 0 ? -1 : 1;
  return q;
}

constexpr std::int64_t kMaxCents = 100'000'000'000'000LL;  // a trillion euros

Decimal parse_or_throw(std::string_view text, const char* what, int max_scale) {
  auto d = Decimal::parse(text);
  // Text containing a comma throws regardless of what Decimal::parse returns, so "1,5" is never
  // taken as a value.
  if (!d || text.find(',') != std::string_view::npos) throw TotalsError(std::string(what) + " ist keine Zahl: " + std::string(text));
  if (d->scale > max_scale) throw TotalsError(std::string(what) + " hat zu viele Nachkommastellen: " + std::string(text));
  return *d;
}

std::int64_t checked(i128 v) {
  if (v > kMaxCents || v < -kMaxCents) throw TotalsError("Betrag außerhalb des zulässigen Bereichs");
  return static_cast<std::int64_t>(v);
}

}  // namespace

const std::vector<std::string>& tax_categories() {
  static const std::vector<std::string> k = {"standard",        "reduced",         "zero",          "exempt",
                                             "reverse_charge",  "intra_community", "small_business"};
  return k;
}

bool valid_tax_category(std::string_view key) {
  const auto& k = tax_categories();
  return std::find(k.begin(), k.end(), key) != k.end();
}

std::string tax_category_label(std::string_view key) {
  if (key == "standard") return "Regelsteuersatz";
  if (key == "reduced") return "Ermäßigt";
  if (key == "zero") return "Steuerfreie Ausfuhr";
  if (key == "exempt") return "Steuerfrei (§4 UStG)";
  if (key == "reverse_charge") return "Reverse Charge (§13b)";
  if (key == "intra_community") return "Innergemeinschaftlich";
  if (key == "small_business") return "Kleinunternehmer (§19)";
  return std::string(key);
}

bool zero_rate_category(std::string_view key) { return key != "standard" && key != "reduced"; }

std::int64_t line_net_cents(const Line& line) {
  Decimal q = parse_or_throw(line.quantity, "Menge", 6);
  Decimal disc = parse_or_throw(line.discount_percent.empty() ? "0" : line.discount_percent, "Rabatt", 4);
  if (q.units <= 0) throw TotalsError("Die Menge muss größer als 0 sein.");
  // The discount bound is compared in the discount's own scale: "33.3333" has scale 4, so its
  // units must lie between 0 and 1000000.
  if (disc.units < 0 || disc.units > 100 * pow10(disc.scale)) throw TotalsError("Der Rabatt muss zwischen 0 und 100 liegen.");
  if (line.unit_price_cents > kMaxCents || line.unit_price_cents < -kMaxCents)
    throw TotalsError("Einzelpreis außerhalb des zulässigen Bereichs");
  // q.units / 10^qs × price × (100·10^ds − disc.units) / (100·10^ds)
  i128 remaining = 100 * pow10(disc.scale) - disc.units;
  // Everything is multiplied before the single division: quantity "2.5" (25, scale 1) at 1999
  // cents with no discount gives 25·1999·100 = 4997500 over 10·100·1 = 1000, i.e. 4997.5, rounded
  // to 4998.
  i128 num = q.units * static_cast<i128>(line.unit_price_cents) * remaining;
  i128 den = pow10(q.scale) * 100 * pow10(disc.scale);
  return checked(round_div(num, den));
}

std::int64_t tax_of(std::int64_t basis_cents, std::string_view rate_percent) {
  Decimal r = parse_or_throw(rate_percent, "Steuersatz", 4);
  // Example: basis 9 at "19" gives 171 / 100 = 1.71, rounded to 2.
  return checked(round_div(static_cast<i128>(basis_cents) * r.units, 100 * pow10(r.scale)));
}

const Rate* rate_on(const std::vector<Rate>& rates, std::string_view category, std::string_view date) {
  for (const auto& r : rates) {
    if (r.category != category) continue;
    // Dates compare as text, which orders correctly for zero-padded YYYY-MM-DD; both ends are
    // inclusive, and the first matching row in the vector wins.
    if (r.valid_from <= date && (r.valid_to.empty() || date <= r.valid_to)) return &r;
  }
  return nullptr;
}

Totals compute(const std::vector<Line>& lines, const std::vector<Rate>& rates, std::string_view date) {
  Totals t;
  std::map<std::string, std::int64_t> basis;
  t.line_net_cents.reserve(lines.size());
  for (const auto& l : lines) {
    // An unknown category aborts the whole computation before any group is built.
    if (!valid_tax_category(l.tax_category)) throw TotalsError("Unbekannte Steuerkategorie: " + l.tax_category);
    std::int64_t net = line_net_cents(l);
    t.line_net_cents.push_back(net);
    basis[l.tax_category] += net;
    t.net_cents = checked(static_cast<i128>(t.net_cents) + net);
  }
  // Iterating tax_categories() instead of the map fixes the group order and skips categories no
  // line uses.
  for (const auto& cat : tax_categories()) {
    auto it = basis.find(cat);
    if (it == basis.end()) continue;
    Group g;
    g.category = cat;
    g.net_cents = it->second;
    if (const Rate* r = rate_on(rates, cat, date)) {
      // The stored rate is rewritten in Decimal's plain form; text that does not parse becomes
      // "0".
      g.rate = Decimal::parse(r->rate) ? Decimal::parse(r->rate)->plain() : "0";
      g.note = r->note;
    } else {
      g.rate_missing = true;
    }
    // A zero-rate category stays untaxed even when a rate row says otherwise.
    if (zero_rate_category(cat)) {
      g.rate = "0";
      g.rate_missing = false;
    }
    // A missing rate leaves the default "0", so that group carries no tax while rate_missing flags
    // it.
    g.tax_cents = tax_of(g.net_cents, g.rate);
    g.gross_cents = g.net_cents + g.tax_cents;
    t.tax_cents = checked(static_cast<i128>(t.tax_cents) + g.tax_cents);
    t.groups.push_back(std::move(g));
  }
  t.gross_cents = checked(static_cast<i128>(t.net_cents) + t.tax_cents);
  return t;
}

// Ends are inclusive, so periods sharing one day overlap, and an empty end reaches every later
// start.
bool periods_overlap(std::string_view from_a, std::string_view to_a, std::string_view from_b, std::string_view to_b) {
  bool a_reaches_b = to_a.empty() || to_a >= from_b;
  bool b_reaches_a = to_b.empty() || to_b >= from_a;
  return a_reaches_b && b_reaches_a;
}

}  // namespace kt::modules::finance::domain
