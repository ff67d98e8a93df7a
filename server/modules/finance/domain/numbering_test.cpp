#include "modules/finance/domain/numbering.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kt::modules::finance::domain {
namespace {

TEST(Numbering, FormatsPatterns) {
  struct Case {
    const char* pattern;
    int year;
    std::int64_t counter;
    const char* expected;
  } cases[] = {
      // The range stores the last number issued; the next document prints counter + 1.
      {"RE-{YY}/{NNN}", 2026, 41 + 1, "RE-26/042"},
      {"RE-{YY}/{NNN}", 2026, 1233 + 1, "RE-26/1234"},  // more digits than the padding: in full
      {"RE-{YYYY}-{NNNN}", 2026, 1, "RE-2026-0001"},
      {"{NNNNN}", 2026, 7, "00007"},
      {"X-{NNNN}-{NNNN}", 2026, 7, "X-0007-{NNNN}"},  // only the first occurrence
      {"{YYYY}{YY}{NNN}", 2005, 9, "200505009"},
      {"{NNN}-{NNNN}", 2026, 5, "005-0005"},  // each placeholder once, longest first
      {"AN{NNNN}", 2026, 123456, "AN123456"},
      {"plain", 2026, 3, "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_number(c.pattern, c.year, c.counter), c.expected) << c.pattern;
}

TEST(Numbering, CounterPlaceholderIsRequired) {
  EXPECT_TRUE(has_counter("RE-{NNN}"));
  EXPECT_TRUE(has_counter("{NNNNN}"));
  EXPECT_FALSE(has_counter("RE-{YYYY}"));
  EXPECT_FALSE(has_counter("RE-{NN}"));
  EXPECT_FALSE(has_counter("RE-{NNNNNN}"));
}

TEST(Numbering, DefaultPatternsOfTheBuiltInKindsNeverCollide) {
  const char* kinds[] = {"invoice", "quote", "order_confirmation", "delivery_note", "credit_note", "cancellation"};
  EXPECT_EQ(default_pattern("invoice"), "RE-{YYYY}-{NNNN}");
  EXPECT_EQ(default_pattern("quote"), "AN-{YYYY}-{NNNN}");
  // Every kind's counter at 1 for the same year must print different numbers.
  std::set<std::string> numbers;
  for (const char* k : kinds) {
    EXPECT_TRUE(builtin_kind(k));
    EXPECT_TRUE(has_counter(default_pattern(k)));
    numbers.insert(format_number(default_pattern(k), 2026, 1));
  }
  EXPECT_EQ(numbers.size(), std::size(kinds));
  EXPECT_FALSE(builtin_kind("rechnung"));
}

}  // namespace
}  // namespace kt::modules::finance::domain
