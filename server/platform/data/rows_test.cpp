/*
 * Tests the data layer on an items table in a test database. The fixture registers the access
 * schema plus items, which has a workspace policy, a unique (workspace_id, name) constraint, a
 * column the tests treat as hidden, and one hook. It then makes kUser a member of workspace A and
 * a guest of B, and kGuest a guest of A. Each test writes through as_user or db.as. It checks
 * returned rows, error codes and messages, the change events pending in db.changes, and counts
 * read straight from the database.
 */
#include "platform/data/rows.hpp"

#include <gtest/gtest.h>

#include "platform/access/policies.hpp"
#include "platform/access/schema.hpp"
#include "platform/access/testing.hpp"

namespace kt::data {
namespace {

using catalog::Column;
using catalog::col;
using catalog::Default;
using catalog::Type;
using kt::testing::id_is;
using kt::testing::TestDb;

const std::string kUser = "20000000-0000-4000-8000-000000000001";
const std::string kGuest = "20000000-0000-4000-8000-000000000002";


void items_table(Registry& reg) {
  catalog::Table t;
  t.name = "items";
  t.module = "test";
  // secret is the column the tests expect users to be refused and to be left out of returned rows.
  // qty is the only nullable column with a default, which the columns-option test relies on.
  t.columns = {
      col("id", Type::uuid, false, Default::gen_uuid()),
      col("workspace_id", Type::uuid, false),
      col("name", Type::text, false),
      col("qty", Type::integer, true, Default::of(1)),
      col("flag", Type::boolean, false, Default::of(false)),
      col("meta", Type::json, false, Default::of(json::object())),
      col("secret", Type::text, true, {}, true),
      col("created_at", Type::timestamp, false, Default::current_time()),
  };
  // This constraint name is what DuplicateNamesTheConstraint expects in the reworded message.
  t.uniques = {{"items_workspace_id_name_key", {"workspace_id", "name"}, ""}};
  t.foreign_keys = {{"items_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade}};
  // The tests rely on this policy letting members of a workspace write, while refusing guests'
  // inserts, updates and deletes.
  t.policy = access::workspace_rows("crm");
  // A hook that refuses one name and normalises another, to see hooks run on every path.
  t.hooks = {[](catalog::WriteHookContext&, catalog::Action, const json::object*, json::object* row) {
    // Deletes call hooks with no new row, so there is nothing to check.
    if (!row) return;
    if (auto it = row->find("name"); it != row->end() && it->value() == "forbidden")
      throw ApiError(400, "P0001", "refused by hook");
    if (auto it = row->find("name"); it != row->end() && it->value() == "lower me") it->value() = "lowered";
  }};
  reg.table(std::move(t));
  reg.migration({"test", 1, "items", [](const catalog::Catalog& cat, const db::Dialect& d) {
                   return std::vector<MigrationStep>{steps::create_table(cat, d, "items", 1)};
                 }});
}

class Rows : public ::testing::Test {
 protected:
  Rows() : db([](Registry& r) {
    access::register_schema(r);
    items_table(r);
  }) {
    // These memberships decide every allow and deny outcome below; kUser's guest role in B drives
    // the foreign-workspace tests.
    wa = db.add_workspace("A");
    wb = db.add_workspace("B");
    db.add_member(wa, kUser, access::kMemberRoleId);
    db.add_member(wb, kUser, access::kGuestRoleId);
    db.add_member(wa, kGuest, access::kGuestRoleId);
  }

  template <class Fn>
  auto as_user(Fn&& fn) { return db.as(TestDb::user(kUser), std::forward<Fn>(fn)); }
  const catalog::Table& items() { return db.table("items"); }
  // Inserts one row as kUser and returns the first written row. When nothing was written, as under
  // ignore, it returns an empty object.
  json::object put(json::object row, const InsertOptions& o = {}) {
    auto r = as_user([&](Context& ctx) { return insert(ctx, items(), {row}, o); });
    return r.empty() ? json::object{} : r[0];
  }

  TestDb db;
  std::string wa, wb;
};

template <class Fn>
ApiError error_of(Fn&& fn) {
  try {
    fn();
  } catch (const ApiError& e) {
    return e;
  }
  // Reaching here means fn returned normally; the test is marked failed and a dummy error is
  // returned so callers can continue.
  ADD_FAILURE() << "no error";
  return ApiError(0, "", "");
}

TEST_F(Rows, InsertFillsDefaultsAndReturnsTypedRow) {
  // Only workspace_id and name are sent, so every other value comes from defaults or generation.
  auto row = put({{"workspace_id", wa}, {"name", "eins"}});
  EXPECT_TRUE(catalog::valid_uuid(row.at("id").as_string()));
  EXPECT_EQ(row.at("qty").as_int64(), 1);
  EXPECT_EQ(row.at("flag"), json::value(false));
  EXPECT_EQ(row.at("meta"), json::value(json::object()));
  EXPECT_TRUE(catalog::normalize_timestamp(row.at("created_at").as_string()).has_value());
  EXPECT_FALSE(row.contains("secret"));
  // Exactly one event is expected, and its record equals the returned row.
  ASSERT_EQ(db.changes.pending().size(), 1u);
  const auto& c = db.changes.pending()[0];
  EXPECT_EQ(c.table, "items");
  EXPECT_EQ(c.type, "INSERT");
  EXPECT_EQ(c.record, row);
}

TEST_F(Rows, ColumnsOptionTurnsMissingKeysIntoNullUnlessMissingDefault) {
  InsertOptions o;
  o.columns = std::vector<std::string>{"workspace_id", "name", "qty"};
  auto rows = as_user([&](Context& ctx) {
    return insert(ctx, items(),
                  {json::object{{"workspace_id", wa}, {"name", "a"}, {"qty", 5}},
                   json::object{{"workspace_id", wa}, {"name", "b"}, {"ignored", 1}}},
                  o);
  });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("qty").as_int64(), 5);
  EXPECT_TRUE(rows[1].at("qty").is_null());
  // With missing_default, the absent qty is left out and gets its default of 1.
  o.missing_default = true;
  auto d = put({{"workspace_id", wa}, {"name", "c"}}, o);
  EXPECT_EQ(d.at("qty").as_int64(), 1);
}

TEST_F(Rows, UnknownAndHiddenColumnsAreRefused) {
  for (const char* key : {"nope", "secret"}) {
    auto e = error_of([&] { put({{"workspace_id", wa}, {"name", "x"}, {key, "v"}}); });
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.code, "PGRST204");
    EXPECT_EQ(std::string(e.what()), "Could not find the '" + std::string(key) + "' column of 'items' in the schema cache");
  }
  // Server code may set hidden columns.
  db.add("items", {{"workspace_id", wa}, {"name", "s"}, {"secret", "h"}});
  EXPECT_EQ(db.count("SELECT count(*) FROM items WHERE secret = 'h'"), 1);
}

TEST_F(Rows, DuplicateNamesTheConstraint) {
  put({{"workspace_id", wa}, {"name", "dup"}});
  // The second insert hits the (workspace_id, name) unique constraint, and the driver's message is
  // reworded to name it.
  auto e = error_of([&] { put({{"workspace_id", wa}, {"name", "dup"}}); });
  EXPECT_EQ(e.code, "23505");
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(std::string(e.what()), "duplicate key value violates unique constraint \"items_workspace_id_name_key\"");
}

TEST_F(Rows, UpsertMergeUpdatesOnlySentColumns) {
  auto first = put({{"workspace_id", wa}, {"name", "u"}, {"qty", 3}, {"flag", true}});
  InsertOptions o;
  o.conflict = Conflict::merge;
  o.on_conflict = {"workspace_id", "name"};
  // This conflicts with first on (workspace_id, name), and only qty is sent.
  auto merged = put({{"workspace_id", wa}, {"name", "u"}, {"qty", 9}}, o);
  EXPECT_EQ(merged.at("id"), first.at("id"));
  EXPECT_EQ(merged.at("qty").as_int64(), 9);
  EXPECT_EQ(merged.at("flag"), json::value(true));  // not sent, kept
  // Only this call's UPDATE is pending, not the earlier INSERT; the assertions rely on that.
  ASSERT_EQ(db.changes.pending().size(), 1u);
  EXPECT_EQ(db.changes.pending()[0].type, "UPDATE");
  EXPECT_EQ(db.changes.pending()[0].old_record.at("qty").as_int64(), 3);
  // Without a conflict the upsert inserts.
  auto fresh = put({{"workspace_id", wa}, {"name", "v"}}, o);
  EXPECT_NE(fresh.at("id"), first.at("id"));
  EXPECT_EQ(db.changes.pending()[0].type, "INSERT");
  EXPECT_EQ(db.count("SELECT count(*) FROM items"), 2);
}

TEST_F(Rows, UpsertIgnoreKeepsTheExistingRow) {
  auto first = put({{"workspace_id", wa}, {"name", "i"}, {"qty", 3}});
  InsertOptions o;
  o.conflict = Conflict::ignore;
  auto r = as_user([&](Context& ctx) {
    // With no on_conflict, the target is the primary key. This row conflicts with first through
    // its id even though its name differs, so it is skipped and qty stays 3.
    return insert(ctx, items(),
                  {json::object{{"id", first.at("id")}, {"workspace_id", wa}, {"name", "other"}, {"qty", 7}},
                   json::object{{"workspace_id", wa}, {"name", "new"}}},
                  o);
  });
  ASSERT_EQ(r.size(), 1u);  // only the row actually inserted
  EXPECT_EQ(r[0].at("name").as_string(), "new");
  EXPECT_EQ(db.count("SELECT qty FROM items WHERE id = ?", {std::string(first.at("id").as_string())}), 3);
}

TEST_F(Rows, ConflictTargetMustBeAUniqueConstraint) {
  InsertOptions o;
  o.conflict = Conflict::merge;
  // name alone is neither the primary key nor a declared unique constraint.
  o.on_conflict = {"name"};
  auto e = error_of([&] { put({{"workspace_id", wa}, {"name", "x"}}, o); });
  EXPECT_EQ(e.code, "42P10");
  EXPECT_EQ(e.status, 400);
  o.on_conflict = {"name", "workspace_id"};  // order does not matter
  EXPECT_EQ(put({{"workspace_id", wa}, {"name", "x"}}, o).at("name").as_string(), "x");
}

TEST_F(Rows, UpsertMergeOnARowTheCallerMayNotUpdateIsRefused) {
  // The row in B is written as the server. Merging on its id reaches it, but kUser is only a guest
  // in B and may not update it.
  auto in_b = db.add("items", {{"workspace_id", wb}, {"name", "b"}});
  InsertOptions o;
  o.conflict = Conflict::merge;
  auto e = error_of([&] { put({{"id", in_b.at("id")}, {"workspace_id", wa}, {"name", "steal"}}, o); });
  EXPECT_EQ(e.code, "42501");
  EXPECT_EQ(db.count("SELECT count(*) FROM items WHERE name = 'b'"), 1);
}

TEST_F(Rows, WritesIntoForeignWorkspaceAreRefusedAfterTheWrite) {
  // Guest in B: insert refused by the check on the new row.
  auto e = error_of([&] { put({{"workspace_id", wb}, {"name", "x"}}); });
  EXPECT_EQ(e.code, "42501");
  // 403 rather than 401 because the caller is a user.
  EXPECT_EQ(e.status, 403);
  // Moving a row from A to B: the old row is editable, the new one is not → rolled back.
  auto row = put({{"workspace_id", wa}, {"name", "move"}});
  auto e2 = error_of([&] {
    as_user([&](Context& ctx) {
      update(ctx, items(), id_is(std::string(row.at("id").as_string())), json::object{{"workspace_id", wb}});
    });
  });
  EXPECT_EQ(e2.code, "42501");
  EXPECT_EQ(std::string(e2.what()), "new row violates row-level security policy for table \"items\"");
  // The failed move left the row in A, so the UPDATE did not persist.
  EXPECT_EQ(db.count("SELECT count(*) FROM items WHERE workspace_id = ?", {wa}), 1);
}

TEST_F(Rows, UpdateAndRemoveRecordChangesAndRunHooks) {
  auto row = put({{"workspace_id", wa}, {"name", "h"}, {"qty", 2}});
  std::string id(row.at("id").as_string());
  // The hook turns "lower me" into "lowered" on the update path.
  auto updated = as_user([&](Context& ctx) { return update(ctx, items(), id_is(id), json::object{{"name", "lower me"}}); });
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].at("name").as_string(), "lowered");
  ASSERT_EQ(db.changes.pending().size(), 1u);
  EXPECT_EQ(db.changes.pending()[0].type, "UPDATE");
  EXPECT_EQ(db.changes.pending()[0].old_record.at("name").as_string(), "h");
  EXPECT_EQ(db.changes.pending()[0].record.at("name").as_string(), "lowered");

  // The same hook refuses "forbidden" on update, not only on insert.
  auto refused = error_of([&] { as_user([&](Context& ctx) { update(ctx, items(), id_is(id), json::object{{"name", "forbidden"}}); }); });
  EXPECT_EQ(refused.code, "P0001");

  // Guests of A cannot delete; the member can, and the event carries the full old row.
  auto none = db.as(TestDb::user(kGuest), [&](Context& ctx) { return remove(ctx, items(), id_is(id)); });
  // A refused delete returns no rows instead of raising an error.
  EXPECT_TRUE(none.empty());
  auto removed = as_user([&](Context& ctx) { return remove(ctx, items(), id_is(id)); });
  ASSERT_EQ(removed.size(), 1u);
  ASSERT_EQ(db.changes.pending().size(), 1u);
  EXPECT_EQ(db.changes.pending()[0].type, "DELETE");
  // The delete event's old record equals the row as last updated, hook output included.
  EXPECT_EQ(db.changes.pending()[0].old_record, updated[0]);
  EXPECT_EQ(db.count("SELECT count(*) FROM items"), 0);
}

TEST_F(Rows, BadValuesGiveClientErrors) {
  struct Case {
    const char* key;
    json::value value;
  } cases[] = {{"workspace_id", "not-a-uuid"}, {"qty", "many"}, {"created_at", "yesterday"}};
  for (const auto& c : cases) {
    json::object row{{"workspace_id", wa}, {"name", "bad"}};
    row[c.key] = c.value;
    auto e = error_of([&] { put(row); });
    EXPECT_EQ(e.status, 400) << c.key;
  }
  auto e = error_of([&] { put({{"workspace_id", wa}}); });  // name is NOT NULL
  // 23502 comes from the database's NOT NULL rule.
  EXPECT_EQ(e.code, "23502");
}

TEST_F(Rows, ByPrimaryKeyHandlesCompositeKeys) {
  catalog::Table t;
  t.name = "pairs";
  t.primary_key = {"a", "b"};
  t.columns = {col("a", Type::uuid, false), col("b", Type::text, false)};
  auto p = by_primary_key(t, json::object{{"a", kUser}, {"b", "x"}}, "t");
  // The parts are joined with AND and qualified with the alias, and parameters follow key order.
  EXPECT_EQ(p.sql, R"(t."a" = ? AND t."b" = ?)");
  ASSERT_EQ(p.params.size(), 2u);
  EXPECT_EQ(std::get<std::string>(p.params[1]), "x");
  // A row missing key column b throws instead of yielding a partial key.
  EXPECT_THROW(by_primary_key(t, json::object{{"a", kUser}}, "t"), ApiError);
}

}  // namespace
}  // namespace kt::data
