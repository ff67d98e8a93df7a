/*
 * Table-driven tests fix how catalog values are parsed and normalized: timestamp text becomes one
 * canonical UTC form with six fractional digits, text and JSON inputs are converted per column
 * type into db::Value or refused with an ApiError, new UUIDs are random version 4, and rows get
 * their column defaults. Each case table pairs an input with an expected output or an error code.
 * Every loop streams the input into the failure message, so a failing row names itself. The col
 * helper wraps a Type in a Column named "c" so each conversion can be driven by type alone.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/catalog/catalog.hpp"

namespace kt::catalog {
namespace {

Column col(Type t) { return Column{"c", t}; }

TEST(Values, Timestamps) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // The offset is applied before output: "2024-05-01T00:30:00+0100" moves back one hour across
  // midnight to 2024-04-30T23:30. A seventh fractional digit rounds: .1234564 drops to .123456,
  // while 23:59:59.9999995 carries into 2025-01-01T00:00:00. A date alone reads as midnight. A
  // space before "Z", one-digit months and an empty fraction after the dot are all refused.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000000+00:00"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00.000000+00:00"},
      {"2024-05-01t10:00:00.5z", "2024-05-01T10:00:00.500000+00:00"},
      {"2024-05-01T12:30:00+02:00", "2024-05-01T10:30:00.000000+00:00"},
      {"2024-05-01T00:30:00+0100", "2024-04-30T23:30:00.000000+00:00"},
      {"2024-05-01T23:00:00-02", "2024-05-02T01:00:00.000000+00:00"},
      {"2024-12-31T23:59:59.9999995Z", "2025-01-01T00:00:00.000000+00:00"},
      {"2024-05-01T10:00:00.1234564Z", "2024-05-01T10:00:00.123456+00:00"},
      {"2024-05-01 10:00:00", "2024-05-01T10:00:00.000000+00:00"},
      {"2024-05-01 10:00", "2024-05-01T10:00:00.000000+00:00"},
      {"2024-05-01", "2024-05-01T00:00:00.000000+00:00"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000000+00:00"},
      {"1970-01-01T00:00:00+01:00", "1969-12-31T23:00:00.000000+00:00"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-13-01T00:00:00Z", nullptr},
      {"2024-05-01T24:00:00Z", nullptr},
      {"2024-05-01T10:60:00Z", nullptr},
      {"2024-05-01T10:00:00.Z", nullptr},
      {"2024-05-01T10:00:00+25:00", nullptr},
      {"2024-05-01T10:00:00 Z", nullptr},
      {"2024-5-1", nullptr},
      {"0001-01-01T00:00:00+01:00", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalize_timestamp(c.in);
    if (c.out) {
      EXPECT_EQ(got, std::optional<std::string>(c.out)) << c.in;
    } else {
      // value_or("") prints what was wrongly accepted, so a refusal that slipped through shows its
      // output.
      EXPECT_FALSE(got) << c.in << " → " << got.value_or("");
    }
  }
  // A value from now_timestamp is already canonical, so normalizing it must return it unchanged.
  auto now = now_timestamp();
  EXPECT_EQ(normalize_timestamp(now), now);
}

TEST(Values, TextConversionByType) {
  struct Case {
    Type type;
    const char* in;
    db::Value out;     // ignored when code is set
    const char* code;  // expected error code or nullptr
  };
  using S = std::string;
  // A UUID is lowercased but must keep its hyphens. INT64_MIN is accepted, while one past
  // INT64_MAX gives 22003 (out of range) instead of 22P02 (bad syntax). Booleans accept only
  // exactly "true" and "false". Decimals lose leading zeros and a plus sign, and "-0.0" drops its
  // sign. Exponents are refused. JSON is re-serialized without whitespace, and text passes through
  // as is.
  const Case cases[] = {
      {Type::uuid, "0E8A5F3C-1B2D-4C3E-8F9A-0B1C2D3E4F50", S("0e8a5f3c-1b2d-4c3e-8f9a-0b1c2d3e4f50"), nullptr},
      {Type::uuid, "0e8a5f3c1b2d4c3e8f9a0b1c2d3e4f50", {}, "22P02"},
      {Type::uuid, "0e8a5f3c-1b2d-4c3e-8f9a-0b1c2d3e4f5g", {}, "22P02"},
      {Type::uuid, "", {}, "22P02"},
      {Type::integer, "42", std::int64_t{42}, nullptr},
      {Type::integer, "-9223372036854775808", std::int64_t{INT64_MIN}, nullptr},
      {Type::integer, "9223372036854775808", {}, "22003"},
      {Type::integer, "4.5", {}, "22P02"},
      {Type::integer, " 4", {}, "22P02"},
      {Type::integer, "", {}, "22P02"},
      {Type::boolean, "true", true, nullptr},
      {Type::boolean, "false", false, nullptr},
      {Type::boolean, "t", {}, "22P02"},
      {Type::boolean, "TRUE", {}, "22P02"},
      {Type::decimal, "0012.50", S("12.50"), nullptr},
      {Type::decimal, "-0.0", S("0.0"), nullptr},
      {Type::decimal, ".5", S("0.5"), nullptr},
      {Type::decimal, "+7", S("7"), nullptr},
      {Type::decimal, "1e3", {}, "22P02"},
      {Type::decimal, "-", {}, "22P02"},
      {Type::decimal, ".", {}, "22P02"},
      {Type::decimal, "1.2.3", {}, "22P02"},
      {Type::date, "2024-02-29", S("2024-02-29"), nullptr},
      {Type::date, "2023-02-29", {}, "22P02"},
      {Type::date, "2024-04-31", {}, "22P02"},
      {Type::date, "0000-01-01", {}, "22P02"},
      {Type::timestamp, "2024-05-01T10:00:00+02:00", S("2024-05-01T08:00:00.000000+00:00"), nullptr},
      {Type::timestamp, "soon", {}, "22P02"},
      {Type::json, R"({ "a" : [1, true] })", S(R"({"a":[1,true]})"), nullptr},
      {Type::json, "{", {}, "22P02"},
      {Type::text, "anything ' \" ;", S("anything ' \" ;"), nullptr},
  };
  for (const auto& c : cases) {
    if (c.code) {
      try {
        text_to_db(col(c.type), c.in);
        // Reached only when no exception was thrown, so an accepted bad input fails the test
        // instead of passing silently.
        ADD_FAILURE() << "accepted " << c.in;
      } catch (const ApiError& e) {
        EXPECT_EQ(e.code, c.code) << c.in;
        // Every conversion refusal must map to HTTP 400, whatever its SQLSTATE code.
        EXPECT_EQ(e.status, 400) << c.in;
      }
    } else {
      EXPECT_EQ(text_to_db(col(c.type), c.in), c.out) << c.in;
    }
  }
}

TEST(Values, ErrorMessageNamesTypeAndInput) {
  try {
    text_to_db(col(Type::uuid), "x");
    FAIL();
  } catch (const ApiError& e) {
    // The message quotes the rejected input and names the column type.
    EXPECT_STREQ(e.what(), "invalid input syntax for type uuid: \"x\"");
  }
}

TEST(Values, JsonConversionByType) {
  using S = std::string;
  struct Case {
    Type type;
    const char* json;
    db::Value out;
    bool ok;
  };
  // An integral float such as 7.0 and a numeric string such as "8" both become integers, while 7.5
  // and a value above INT64_MAX are refused. A decimal given as a string keeps its trailing zero
  // ("19.990"). A JSON column stores its value serialized, even a bare string. A JSON null gives
  // std::monostate.
  const Case cases[] = {
      {Type::integer, "7", std::int64_t{7}, true},
      {Type::integer, "7.0", std::int64_t{7}, true},
      {Type::integer, "7.5", {}, false},
      {Type::integer, "\"8\"", std::int64_t{8}, true},
      {Type::integer, "18446744073709551615", {}, false},
      {Type::integer, "true", {}, false},
      {Type::boolean, "true", true, true},
      {Type::boolean, "1", {}, false},
      {Type::decimal, "12", S("12"), true},
      {Type::decimal, "0.1", S("0.1"), true},
      {Type::decimal, "-2.25", S("-2.25"), true},
      {Type::decimal, "\"19.990\"", S("19.990"), true},
      {Type::decimal, "[1]", {}, false},
      {Type::json, "\"just text\"", S("\"just text\""), true},
      {Type::json, "[1,{\"a\":null}]", S("[1,{\"a\":null}]"), true},
      {Type::text, "5", S("5"), true},
      {Type::uuid, "5", {}, false},
      {Type::timestamp, "\"2024-05-01T10:00:00.000Z\"", S("2024-05-01T10:00:00.000000+00:00"), true},
      {Type::date, "20240501", {}, false},
      {Type::text, "null", std::monostate{}, true},
  };
  for (const auto& c : cases) {
    // Every case holds valid JSON, so parse never throws here and only to_db is under test.
    auto v = boost::json::parse(c.json);
    if (c.ok) {
      EXPECT_EQ(to_db(col(c.type), v), c.out) << c.json;
    } else {
      EXPECT_THROW(to_db(col(c.type), v), ApiError) << c.json;
    }
  }
}

TEST(Values, UuidsAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = new_uuid();
    ASSERT_TRUE(valid_uuid(u)) << u;
    // In the 8-4-4-4-12 layout, index 14 is the first hex digit of the third group, which holds
    // the version.
    EXPECT_EQ(u[14], '4');
    // Index 19 begins the fourth group, and its variant bits allow only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    seen.insert(u);
  }
  // All 200 values must be distinct, so a fixed or repeating generator fails.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Values, Defaults) {
  Table t{"t",
          {{"id", Type::uuid, false, Default::gen_uuid()},
           {"at", Type::timestamp, false, Default::current_time()},
           {"day", Type::date, false, Default::current_date()},
           {"kind", Type::text, false, Default::of("blank")},
           {"plain", Type::text}}};
  json::object row{{"kind", "given"}, {"at", nullptr}};
  // By default only absent keys are filled: "at" is present as null and stays null, "kind" keeps
  // its given value, and "plain" has no default, so it is never added.
  apply_defaults(t, row);
  EXPECT_TRUE(valid_uuid(row.at("id").as_string()));
  EXPECT_TRUE(row.at("at").is_null());  // present (null) stays when only absent ones are filled
  EXPECT_TRUE(valid_date(row.at("day").as_string()));
  EXPECT_EQ(row.at("kind"), "given");
  EXPECT_FALSE(row.contains("plain"));
  // Passing false also fills keys that are present but null, so "at" now gets a timestamp, while
  // the non-null "kind" is still left alone.
  apply_defaults(t, row, false);
  EXPECT_TRUE(normalize_timestamp(row.at("at").as_string()));
  EXPECT_EQ(row.at("kind"), "given");
}

}  // namespace
}  // namespace kt::catalog
