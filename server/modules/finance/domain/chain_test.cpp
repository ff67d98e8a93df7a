/*
 * Tests the canonical JSON form and state hash, then verify_chain against a five-link chain that
 * each case tampers with in one way. Canonical output must not depend on key insertion order, and
 * verify_chain must report the first broken index, the document id at that index, and a German
 * message. A chain that only lacks its final link is reported as not ok but without an index.
 */
#include "modules/finance/domain/chain.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kt::modules::finance::domain {
namespace {

TEST(Canonical, SortsKeysAndIgnoresInsertionOrder) {
  json::value a = json::parse(R"({"b":1,"a":{"z":[1,"x",null],"y":true},"c":"ä\"q"})");
  json::value b = json::parse(R"({"c":"ä\"q","a":{"y":true,"z":[1,"x",null]},"b":1})");
  EXPECT_EQ(canonical_json(a), R"({"a":{"y":true,"z":[1,"x",null]},"b":1,"c":"ä\"q"})");
  EXPECT_EQ(canonical_json(a), canonical_json(b));
  EXPECT_EQ(state_hash(a), state_hash(b));
  EXPECT_EQ(state_hash(a).size(), 64u);
  EXPECT_NE(state_hash(a), state_hash(json::parse(R"({"b":2,"a":{"z":[1,"x",null],"y":true},"c":"ä\"q"})")));
  // An integral double (as an engine may hand back a stored integer) hashes like the integer.
  EXPECT_EQ(canonical_json(json::value(5.0)), "5");
}

// Builds n links in which each prev_hash is the previous link's hash, starting at kGenesisHash,
// and recomputed equals hash, so the unmodified chain verifies.
std::vector<Link> chain(int n) {
  std::vector<Link> out;
  std::string prev = kGenesisHash;
  for (int i = 1; i <= n; ++i) {
    Link l;
    l.seq = i;
    l.document_id = "doc-" + std::to_string(i);
    l.number = "RE-2026-000" + std::to_string(i);
    l.prev_hash = prev;
    l.hash = state_hash(json::object{{"n", i}, {"prev", prev}});
    l.recomputed = l.hash;
    prev = l.hash;
    out.push_back(l);
  }
  return out;
}

TEST(Chain, FindsTheFirstBrokenLink) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Link>&, std::int64_t&, std::string&)> tamper;
    bool ok;
    int broken;  // -1: none / the end
    const char* text;
  } cases[] = {
      {"intact", [](auto&, auto&, auto&) {}, true, -1, "intakt"},
      {"changed row", [](auto& l, auto&, auto&) { l[2].recomputed = "x"; }, false, 2, "verändert"},
      {"two changes name the first", [](auto& l, auto&, auto&) { l[3].recomputed = "x"; l[1].recomputed = "y"; }, false, 1,
       "Glied 2"},
      {"rewritten hash", [](auto& l, auto&, auto&) { l[1].hash = l[1].recomputed = "f00"; }, false, 2, "vorige Glied"},
      {"removed row", [](auto& l, auto&, auto&) { l.erase(l.begin() + 2); }, false, 2, "fehlt"},
      {"removed last row", [](auto& l, auto&, auto&) { l.pop_back(); }, false, -1, "Ende der Kette"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto links = chain(5);
    std::int64_t head_seq = 5;
    std::string head_hash = links.back().hash;
    // The head values are captured before tampering, so removing the last link leaves a head that
    // points past the end of the vector.
    c.tamper(links, head_seq, head_hash);
    auto r = verify_chain(links, head_seq, head_hash);
    EXPECT_EQ(r.ok, c.ok);
    if (c.broken >= 0) {
      ASSERT_TRUE(r.broken.has_value());
      EXPECT_EQ(*r.broken, static_cast<std::size_t>(c.broken));
      // The document id is read from the tampered vector, so after an erase it names the link that
      // moved into the broken index.
      EXPECT_EQ(r.broken_document_id, links[static_cast<std::size_t>(c.broken)].document_id);
    } else {
      EXPECT_FALSE(r.broken.has_value());
    }
    EXPECT_NE(r.message.find(c.text), std::string::npos) << r.message;
  }
  // An empty chain with head sequence 0 and an empty head hash counts as intact.
  EXPECT_TRUE(verify_chain({}, 0, "").ok);
}

}  // namespace
}  // namespace kt::modules::finance::domain
