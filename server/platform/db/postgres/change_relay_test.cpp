/*
 * Tests the relay. A unit test checks that payload keeps small rows whole and falls back to the
 * key when a row is too large. An integration test runs two engines as separate servers on one
 * PostgreSQL schema and is skipped when no connection string is configured. Each Server records
 * every batch its bus delivers, so its count shows how often each change arrived there.
 */
#include "platform/db/postgres/change_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/db/testing.hpp"

namespace kt::db::postgres {
namespace {

using catalog::Type;
namespace json = boost::json;

// A single notes table keyed by a text id is enough for key_of and for the read-back.
catalog::Catalog notes_catalog() {
  catalog::Catalog cat;
  cat.add(catalog::Table{"notes", {{"id", Type::text, false}, {"body", Type::text}}});
  return cat;
}

TEST(ChangeRelayPayload, SmallRowsTravelWholeLargeOnesByKey) {
  auto cat = notes_catalog();
  // An UPDATE with a new and an old row, small enough to travel whole.
  changes::Change c{"notes", "UPDATE", {{"id", "n1"}, {"body", "kurz"}}, {{"id", "n1"}, {"body", "alt"}}, "t"};
  auto small = json::parse(ChangeRelay::payload(c, cat)).as_object();
  EXPECT_EQ(small.at("r"), json::value(json::object{{"id", "n1"}, {"body", "kurz"}}));
  EXPECT_EQ(small.at("o").as_object().at("body"), "alt");
  // Only the new row grows; 9000 bytes is past the 7000-byte limit, so both rows are dropped from
  // the payload.
  c.record["body"] = std::string(9000, 'x');
  std::string big = ChangeRelay::payload(c, cat);
  EXPECT_LT(big.size(), 8000u);
  auto o = json::parse(big).as_object();
  EXPECT_FALSE(o.contains("r"));
  // The key still travels, taken from the new row because this is an UPDATE.
  EXPECT_EQ(o.at("k"), json::value(json::object{{"id", "n1"}}));
}

// One simulated server: its own engine with two pooled connections, its own bus, and a relay on a
// test channel.
struct Server {
  std::unique_ptr<Engine> engine;
  changes::Bus bus;
  std::unique_ptr<ChangeRelay> relay;
  std::mutex mu;
  std::vector<changes::Change> seen;
  Server(const std::string& conninfo, const catalog::Catalog& cat) : engine(open_postgres(conninfo, 2)) {
    // Subscribed before the relay exists, so it records local publications as well as those the
    // relay republishes.
    bus.subscribe([this](const std::vector<changes::Change>& b) {
      std::lock_guard lk(mu);
      seen.insert(seen.end(), b.begin(), b.end());
    });
    relay = std::make_unique<ChangeRelay>(dynamic_cast<PgEngine&>(*engine), bus, cat, "kt_changes_test");
  }
  // Closing stops the listener thread in the destructor body, before the relay and bus members are
  // destroyed.
  ~Server() { engine->close(); }
  std::size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

TEST(ChangeRelay, EveryServerSeesEachChangeOnce) {
  if (testing::pg_conninfo().empty()) GTEST_SKIP() << "KT_PG_CONNINFO is not set";
  testing::PgSchema schema(testing::pg_conninfo());
  auto cat = notes_catalog();
  Server a(schema.conninfo, cat), b(schema.conninfo, cat);
  // Row n2 must exist in the database, because b can only read its large body back by key.
  a.engine->acquire()->exec("CREATE TABLE notes (id text PRIMARY KEY, body text)");
  std::string big(9000, 'y');
  a.engine->acquire()->exec("INSERT INTO notes VALUES ('n2', ?)", {big});
  // Published on a's bus after a's commit, as the data layer does.
  a.bus.publish({{"notes", "INSERT", {{"id", "n1"}, {"body", "hallo"}}, {}, ""}});
  a.bus.publish({{"notes", "INSERT", {{"id", "n2"}, {"body", big}}, {}, ""}});
  // A DELETE from b is small, so its old row travels whole; n1 was never stored.
  b.bus.publish({{"notes", "DELETE", {}, {{"id", "n1"}, {"body", "hallo"}}, ""}});
  // Each server should see three changes, its own plus the other's, within at most 150 × 20 ms = 3
  // s.
  for (int i = 0; i < 150 && (a.count() < 3 || b.count() < 3); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a wrong second delivery
  ASSERT_EQ(a.count(), 3u);
  ASSERT_EQ(b.count(), 3u);
  std::lock_guard lk(b.mu);
  // Searches b's record by type and id, using the old row for DELETE.
  auto find = [&](const char* type, const char* id) -> const changes::Change* {
    for (auto& c : b.seen) {
      const auto& row = c.type == std::string("DELETE") ? c.old_record : c.record;
      if (c.type == type && row.contains("id") && row.at("id") == id) return &c;
    }
    return nullptr;
  };
  ASSERT_TRUE(find("INSERT", "n1"));
  EXPECT_EQ(find("INSERT", "n1")->record.at("body"), "hallo");
  ASSERT_TRUE(find("INSERT", "n2"));
  EXPECT_EQ(find("INSERT", "n2")->record.at("body").as_string().size(), big.size());  // read back by key
  EXPECT_TRUE(find("DELETE", "n1"));
}

}  // namespace
}  // namespace kt::db::postgres
