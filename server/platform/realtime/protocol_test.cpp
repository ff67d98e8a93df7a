/*
 * Unit tests for frame decoding and encoding in both versions and for binding filters. The filter
 * tests run against a small table with one column of each kind the comparisons treat differently,
 * plus one hidden column.
 */
#include "platform/realtime/protocol.hpp"

#include <gtest/gtest.h>

namespace kt::realtime {
namespace {

// Decoding and re-encoding a v2 frame reproduces the text exactly. A v1 frame without join_ref
// encodes it as null.
TEST(RealtimeFrames, DecodesBothVersionsAndEchoesRefs) {
  auto v2 = decode(R"(["6","7","realtime:live-x-1","phx_join",{"a":1}])", Vsn::v2);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->join_ref, "6");
  EXPECT_EQ(v2->ref, "7");
  EXPECT_EQ(v2->topic, "realtime:live-x-1");
  EXPECT_EQ(v2->event, "phx_join");
  EXPECT_EQ(encode(*v2, Vsn::v2), R"(["6","7","realtime:live-x-1","phx_join",{"a":1}])");

  auto v1 = decode(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"10"})", Vsn::v1);
  ASSERT_TRUE(v1);
  EXPECT_FALSE(v1->join_ref);
  EXPECT_EQ(v1->ref, "10");
  EXPECT_EQ(encode(*v1, Vsn::v1), R"({"join_ref":null,"ref":"10","topic":"phoenix","event":"heartbeat","payload":{}})");
}

TEST(RealtimeFrames, RefusesMalformedFrames) {
  // Each entry is wrong for its version. The entries are empty text, wrong arity, a non-string
  // topic or event, the other version's shape, and an object used as ref.
  const std::pair<const char*, Vsn> bad[] = {
      {"", Vsn::v2},
      {"[1,2,3]", Vsn::v2},
      {R"([null,null,5,"x",{}])", Vsn::v2},
      {R"({"topic":"t","event":"e"})", Vsn::v2},  // object on an array socket
      {R"(["1","1","t","e",{}])", Vsn::v1},        // array on an object socket
      {R"({"topic":"t","event":7})", Vsn::v1},
      {R"({"topic":"t","event":"e","ref":{}})", Vsn::v1},
  };
  for (auto& [text, vsn] : bad) EXPECT_FALSE(decode(text, vsn)) << text;
}

// secret is built like the hub tests' omitted column, and filters on it must be refused.
catalog::Table table() {
  using catalog::Column;
  using catalog::Type;
  catalog::Table t;
  t.name = "things";
  t.columns = {Column{"id", Type::uuid}, Column{"user_id", Type::uuid}, Column{"n", Type::integer},
               Column{"label", Type::text}, Column{"done", Type::boolean}, Column{"at", Type::timestamp},
               Column{"secret", Type::text, true, {}, 1, true}};
  return t;
}

TEST(RealtimeFilter, ParsesAndMatchesEveryOperator) {
  auto t = table();
  // label holds a comma to check that quoted in-list items keep it. at is a UTC instant that an
  // equivalent +02:00 time must equal.
  json::object row{{"id", "a"}, {"user_id", "U1"}, {"n", 5}, {"label", "x,y"}, {"done", true},
                   {"at", "2024-05-01T10:00:00.000000+00:00"}};
  struct Case { const char* filter; bool match; };
  const Case cases[] = {
      {"user_id=eq.U1", true},
      {"user_id=eq.u1", true},  // uuids compare without regard to case
      {"user_id=eq.U2", false},
      {"user_id=neq.U2", true},
      {"n=lt.6", true},
      {"n=lt.5", false},
      {"n=lte.5", true},
      {"n=gt.4", true},
      {"n=gt.10", false},  // numeric, not text order
      {"n=gte.5", true},
      {"n=in.(1,5,7)", true},
      {"n=in.(1,7)", false},
      {"n=in.()", false},
      {"label=in.(\"x,y\",z)", true},
      {"label=eq.x,y", false},  // the comma starts a second condition, which is malformed
      {"done=eq.true", true},
      {"done=eq.false", false},
      {"at=gt.2024-05-01T09:59:59.000Z", true},
      {"at=eq.2024-05-01T12:00:00+02:00", true},
      {"user_id=eq.U1,n=gt.4", true},
      {"user_id=eq.U1,n=gt.5", false},
      {"n=eq.abc", false},
      {"", true},
  };
  for (const auto& c : cases) {
    auto p = parse_filter(c.filter, t);
    // This case has no match outcome to check; parsing it must fail.
    if (std::string_view(c.filter) == "label=eq.x,y") {
      EXPECT_FALSE(p.error.empty());
      continue;
    }
    ASSERT_TRUE(p.error.empty()) << c.filter << ": " << p.error;
    EXPECT_EQ(matches(p.conditions, row), c.match) << c.filter;
  }
}

// Refused filters are unknown or hidden columns, unsupported operators, parts missing '=' or '.',
// an in value without parentheses, and a list of 101 items, one past the limit.
TEST(RealtimeFilter, RefusesUnknownColumnsOperatorsAndShapes) {
  auto t = table();
  for (const char* f : {"nope=eq.1", "secret=eq.x", "n=like.1", "n=eq", "n", "n=in.1,2", "n=is.null"})
    EXPECT_FALSE(parse_filter(f, t).error.empty()) << f;
  std::string many = "n=in.(";
  for (int i = 0; i < 101; ++i) many += (i ? "," : "") + std::to_string(i);
  EXPECT_FALSE(parse_filter(many + ")", t).error.empty());
}

// A null value fails every operator, neq and in included.
TEST(RealtimeFilter, NullNeverMatches) {
  auto t = table();
  json::object row{{"id", "a"}, {"user_id", nullptr}, {"n", nullptr}};
  for (const char* f : {"user_id=eq.U1", "user_id=neq.U1", "n=lt.1", "n=in.(1)"})
    EXPECT_FALSE(matches(parse_filter(f, t).conditions, row)) << f;
}

}  // namespace
}  // namespace kt::realtime
