#include "platform/core/migrate.hpp"

#include <gtest/gtest.h>

#include "platform/db/testing.hpp"

namespace kt {
namespace {

using catalog::Type;

Registry make_registry(std::string extra_sql = "CREATE INDEX notes_body_idx ON notes (body)") {
  Registry reg;
  reg.table(catalog::Table{"notes", {{"id", Type::uuid, false}, {"body", Type::text}}});
  reg.migration({"demo", 1, "notes", [](const catalog::Catalog& c, const db::Dialect& d) {
                   return std::vector<MigrationStep>{steps::create_table(c, d, "notes", 1)};
                 }});
  reg.migration({"demo", 2, "index", [extra_sql](const catalog::Catalog&, const db::Dialect& d) {
                   return std::vector<MigrationStep>{steps::sql(d, extra_sql, extra_sql)};
                 }});
  return reg;
}

int count(db::Engine& e, const std::string& sql) { return static_cast<int>(*e.acquire()->query(sql).scalar_int()); }

TEST(Migrate, AppliesOnceAndRecords) {
  db::testing::TempDir dir;
  auto engine = db::open_sqlite(dir / "m.db", 1);
  auto reg = make_registry();
  EXPECT_EQ(migrate(*engine, reg), 2);
  EXPECT_EQ(migrate(*engine, reg), 0);
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM _migrations WHERE id IN ('demo/0001', 'demo/0002')"), 2);
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM pragma_index_list('notes') WHERE name = 'notes_body_idx'"), 1);
  // A new migration appended later is applied alone.
  reg.migration({"demo", 3, "more", [](const catalog::Catalog&, const db::Dialect& d) {
                   return std::vector<MigrationStep>{steps::sql(d, "CREATE TABLE extra (x TEXT)", "")};
                 }});
  EXPECT_EQ(migrate(*engine, reg), 1);
}

TEST(Migrate, ChangedMigrationStopsStartup) {
  db::testing::TempDir dir;
  auto engine = db::open_sqlite(dir / "m.db", 1);
  migrate(*engine, make_registry());
  auto changed = make_registry("CREATE INDEX notes_body_idx2 ON notes (body)");
  try {
    migrate(*engine, changed);
    FAIL() << "changed migration accepted";
  } catch (const MigrationError& e) {
    EXPECT_NE(std::string(e.what()).find("demo/0002"), std::string::npos) << e.what();
  }
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM pragma_index_list('notes') WHERE name = 'notes_body_idx2'"), 0);
}

TEST(Migrate, FailingMigrationLeavesNoTrace) {
  db::testing::TempDir dir;
  auto engine = db::open_sqlite(dir / "m.db", 1);
  Registry reg = make_registry("CREATE TABLE half (x TEXT); CREATE INDEX broken ON missing_table (x)");
  EXPECT_THROW(migrate(*engine, reg), MigrationError);
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM _migrations"), 1);
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM sqlite_master WHERE name = 'half'"), 0);
}

TEST(Migrate, ChecksumCoversStepBoundaries) {
  auto noop = [](db::Connection&) {};
  EXPECT_NE(migration_checksum({{"ab", noop}, {"c", noop}}), migration_checksum({{"a", noop}, {"bc", noop}}));
  EXPECT_EQ(migration_checksum({{"ab", noop}}), migration_checksum({{"ab", noop}}));
  EXPECT_EQ(migration_checksum({}).size(), 64u);
}

}  // namespace
}  // namespace kt
