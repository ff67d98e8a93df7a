/*
 * Tests migrate and move_database on SQLite files and, when a PostgreSQL connection string is set,
 * on a throwaway PostgreSQL schema. make_registry builds a two-migration registry whose second
 * step's SQL can be swapped, so a test can change an already recorded migration or make one fail.
 * move_registry builds a table with one column of each catalog type plus a table that its
 * migration seeds with a row. Every check reads the database back through count, which runs one
 * scalar query on a freshly acquired connection.
 */
#include "platform/core/migrate.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/db/testing.hpp"

namespace kt {
namespace {

using catalog::Type;

// The default text creates notes_body_idx; any other text changes the checksum of demo/0002 while
// keeping its number. The same text is used for both dialects.
Registry make_registry(std::string extra_sql = "CREATE INDEX notes_body_idx ON notes (body)") {
  Registry reg;
  reg.table(catalog::Table{"notes", {{"id", Type::uuid, false}, {"body", Type::text}}});
  // Migration 1 creates notes with the columns added up to migration 1.
  reg.migration({"demo", 1, "notes", [](const catalog::Catalog& c, const db::Dialect& d) {
                   return std::vector<MigrationStep>{steps::create_table(c, d, "notes", 1)};
                 }});
  reg.migration({"demo", 2, "index", [extra_sql](const catalog::Catalog&, const db::Dialect& d) {
                   return std::vector<MigrationStep>{steps::sql(d, extra_sql, extra_sql)};
                 }});
  return reg;
}

// Dereferences scalar_int's result directly, so the query must return exactly one integer.
int count(db::Engine& e, const std::string& sql) { return static_cast<int>(*e.acquire()->query(sql).scalar_int()); }

TEST(Migrate, AppliesOnceAndRecords) {
  db::testing::TempDir dir;
  auto engine = db::open_sqlite(dir / "m.db", 1);
  auto reg = make_registry();
  // The first call applies both migrations; the second finds both recorded and applies none.
  EXPECT_EQ(migrate(*engine, reg), 2);
  EXPECT_EQ(migrate(*engine, reg), 0);
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM _migrations WHERE id IN ('demo/0001', 'demo/0002')"), 2);
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM pragma_index_list('notes') WHERE name = 'notes_body_idx'"), 1);
  // A new migration appended later is applied alone.
  reg.migration({"demo", 3, "more", [](const catalog::Catalog&, const db::Dialect& d) {
                   return std::vector<MigrationStep>{steps::sql(d, "CREATE TABLE extra (x TEXT)", "")};
                 }});
  // Only demo/0003 is unrecorded, so the result is 1 and the two earlier migrations are not run
  // again.
  EXPECT_EQ(migrate(*engine, reg), 1);
}

TEST(Migrate, ChangedMigrationStopsStartup) {
  db::testing::TempDir dir;
  auto engine = db::open_sqlite(dir / "m.db", 1);
  migrate(*engine, make_registry());
  // Same module and number 2 but different SQL, so the recorded checksum no longer matches and the
  // error must name demo/0002.
  auto changed = make_registry("CREATE INDEX notes_body_idx2 ON notes (body)");
  try {
    migrate(*engine, changed);
    FAIL() << "changed migration accepted";
  } catch (const MigrationError& e) {
    EXPECT_NE(std::string(e.what()).find("demo/0002"), std::string::npos) << e.what();
  }
  // The mismatch is found before any step runs: the changed index was never created.
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM pragma_index_list('notes') WHERE name = 'notes_body_idx2'"), 0);
}

TEST(Migrate, FailingMigrationLeavesNoTrace) {
  db::testing::TempDir dir;
  auto engine = db::open_sqlite(dir / "m.db", 1);
  // One step holding two statements. The table is created first, then the index fails because
  // missing_table does not exist.
  Registry reg = make_registry("CREATE TABLE half (x TEXT); CREATE INDEX broken ON missing_table (x)");
  EXPECT_THROW(migrate(*engine, reg), MigrationError);
  // demo/0001 stays applied and recorded. The failed demo/0002 is not recorded, and its half table
  // is rolled back with it.
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM _migrations"), 1);
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM sqlite_master WHERE name = 'half'"), 0);
}

TEST(Migrate, ChecksumCoversStepBoundaries) {
  auto noop = [](db::Connection&) {};
  // Both lists concatenate to "abc", yet the checksums differ, so the point where one step ends
  // and the next begins is part of what is hashed.
  EXPECT_NE(migration_checksum({{"ab", noop}, {"c", noop}}), migration_checksum({{"a", noop}, {"bc", noop}}));
  EXPECT_EQ(migration_checksum({{"ab", noop}}), migration_checksum({{"ab", noop}}));
  // 64 hex characters are a full SHA-256, even for an empty step list.
  EXPECT_EQ(migration_checksum({}).size(), 64u);
}

}  // namespace
}  // namespace kt

// ---- PostgreSQL ------------------------------------------------------------------------------

namespace kt {
namespace {

// Holds the PostgreSQL schema for the test's duration; it is created only when a connection string
// is configured.
struct MigratePg : ::testing::Test {
  std::unique_ptr<db::testing::PgSchema> schema;
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body, so these tests pass without a PostgreSQL server.
    if (db::testing::pg_conninfo().empty()) GTEST_SKIP() << "KT_PG_CONNINFO is not set";
    schema = std::make_unique<db::testing::PgSchema>(db::testing::pg_conninfo());
  }
};

TEST_F(MigratePg, ServersStartingTogetherApplyEachMigrationOnce) {
  auto reg = make_registry();
  std::vector<std::unique_ptr<db::Engine>> engines;
  // Three engines on one schema stand in for three servers starting at once.
  for (int i = 0; i < 3; ++i) engines.push_back(db::open_postgres(schema->conninfo, 2));
  // -1 stays in a slot whose thread threw.
  std::vector<int> applied(engines.size(), -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < engines.size(); ++i)
    threads.emplace_back([&, i] {
      try {
        applied[i] = migrate(*engines[i], reg);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  for (auto& t : threads) t.join();
  // A sum of 2 means each migration was applied by exactly one server, whichever got there first.
  EXPECT_EQ(applied[0] + applied[1] + applied[2], 2);
  EXPECT_EQ(count(*engines[0], "SELECT count(*) FROM _migrations"), 2);
  EXPECT_EQ(count(*engines[0], "SELECT count(*) FROM pg_indexes WHERE indexname = 'notes_body_idx' AND "
                               "schemaname = current_schema()"),
            1);
  for (auto& e : engines) e->close();
}

Registry move_registry() {
  Registry reg;
  reg.table(catalog::Table{"folders",
                           {{"id", Type::uuid, false},
                            {"parent_id", Type::uuid},
                            {"name", Type::text},
                            {"n", Type::integer},
                            {"rate", Type::decimal},
                            {"ok", Type::boolean},
                            {"meta", Type::json},
                            {"at", Type::timestamp},
                            {"secret", Type::text, true, {}, 1, true}},
                           {"id"},
                           {{"folders_parent_id_fkey", "parent_id", "folders", "id", catalog::OnDelete::cascade}}});
  reg.table(catalog::Table{"seeded", {{"id", Type::text, false}}});
  // The seed row is written by the migration itself, so a target built from migrations already
  // holds it before any rows are copied.
  reg.migration({"demo", 1, "folders", [](const catalog::Catalog& c, const db::Dialect& d) {
                   return std::vector<MigrationStep>{steps::create_table(c, d, "folders", 1),
                                                     steps::create_table(c, d, "seeded", 1),
                                                     steps::sql(d, "INSERT INTO seeded VALUES ('builtin')",
                                                                "INSERT INTO seeded VALUES ('builtin')")};
                 }});
  return reg;
}

TEST_F(MigratePg, MoveCopiesEveryRowExactlyAndRefusesAFilledTarget) {
  auto reg = move_registry();
  db::testing::TempDir dir;
  auto src = db::open_sqlite(dir / "kontorra.db", 1);
  migrate(*src, reg);
  {
    auto c = src->acquire();
    // The integer is 2^53+1, which a double cannot hold exactly. The decimal has 20 integer
    // digits, the text is not ASCII, and the JSON keys are unsorted, so any lossy conversion on
    // the way changes the result.
    c->exec("INSERT INTO folders VALUES ('a', NULL, 'Wurzel ß', 9007199254740993, '12345678901234567890.125', 1, "
            "'{\"b\":1,\"a\":\"x\"}', NULL, NULL)");
    c->exec("INSERT INTO folders VALUES ('b', 'a', 'Kind', 2, '0.10', 0, '[1,{\"z\":1,\"a\":2}]', "
            "'2024-05-01T10:00:00.000000+00:00', 'pw')");
    // 'a' now refers to a row stored after it: the copy must not depend on storage order.
    c->exec("INSERT INTO folders (id, name) VALUES ('c', 'Neue Wurzel')");
    // Row 'a' now points at 'c' through the self-referencing foreign key. A copy that inserts rows
    // in storage order would meet a parent that does not exist yet.
    c->exec("UPDATE folders SET parent_id = 'c' WHERE id = 'a'");
    c->exec("INSERT INTO seeded VALUES ('mine')");
  }
  auto dst = db::open_postgres(schema->conninfo, 2);
  // Moves the SQLite source into the empty PostgreSQL schema.
  auto report = move_database(*src, *dst, reg);
  ASSERT_EQ(report.tables.size(), 2u);
  EXPECT_EQ(report.tables[0].table, "folders");
  // All three folders rows arrive.
  EXPECT_EQ(report.tables[0].rows, 3);
  EXPECT_EQ(report.tables[1].rows, 2);  // the seed row is the source's, not a second copy
  auto c = dst->acquire();
  auto r = c->query("SELECT n, rate, ok, secret FROM folders WHERE id = 'a'");
  // The value arrives as a 64-bit integer with its last digit intact.
  EXPECT_EQ(std::get<std::int64_t>(r.rows[0][0]), 9007199254740993);
  EXPECT_EQ(std::get<std::string>(r.rows[0][1]), "12345678901234567890.125");
  EXPECT_EQ(std::get<bool>(r.rows[0][2]), true);
  EXPECT_TRUE(db::is_null(r.rows[0][3]));
  // The decimal keeps its scale: "0.10", not "0.1".
  EXPECT_EQ(c->query("SELECT rate FROM folders WHERE id = 'b'").scalar_text(), "0.10");
  // The checksums computed on SQLite and on PostgreSQL agree, so the canonical form does not
  // depend on the engine.
  EXPECT_EQ(table_checksum(*c, *reg.catalog.find("folders")),
            table_checksum(*src->acquire(), *reg.catalog.find("folders")));
  // The target records the migration itself, so it will not run it again later.
  EXPECT_EQ(count(*dst, "SELECT count(*) FROM _migrations WHERE id = 'demo/0001'"), 1);
  // A second move into the now filled database is refused and changes nothing.
  EXPECT_THROW(move_database(*src, *dst, reg), MigrationError);
  // Still 3 rows: the refusal wrote nothing.
  EXPECT_EQ(count(*dst, "SELECT count(*) FROM folders"), 3);
  // Returns the connection before the engine is closed.
  c.reset();
  dst->close();
}

TEST_F(MigratePg, MoveRefusesASourceOnAnotherSchemaVersion) {
  auto reg = move_registry();
  db::testing::TempDir dir;
  auto src = db::open_sqlite(dir / "kontorra.db", 1);
  migrate(*src, reg);
  // The registry now has demo/0002, which the source never applied, so the source's migrations
  // differ from this server's.
  reg.migration({"demo", 2, "later", [](const catalog::Catalog&, const db::Dialect& d) {
                   return std::vector<MigrationStep>{steps::sql(d, "CREATE TABLE x (y TEXT)", "CREATE TABLE x (y text)")};
                 }});
  auto dst = db::open_postgres(schema->conninfo, 1);
  EXPECT_THROW(move_database(*src, *dst, reg), MigrationError);
  // The refused move leaves the target without a single table.
  EXPECT_EQ(count(*dst, "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema()"), 0);
  dst->close();
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

TEST_F(MigratePg, BackupIntoSqliteIsAStartableCopy) {
  auto reg = move_registry();
  auto src = db::open_postgres(schema->conninfo, 2);
  migrate(*src, reg);
  // Each exec acquires its own connection.
  src->acquire()->exec("INSERT INTO folders (id, name, n, rate, ok, meta) VALUES ('a', 'Ä', 5, 1.50, true, '{\"b\":[1]}')");
  src->acquire()->exec("INSERT INTO folders (id, parent_id, name) VALUES ('b', 'a', 'Kind')");
  db::testing::TempDir dir;
  {
    auto copy = db::open_sqlite(dir / "kontorra.db", 1);
    auto report = move_database(*src, *copy, reg);
    EXPECT_EQ(report.tables[0].rows, 2);
    copy->close();
  }
  auto copy = db::open_sqlite(dir / "kontorra.db", 1);
  EXPECT_EQ(migrate(*copy, reg), 0);  // recorded with SQLite's own checksums: starts as is
  auto r = copy->acquire()->query("SELECT n, rate, ok, meta FROM folders WHERE id = 'a'");
  EXPECT_EQ(std::get<std::int64_t>(r.rows[0][0]), 5);
  // Read from SQLite, the decimal comes back as the text "1.50" with its scale.
  EXPECT_EQ(std::get<std::string>(r.rows[0][1]), "1.50");
  // Read from SQLite, the boolean comes back as the integer 1.
  EXPECT_EQ(std::get<std::int64_t>(r.rows[0][2]), 1);
  EXPECT_EQ(std::get<std::string>(r.rows[0][3]), R"({"b":[1]})");
  // Only the builtin seed row: the copy does not add a second one on top of the migration's.
  EXPECT_EQ(count(*copy, "SELECT count(*) FROM seeded"), 1);
  copy->close();
  src->close();
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

// members has a foreign key to users, but users is created by module b's migration, which is
// applied after module a's.
TEST_F(MigratePg, KeyToATableOfALaterMigrationIsAddedOnceItExists) {
  Registry reg;
  reg.table(catalog::Table{"members",
                           {{"id", Type::text, false}, {"user_id", Type::text}},
                           {"id"},
                           {{"members_user_id_fkey", "user_id", "users", "id", catalog::OnDelete::cascade}}});
  reg.table(catalog::Table{"users", {{"id", Type::text, false}}});
  reg.migration({"a", 1, "members", [](const catalog::Catalog& c, const db::Dialect& d) {
                   return std::vector<MigrationStep>{steps::create_table(c, d, "members", 1)};
                 }});
  reg.migration({"b", 1, "users", [](const catalog::Catalog& c, const db::Dialect& d) {
                   return std::vector<MigrationStep>{steps::create_table(c, d, "users", 1)};
                 }});
  auto e = db::open_postgres(schema->conninfo, 2);
  // Both migrations apply, and the key is in place once users exists.
  EXPECT_EQ(migrate(*e, reg), 2);
  e->acquire()->exec("INSERT INTO users VALUES ('u')");
  e->acquire()->exec("INSERT INTO members VALUES ('m', 'u')");
  try {
    e->acquire()->exec("INSERT INTO members VALUES ('x', 'nobody')");
    ADD_FAILURE() << "foreign key missing";
  } catch (const db::DbError& err) {
    // The violation reports the declared constraint name.
    EXPECT_EQ(err.constraint, "members_user_id_fkey");
  }
  e->acquire()->exec("DELETE FROM users");
  EXPECT_EQ(count(*e, "SELECT count(*) FROM members"), 0);  // ON DELETE CASCADE as declared
  EXPECT_EQ(migrate(*e, reg), 0);                           // and a restart changes nothing
  e->close();
}

}  // namespace
}  // namespace kt
