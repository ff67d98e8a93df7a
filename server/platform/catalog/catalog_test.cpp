/*
 * Tests for the catalog. They cover table lookup, relation finding, and how the generated DDL and
 * JSON behave on real engines. sample() builds three tables: workspaces, contacts with two keys to
 * workspaces, and deals with one key to contacts. The pure tests query this catalog directly. The
 * parameterised fixture creates the same schema on SQLite and, when configured, on PostgreSQL,
 * with constraint_namer installed. It inserts rows through apply_defaults and to_db, just as
 * requests do. The tests then check the error codes, the constraint names, the partial uniques,
 * cascades, the row JSON and the added-column DDL.
 */
#include <gtest/gtest.h>

#include "platform/catalog/catalog.hpp"
#include "platform/db/testing.hpp"

namespace kt::catalog {
namespace {

Catalog sample() {
  Catalog cat;
  // Aggregate order is name, columns, primary_key, foreign_keys, uniques. Column braces follow
  // name, type, nullable, def, since, hidden, so "secret" is since 1 and hidden.
  cat.add(Table{"workspaces",
                {{"id", Type::uuid, false, Default::gen_uuid()},
                 {"name", Type::text, false},
                 {"slug", Type::text, false},
                 {"active", Type::boolean, false, Default::of(true)},
                 {"settings", Type::json, false, Default::of(json::object())},
                 {"secret", Type::text, true, {}, 1, true},
                 {"created_at", Type::timestamp, false, Default::current_time()}},
                {"id"},
                {},
                {{"workspaces_slug_key", {"slug"}, ""}}});
  Table contacts{"contacts",
                 {{"id", Type::uuid, false, Default::gen_uuid()},
                  {"workspace_id", Type::uuid, false},
                  {"owner_id", Type::uuid},
                  {"email", Type::text},
                  {"rate", Type::decimal},
                  {"deleted_at", Type::timestamp}}};
  // The two keys to workspaces differ in on_delete. Only the cascade one removes contacts when a
  // workspace is deleted.
  contacts.foreign_keys = {{"contacts_workspace_id_fkey", "workspace_id", "workspaces", "id", OnDelete::cascade},
                           {"contacts_owner_id_fkey", "owner_id", "workspaces", "id", OnDelete::set_null}};
  // The unique applies only while deleted_at is NULL, which lets a soft-deleted duplicate coexist.
  contacts.uniques = {{"contacts_email_key", {"workspace_id", "email"}, "deleted_at IS NULL"}};
  contacts.indexes = {{"contacts_workspace_idx", {"workspace_id"}, ""}};
  cat.add(std::move(contacts));
  Table deals{"deals", {{"id", Type::uuid, false, Default::gen_uuid()}, {"contact_id", Type::uuid}}};
  // ref_column defaults to "id" and on_delete to restrict. The restrict is what makes deleting a
  // referenced contact fail with a nameable constraint.
  deals.foreign_keys = {{"deals_contact_id_fkey", "contact_id", "contacts"}};
  cat.add(std::move(deals));
  return cat;
}

TEST(Catalog, FindAndColumns) {
  auto cat = sample();
  ASSERT_TRUE(cat.find("contacts"));
  EXPECT_FALSE(cat.find("nope"));
  EXPECT_EQ(cat.find("contacts")->column("email")->type, Type::text);
  EXPECT_FALSE(cat.find("contacts")->column("missing"));
  EXPECT_EQ(cat.find("contacts")->fk_for("owner_id")->name, "contacts_owner_id_fkey");
  EXPECT_FALSE(cat.find("contacts")->fk_for("email"));
  Table dup;
  dup.name = "contacts";
  // Adding a second "contacts" throws std::logic_error and leaves the catalog unchanged.
  EXPECT_THROW((void)cat.add(std::move(dup)), std::logic_error);
  EXPECT_EQ(type_name(Type::timestamp), "timestamptz");
  EXPECT_EQ(type_name(Type::json), "jsonb");
}

TEST(Catalog, Relations) {
  auto cat = sample();
  const Table& ws = *cat.find("workspaces");
  const Table& contacts = *cat.find("contacts");
  struct Case {
    const Table* from;
    const char* to;
    const char* hint;
    std::size_t count;
    Relation::Kind kind;
    const char* local;
    const char* target;
  };
  // A hint may match the FK column ("owner_id") or the constraint name. "email" is a column
  // without an FK, so it yields nothing, and an unknown target table also yields nothing. Results
  // follow the foreign_keys order, so workspace_id comes first.
  const Case cases[] = {
      {&contacts, "workspaces", "", 2, Relation::many_to_one, "workspace_id", "id"},
      {&contacts, "workspaces", "owner_id", 1, Relation::many_to_one, "owner_id", "id"},
      {&contacts, "workspaces", "contacts_workspace_id_fkey", 1, Relation::many_to_one, "workspace_id", "id"},
      {&ws, "contacts", "", 2, Relation::one_to_many, "id", "workspace_id"},
      {&ws, "contacts", "contacts_owner_id_fkey", 1, Relation::one_to_many, "id", "owner_id"},
      {&ws, "contacts", "email", 0, Relation::one_to_many, "", ""},
      {&ws, "nope", "", 0, Relation::one_to_many, "", ""},
  };
  for (const auto& c : cases) {
    auto rels = cat.relations(*c.from, c.to, c.hint);
    ASSERT_EQ(rels.size(), c.count) << c.to << " " << c.hint;
    // With no relations expected, the first element is not inspected, so the kind and column
    // fields of those cases are unused.
    if (!c.count) continue;
    EXPECT_EQ(rels[0].kind, c.kind);
    EXPECT_EQ(rels[0].target->name, c.to);
    EXPECT_EQ(rels[0].local_column, c.local);
    EXPECT_EQ(rels[0].target_column, c.target);
  }
}

// Runs on SQLite and, when a test cluster is named, on PostgreSQL.
struct CatalogDb : ::testing::TestWithParam<std::string> {
  // Holds the SQLite file, so the database lives only as long as the test.
  db::testing::TempDir dir;
  std::unique_ptr<db::testing::PgSchema> schema;
  std::unique_ptr<db::Engine> engine;
  Catalog cat = sample();
  bool pg() const { return GetParam() == "postgres"; }
  void SetUp() override {
    if (pg()) {
      // The PostgreSQL instance skips itself unless the environment names a test cluster.
      if (db::testing::pg_conninfo().empty()) GTEST_SKIP() << "KT_PG_CONNINFO is not set";
      schema = std::make_unique<db::testing::PgSchema>(db::testing::pg_conninfo());
      engine = db::open_postgres(schema->conninfo, 1);
    } else {
      engine = db::open_sqlite(dir / "c.db", 1);
    }
    auto c = engine->acquire();
    // The hook is installed before any statement runs, so every FK error in the tests goes through
    // the namer.
    engine->set_error_hook(constraint_namer(cat));
    // Referenced tables are created first. On PostgreSQL, a key to a table that does not exist yet
    // is skipped, so creating deals before contacts would leave it without its key. All columns
    // are created at migration step 1.
    for (auto* name : {"workspaces", "contacts", "deals"})
      for (auto& s : create_table_ddl(*cat.find(name), engine->dialect(), 1)) c->exec(s);
  }
  // Every key of row must be a column of t. Defaults are filled first, so id and created_at get
  // generated values before binding.
  void insert(const Table& t, json::object row) {
    apply_defaults(t, row);
    std::string cols, marks;
    db::Params ps;
    for (auto& [k, v] : row) {
      if (!cols.empty()) cols += ", ", marks += ", ";
      cols += engine->dialect().ident(k);
      marks += "?";
      ps.push_back(to_db(*t.column(k), v));
    }
    engine->acquire()->exec("INSERT INTO " + t.name + " (" + cols + ") VALUES (" + marks + ")", ps);
  }
  void TearDown() override {
    if (engine) engine->close();
  }
};

// The name generator labels each instance "sqlite" or "postgres" in test output.
INSTANTIATE_TEST_SUITE_P(Engines, CatalogDb, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(CatalogDb, DdlEnforcesKeysWithCatalogNames) {
  const Table& ws = *cat.find("workspaces");
  const Table& contacts = *cat.find("contacts");
  const std::string w = "11111111-1111-4111-8111-111111111111";
  // This row uses slug "a" and id w, which the duplicate cases below collide with.
  insert(ws, {{"id", w}, {"name", "A"}, {"slug", "a"}});
  struct Case {
    const Table* t;
    json::object row;
    const char* code;
    const char* constraint;
  };
  // The cases are: a duplicate primary key, a duplicate slug, a missing NOT NULL name (23502, no
  // constraint), and an unknown workspace. The last one has two FK candidates, so only PostgreSQL
  // names it.
  std::vector<Case> cases = {
      {&ws, {{"id", w}, {"name", "B"}, {"slug", "b"}}, "23505", "workspaces_pkey"},
      {&ws, {{"name", "B"}, {"slug", "a"}}, "23505", "workspaces_slug_key"},
      {&ws, {{"slug", "c"}}, "23502", ""},
      {&contacts, {{"workspace_id", "22222222-2222-4222-8222-222222222222"}}, "23503",
       pg() ? "contacts_workspace_id_fkey" : ""},
  };
  insert(contacts, {{"workspace_id", w}, {"email", "x@example.com"}});
  // Appended after the first contact exists, so this insert collides with it.
  cases.push_back({&contacts, {{"workspace_id", w}, {"email", "x@example.com"}}, "23505", "contacts_email_key"});
  for (auto& c : cases) {
    try {
      insert(*c.t, c.row);
      ADD_FAILURE() << json::serialize(c.row);
    } catch (const db::DbError& e) {
      EXPECT_EQ(e.code, c.code) << json::serialize(c.row);
      EXPECT_EQ(e.constraint, c.constraint) << json::serialize(c.row);
    }
  }
  // The unique is partial: a soft-deleted duplicate does not block.
  engine->acquire()->exec("UPDATE contacts SET deleted_at = ?", {now_timestamp()});
  EXPECT_NO_THROW(insert(contacts, {{"workspace_id", w}, {"email", "x@example.com"}}));
  // ON DELETE CASCADE
  engine->acquire()->exec("DELETE FROM workspaces");
  EXPECT_EQ(engine->acquire()->query("SELECT count(*) FROM contacts").scalar_int(), 0);
}

TEST_P(CatalogDb, ForeignKeyErrorsNameTheOnlyCandidate) {
  const std::string w = "11111111-1111-4111-8111-111111111111";
  const std::string k = "33333333-3333-4333-8333-333333333333";
  insert(*cat.find("workspaces"), {{"id", w}, {"name", "A"}, {"slug", "a"}});
  insert(*cat.find("contacts"), {{"id", k}, {"workspace_id", w}});
  insert(*cat.find("deals"), {{"contact_id", k}});
  struct Case {
    std::string sql;
    const char* message;
    const char* constraint;
  };
  // Raw SQL with non-uuid strings bypasses to_db validation and reaches the engine's FK check
  // directly. Both cases have exactly one candidate, so the namer fills in the constraint name and
  // message on both engines.
  const Case cases[] = {
      {"INSERT INTO deals (id, contact_id) VALUES ('d', 'missing')",
       "insert or update on table \"deals\" violates foreign key constraint \"deals_contact_id_fkey\"",
       "deals_contact_id_fkey"},
      {"DELETE FROM contacts",
       "update or delete on table \"contacts\" violates foreign key constraint \"deals_contact_id_fkey\" on table "
       "\"deals\"",
       "deals_contact_id_fkey"},
  };
  for (auto& c : cases) {
    try {
      engine->acquire()->exec(c.sql);
      ADD_FAILURE() << c.sql;
    } catch (const db::DbError& e) {
      EXPECT_EQ(e.code, "23503");
      // The engine reports FK violations with HTTP status 409.
      EXPECT_EQ(e.status, 409);
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.constraint, c.constraint);
    }
  }
  // Two foreign keys on contacts: SQLite cannot tell which one failed, PostgreSQL names it.
  try {
    // contacts declares two keys to workspaces, so the namer leaves the SQLite error unnamed.
    engine->acquire()->exec("INSERT INTO contacts (id, workspace_id) VALUES ('x', 'missing')");
    ADD_FAILURE() << "no error";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.code, "23503");
    EXPECT_EQ(std::string(e.what()), pg() ? "insert or update on table \"contacts\" violates foreign key constraint "
                                             "\"contacts_workspace_id_fkey\""
                                           : "insert or update on table \"contacts\" violates foreign key constraint");
    EXPECT_EQ(e.constraint, pg() ? "contacts_workspace_id_fkey" : "");
  }
}

TEST_P(CatalogDb, RowJsonExprTypesValuesAndHidesColumns) {
  const Table& ws = *cat.find("workspaces");
  // The secret column is hidden and must be absent from the JSON. The active default true must
  // appear as a JSON boolean. The +02:00 timestamp is stored as UTC 10:00 by to_db.
  insert(ws, {{"id", "11111111-1111-4111-8111-111111111111"},
              {"name", "A"},
              {"slug", "a"},
              {"secret", "s3cr3t"},
              {"settings", json::object{{"x", json::array{1, 2}}}},
              {"created_at", "2024-05-01T12:00:00.25+02:00"}});
  auto text = engine->acquire()
                  ->query("SELECT " + row_json_expr(ws, "w", engine->dialect()) + " FROM workspaces w")
                  .scalar_text();
  ASSERT_TRUE(text);
  const std::string want = R"({"id":"11111111-1111-4111-8111-111111111111","name":"A","slug":"a","active":true,)"
                           R"("settings":{"x":[1,2]},"created_at":"2024-05-01T10:00:00.25+00:00"})";
  // Same members in the same order on both engines; only PostgreSQL's spacing differs.
  EXPECT_EQ(json::serialize(json::parse(*text)), want);
}

TEST_P(CatalogDb, AddColumnDdl) {
  Table& contacts = *cat.find_mut("contacts");
  // These columns arrive in migration step 2. phone is nullable. vip is NOT NULL with a constant
  // default, so it stays NOT NULL in storage. code is NOT NULL without a default, so
  // add_column_ddl leaves it nullable.
  contacts.columns.push_back({"phone", Type::text, true, {}, 2});
  contacts.columns.push_back({"vip", Type::boolean, false, Default::of(false), 2});
  contacts.columns.push_back({"code", Type::text, false, {}, 2});
  // The unique spans workspace_id (step 1) and code (step 2), so only the step adding code creates
  // it.
  contacts.uniques.push_back({"contacts_code_key", {"workspace_id", "code"}, ""});
  auto c = engine->acquire();
  for (auto* name : {"phone", "vip", "code"}) {
    c->exec(add_column_ddl(contacts, *contacts.column(name), engine->dialect()));
    for (auto& s : add_column_index_ddl(contacts, *contacts.column(name), engine->dialect())) c->exec(s);
  }
  auto idx = c->query(pg() ? "SELECT count(*) FROM pg_indexes WHERE indexname = 'contacts_code_key' AND "
                             "schemaname = current_schema()"
                           : "SELECT count(*) FROM pragma_index_list('contacts') WHERE name = 'contacts_code_key'");
  // Exactly one index means it was created once, in the code step, and not again by the earlier
  // steps.
  EXPECT_EQ(idx.scalar_int(), 1);
  // Each dialect writes the false default in its own form.
  EXPECT_NE(add_column_ddl(contacts, *contacts.column("vip"), engine->dialect())
                .find(pg() ? "NOT NULL DEFAULT FALSE" : "NOT NULL DEFAULT 0"),
            std::string::npos);
}

}  // namespace
}  // namespace kt::catalog
