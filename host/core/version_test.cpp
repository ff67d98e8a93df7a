/*
 * Checks version ordering and the rejection of malformed input through the public functions. The
 * ordering cases cover numeric rather than textual comparison of parts, a pre-release sorting
 * before its release, the identifier rules, and build metadata being ignored. The malformed list
 * covers missing or extra parts, prefixes, leading zeros, empty identifiers and bad characters.
 */
#include "core/version.hpp"

#include <gtest/gtest.h>

namespace kt::host {
namespace {

int cmp(const char* a, const char* b) {
  auto x = parse_version(a), y = parse_version(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  // 99 matches no expected result, so a parse failure also fails the ordering assertion.
  return x && y ? compare_versions(*x, *y) : 99;
}

TEST(Version, Ordering) {
  struct Case { const char* a; const char* b; int want; };
  for (auto c : {Case{"0.8.95", "0.8.94", 1}, Case{"0.8.94", "0.8.94", 0}, Case{"0.8.9", "0.8.94", -1},
                 Case{"0.9.0", "0.8.94", 1}, Case{"1.0.0", "0.99.99", 1}, Case{"0.8.100", "0.8.99", 1},
                 Case{"0.8.95-beta.1", "0.8.94", 1}, Case{"0.8.94-beta.1", "0.8.94", -1},
                 Case{"1.0.0-alpha", "1.0.0-alpha.1", -1}, Case{"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
                 Case{"1.0.0-beta.2", "1.0.0-beta.11", -1}, Case{"1.0.0-rc.1", "1.0.0-beta.11", 1},
                 Case{"0.8.94+build.7", "0.8.94", 0}})
    EXPECT_EQ(cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Version, RejectsMalformed) {
  for (const char* v : {"", "0.8", "0.8.94.1", "v0.8.94", "01.2.3", "1..3", "1.2.x", "1.2.3-", "1.2.3+",
                        "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "-1.2.3"})
    EXPECT_FALSE(parse_version(v)) << v;
}

}  // namespace
}  // namespace kt::host
