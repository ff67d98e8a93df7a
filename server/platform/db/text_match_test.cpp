/*
 * Table-driven tests for LIKE and ILIKE, the refused trailing escape, malformed UTF-8, fold_case
 * and JSON containment. Each match case gives the expected case-sensitive and case-insensitive
 * result, so every row checks both entry points. The rows cover folding in several scripts, sharp
 * s expanding to "ss", wildcards, escapes and patterns that need backtracking.
 */
#include "platform/db/text_match.hpp"

#include <gtest/gtest.h>

namespace kt::db {
namespace {

// One row: a value, a pattern, the expected LIKE result and the expected ILIKE result.
struct MatchCase {
  const char* value;
  const char* pattern;
  bool like;
  bool ilike;
};

TEST(TextMatch, LikeAndIlike) {
  // "M_ller" matches "Müller" because '_' consumes one code point, not one byte. "__" fails
  // against "abc" because the whole value must be consumed. The C++ literal "a\\\\c" is the
  // pattern a\\c, which matches a backslash.
  const MatchCase cases[] = {
      {"Straße", "Straße", true, true},
      {"Straße", "STRASSE", false, true},
      {"STRASSE", "%straße%", false, true},
      {"Hauptstraße 5", "%STRASSE%", false, true},
      {"ẞ", "ss", false, true},
      {"MÜLLER GmbH", "%müller%", false, true},
      {"Müller", "m_ller", false, true},
      {"Müller", "M_ller", true, true},
      {"Ärger", "är%", false, true},
      {"ÉCOLE", "école", false, true},
      {"Łódź", "łÓdŹ", false, true},
      {"ΑΘΗΝΑ", "αθηνα", false, true},
      {"ΟΔΟΣ", "οδος", false, true},  // final sigma folds like sigma
      {"МОСКВА", "москва", false, true},
      {"Ёлка", "ёлка", false, true},
      {"abc", "ABC", false, true},
      {"abc", "abc", true, true},
      {"abc", "a%", true, true},
      {"abc", "%c", true, true},
      {"abc", "%b%", true, true},
      {"abc", "_b_", true, true},
      {"abc", "__", false, false},
      {"abc", "____", false, false},
      {"", "%", true, true},
      {"", "_", false, false},
      {"a%c", "a\\%c", true, true},
      {"abc", "a\\%c", false, false},
      {"a_c", "a\\_c", true, true},
      {"abc", "a\\_c", false, false},
      {"a\\c", "a\\\\c", true, true},
      {"mississippi", "%iss%ppi", true, true},
      {"mississippi", "m%s%s%i", true, true},
      {"mississippi", "m%x%", false, false},
      {"aaa", "%%%a", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(like_match(c.value, c.pattern), c.like) << c.value << " LIKE " << c.pattern;
    EXPECT_EQ(ilike_match(c.value, c.pattern), c.ilike) << c.value << " ILIKE " << c.pattern;
  }
}

// The constructor throws while compiling, before any value is examined.
TEST(TextMatch, TrailingEscapeIsRefused) {
  EXPECT_THROW(like_match("a", "a\\"), PatternError);
  EXPECT_THROW(ilike_match("a", "a\\"), PatternError);
}

// Each malformed byte decodes to a code point of its own, so "%" matches anything. The value
// matches itself under ILIKE because value and pattern decode and fold alike. "x%" fails on the
// first code point.
TEST(TextMatch, MalformedUtf8NeverFails) {
  std::string bad = "\xC3(\xFF\xE2\x82";
  EXPECT_TRUE(like_match(bad, "%"));
  EXPECT_TRUE(ilike_match(bad, bad));
  EXPECT_FALSE(like_match(bad, "x%"));
}

// Both sharp s forms become "ss". Capital Y with diaeresis folds to the small form outside its
// block, and the IJ ligature follows the even-capital pair rule.
TEST(TextMatch, FoldCase) {
  EXPECT_EQ(fold_case("Straße ÄÖÜ ẞ"), "strasse äöü ss");
  EXPECT_EQ(fold_case("ΣΟΦΙΑ"), "σοφια");
  EXPECT_EQ(fold_case("ŸÿĲ"), "ÿÿĳ");
}

// {"tags":"x"} is not contained in {"tags":["x"]} because a scalar only matches inside a top-level
// array. [[1,2]] does not contain [1] because inside arrays a scalar matches only a scalar.
// {"n":1} contains {"n":1.0} through numeric comparison.
TEST(TextMatch, JsonContains) {
  struct Case {
    const char* left;
    const char* right;
    bool expected;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"c":1}}})", true},
      {R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{"c":2}}})", false},
      {R"({"tags":["x","y","z"]})", R"({"tags":["z","x"]})", true},
      {R"({"tags":["x","y"]})", R"({"tags":["q"]})", false},
      {R"({"tags":["x"]})", R"({"tags":"x"})", false},  // only a top-level array contains a scalar
      {R"(["x","y"])", R"("x")", true},
      {R"(["x","y"])", R"("q")", false},
      {R"([1,2,3])", R"([3,1,1])", true},
      {R"([1,[2,3]])", R"([[3]])", true},
      {R"([[1,2]])", R"([1])", false},
      {R"([{"id":1,"n":"a"},{"id":2}])", R"([{"id":2}])", true},
      {R"({"a":1})", R"({})", true},
      {R"([])", R"([])", true},
      {R"({"n":1})", R"({"n":1.0})", true},
      {R"({"n":1})", R"({"n":"1"})", false},
      {R"({"b":true})", R"({"b":true})", true},
      {R"({"b":null})", R"({"b":null})", true},
      {R"({"b":null})", R"({"b":false})", false},
      {R"("abc")", R"("abc")", true},
      {R"({"a":[1]})", R"([1])", false},
  };
  // boost::json::parse throws on invalid JSON, so each literal here must be valid.
  for (const auto& c : cases)
    EXPECT_EQ(json_contains(boost::json::parse(c.left), boost::json::parse(c.right)), c.expected)
        << c.left << " @> " << c.right;
}

}  // namespace
}  // namespace kt::db
