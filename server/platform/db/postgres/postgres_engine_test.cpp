/*
 * Tests the PostgreSQL engine in two layers. Placeholder numbering and dialect strings are checked
 * without a server. The PgTest fixture runs against a live cluster named by testing::pg_conninfo()
 * and skips when that is empty. Each fixture test gets its own PgSchema and an engine with a pool
 * of three connections, opened in SetUp and closed in TearDown. Matching and JSON containment
 * results must agree with the SQLite engine and the in-process matchers, while the concurrency
 * tests cover serialized numbering, pool sharing, notifications between two engines and advisory
 * lock handoff.
 */
#include "platform/db/postgres/postgres_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "platform/db/sqlite/sqlite_engine.hpp"
#include "platform/db/testing.hpp"
#include "platform/db/text_match.hpp"

namespace kt::db {
namespace {

// Each case gives the input, the expected rewrite and the expected count. They cover single-quoted
// literals with doubled quotes, quoted identifiers with doubled quotes, line and block comments,
// tagged and untagged dollar quotes, and an unterminated literal. In that last case the rest of
// the text is left untouched and the count is 0.
TEST(PgPlaceholders, NumberedOutsideQuotesAndComments) {
  struct Case {
    std::string in, out;
    int n;
  } cases[] = {
      {"SELECT ?", "SELECT $1", 1},
      {"a = ? AND b IN (?,?)", "a = $1 AND b IN ($2,$3)", 3},
      {"SELECT '?', ? FROM t", "SELECT '?', $1 FROM t", 1},
      {"SELECT 'it''s ?' || ?", "SELECT 'it''s ?' || $1", 1},
      {"SELECT \"we?ird\" FROM \"t\"\"?\" WHERE x = ?", "SELECT \"we?ird\" FROM \"t\"\"?\" WHERE x = $1", 1},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
      {"SELECT /* ? */ ?", "SELECT /* ? */ $1", 1},
      {"CREATE FUNCTION f() AS $kt$ SELECT '?' $kt$; SELECT ?", "CREATE FUNCTION f() AS $kt$ SELECT '?' $kt$; SELECT $1", 1},
      {"SELECT $$?$$, ?", "SELECT $$?$$, $1", 1},
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?", 0},
  };
  for (const auto& c : cases) {
    // n starts at -1 so that a function which never writes `count` fails, even on the case that
    // expects 0.
    int n = -1;
    EXPECT_EQ(postgres::number_placeholders(c.in, n), c.out) << c.in;
    EXPECT_EQ(n, c.n) << c.in;
  }
}

TEST(PgDialect, StorageTypesKeepCanonicalText) {
  const auto& d = postgres::dialect();
  // All four kinds map to text with the "C" collation, so comparison is bytewise and canonical UTC
  // timestamps sort in time order.
  for (auto t : {"text", "uuid", "timestamptz", "date"}) EXPECT_EQ(d.column_type(t), "text COLLATE \"C\"") << t;
  EXPECT_EQ(d.column_type("int8"), "int8");
  EXPECT_EQ(d.column_type("numeric"), "numeric");
  EXPECT_EQ(d.column_type("jsonb"), "jsonb");
  EXPECT_EQ(d.for_update(), " FOR UPDATE");
  // With nulls_first unset, a descending term is expected to put NULLs first; the next line shows
  // an explicit true on an ascending term does the same.
  EXPECT_EQ(d.order_term("x", true, std::nullopt), "x DESC NULLS FIRST");
  EXPECT_EQ(d.order_term("x", false, true), "x ASC NULLS FIRST");
}

// ---- against a live cluster ---------------------------------------------------------------

struct PgTest : ::testing::Test {
  std::unique_ptr<testing::PgSchema> schema;
  std::unique_ptr<Engine> engine;

  void SetUp() override {
    auto base = testing::pg_conninfo();
    // When skipped, engine stays null, which is why TearDown checks it before closing.
    if (base.empty()) GTEST_SKIP() << "KT_PG_CONNINFO is not set (scripts/pg.sh starts a cluster)";
    schema = std::make_unique<testing::PgSchema>(base);
    // The pool size of 3 is what ManyWritersShareThePoolsConnections bounds its distinct backend
    // pids by.
    engine = open_postgres(schema->conninfo, 3);
  }
  void TearDown() override {
    if (engine) engine->close();
    engine.reset();
  }

  // Runs one statement on a connection acquired for this call alone; the handle is dropped when
  // the call returns.
  Result run(std::string_view sql, const Params& p = {}) {
    auto c = engine->acquire();
    return c->query(sql, p);
  }
  // Returns the thrown DbError. If nothing is thrown the test is marked failed, and an error with
  // status 0 and empty code is returned so every following comparison also fails.
  DbError error_of(std::string_view sql, const Params& p = {}) {
    try {
      run(sql, p);
    } catch (const DbError& e) {
      return e;
    }
    ADD_FAILURE() << "no error for " << sql;
    return DbError(0, "", "");
  }
};

TEST_F(PgTest, RoundTripsEveryValueKind) {
  run("CREATE TABLE v (i int8, r float8, t text, b bool, n numeric, j jsonb)");
  // Mixes non-ASCII letters, a four-byte UTF-8 sequence, both quote kinds and a question mark; as
  // a bound value the "?" must not become a placeholder.
  std::string unicode = "Grüße ẞ \xF0\x9F\x98\x80 'quoted' \"dq\" ?";
  // Numeric and jsonb values are bound as strings, and INT64_MIN checks the lower end of int8.
  auto ins = run("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?)",
                 {std::int64_t{INT64_MIN}, 1.5, unicode, true, std::string("12.50"), std::string(R"({"b":1,"a":[2]})")});
  EXPECT_EQ(ins.changes, 1);
  run("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?)",
      {std::int64_t{INT64_MAX}, -0.25, std::string(), false, std::monostate{}, std::monostate{}});
  auto r = run("SELECT i, r, t, b, n, j, 1 AS one FROM v ORDER BY i");
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.columns, (std::vector<std::string>{"i", "r", "t", "b", "n", "j", "one"}));
  EXPECT_EQ(std::get<std::int64_t>(r.rows[0][0]), INT64_MIN);
  EXPECT_EQ(std::get<double>(r.rows[0][1]), 1.5);
  EXPECT_EQ(std::get<std::string>(r.rows[0][2]), unicode);
  EXPECT_EQ(std::get<bool>(r.rows[0][3]), true);
  EXPECT_EQ(std::get<std::string>(r.rows[0][4]), "12.50");  // exact, scale kept
  // jsonb does not keep key order, so the values are compared after parsing, not as text.
  EXPECT_EQ(boost::json::parse(std::get<std::string>(r.rows[0][5])), boost::json::parse(R"({"a":[2],"b":1})"));
  EXPECT_EQ(std::get<std::int64_t>(r.rows[0][6]), 1);  // int4 arrives as int64
  EXPECT_EQ(std::get<std::int64_t>(r.rows[1][0]), INT64_MAX);
  EXPECT_EQ(std::get<bool>(r.rows[1][3]), false);
  EXPECT_TRUE(is_null(r.rows[1][4]));
  EXPECT_EQ(run("SELECT count(*) FROM v WHERE b = ? AND i > ?", {true, std::int64_t{-5}}).scalar_int(), 0);
  // Numeric equality ignores scale: "12.5" matches the stored 12.50, although the stored text
  // keeps two digits.
  EXPECT_EQ(run("SELECT count(*) FROM v WHERE n = ?", {std::string("12.5")}).scalar_int(), 1);
  EXPECT_EQ(run("SELECT t FROM v WHERE i = ?", {std::int64_t{INT64_MAX}}).scalar_text(), "");
  EXPECT_EQ(run("UPDATE v SET t = 'y'").changes, 2);
  // For a SELECT, changes is 0 regardless of how many rows it returns.
  EXPECT_EQ(run("SELECT count(*) FROM v").changes, 0);
  // A parameter PostgreSQL cannot type on its own is sent as text.
  EXPECT_EQ(boost::json::parse(*run("SELECT json_build_object('k', ?)", {std::string("x")}).scalar_text()),
            boost::json::parse(R"({"k":"x"})"));
}

// Errors map to a status: 409 for unique and foreign key violations, and 400 for not-null, check,
// bad input syntax, a bad LIKE escape and an operator type mismatch. An unknown column, two
// statements in one text and a missing parameter all become 500 with code XX000 and a fixed
// message in place of the server's.
TEST_F(PgTest, ErrorsAreMappedWithConstraintNames) {
  run("CREATE TABLE p (id text CONSTRAINT p_pkey PRIMARY KEY, slug text, n int8 NOT NULL DEFAULT 0, "
      "CONSTRAINT p_n_check CHECK (n >= 0))");
  run("CREATE UNIQUE INDEX p_slug_key ON p (slug)");
  run("CREATE TABLE c (id text PRIMARY KEY, p_id text CONSTRAINT c_p_id_fkey REFERENCES p (id) ON DELETE RESTRICT)");
  run("INSERT INTO p (id, slug) VALUES ('a', 's')");
  run("INSERT INTO c VALUES ('c1', 'a')");
  struct Case {
    std::string sql;
    Params params;
    int status;
    std::string code, constraint, message;
  } cases[] = {
      {"INSERT INTO p (id, slug) VALUES (?, 'other')", {std::string("a")}, 409, "23505", "p_pkey",
       "duplicate key value violates unique constraint \"p_pkey\""},
      {"INSERT INTO p (id, slug) VALUES ('b', ?)", {std::string("s")}, 409, "23505", "p_slug_key",
       "duplicate key value violates unique constraint \"p_slug_key\""},
      {"INSERT INTO c VALUES ('c2', ?)", {std::string("missing")}, 409, "23503", "c_p_id_fkey",
       "insert or update on table \"c\" violates foreign key constraint \"c_p_id_fkey\""},
      {"DELETE FROM p WHERE id = ?", {std::string("a")}, 409, "23503", "c_p_id_fkey",
       "update or delete on table \"p\" violates foreign key constraint \"c_p_id_fkey\" on table \"c\""},
      {"UPDATE p SET n = ?", {std::monostate{}}, 400, "23502", "",
       "null value in column \"n\" of relation \"p\" violates not-null constraint"},
      {"UPDATE p SET n = ?", {std::int64_t{-1}}, 400, "23514", "p_n_check",
       "new row for relation \"p\" violates check constraint \"p_n_check\""},
      {"SELECT count(*) FROM p WHERE n = ?", {std::string("zwölf")}, 400, "22P02", "",
       "invalid input syntax for type bigint: \"zwölf\""},
      {"SELECT 'ab' LIKE ?", {std::string("a\\")}, 400, "22025", "", "LIKE pattern must not end with escape character"},
      {"SELECT count(*) FROM p WHERE slug = ?", {true}, 400, "42883", "", "operator does not exist: text = boolean"},
      {"SELECT secret_column FROM p", {}, 500, "XX000", "", "internal database error"},
      {"SELECT 1; SELECT 2", {}, 500, "XX000", "", "internal database error"},
      {"SELECT ?", {}, 500, "XX000", "", "internal database error"},
  };
  // Checks every mapped field, including the constraint name that is empty where PostgreSQL
  // reports none.
  for (const auto& c : cases) {
    DbError e = error_of(c.sql, c.params);
    EXPECT_EQ(e.status, c.status) << c.sql;
    EXPECT_EQ(e.code, c.code) << c.sql;
    EXPECT_EQ(e.constraint, c.constraint) << c.sql;
    EXPECT_EQ(std::string(e.what()), c.message) << c.sql;
  }
}

// Each case runs as both ILIKE and LIKE on PostgreSQL and SQLite through their dialects, with
// ilike_match or like_match as the expected answer. The cases include ß against SS and capital
// sharp s, Greek, Cyrillic, Polish, escaped _ and %, a multi-byte character matched by one _, and
// empty values and patterns.
TEST_F(PgTest, IlikeAndLikeMatchTheSqliteEngine) {
  struct Case {
    std::string value, pattern;
  } cases[] = {
      {"STRASSE", "%straße%"}, {"Straße", "STRASSE"},   {"STRAẞE", "strasse"},   {"Äpfel", "äPFEL"},
      {"Ölkännchen", "%KÄNN%"}, {"Stra_e", "Stra\\_e"}, {"Straße", "Stra_e"},     {"ΣΟΦΙΑ", "σοφια"},
      {"ДОМ", "дом"},           {"Łódź", "łÓDŹ"},       {"100%", "100\\%"},       {"1000", "100\\%"},
      {"abc", "a%c"},           {"abc", "A_C"},         {"", "%"},                {"x", ""},
      {"İstanbul", "istanbul"}, {"ÿ", "Ÿ"},             {"naïve café", "%CAFÉ"}, {"\xF0\x9F\x98\x80!", "_!"},
  };
  // A throwaway SQLite database with a single connection supplies the second engine.
  testing::TempDir dir;
  auto sqlite = open_sqlite(dir / "m.db", 1);
  auto sc = sqlite->acquire();
  auto pc = engine->acquire();
  for (const auto& c : cases) {
    for (bool ci : {true, false}) {
      const Dialect& pd = pc->dialect();
      const Dialect& sd = sc->dialect();
      // Both arguments are plain "?" so the dialect only wraps them; the engine numbers them when
      // the query runs.
      std::string psql = "SELECT " + (ci ? pd.ilike("?", "?") : pd.like("?", "?"));
      std::string ssql = "SELECT " + (ci ? sd.ilike("?", "?") : sd.like("?", "?"));
      auto pv = pc->query(psql, {c.value, c.pattern}).rows[0][0];
      // SQLite answers with an integer while PostgreSQL answers with a bool. A null SQLite result
      // is turned into -1 below, which never equals 0 or 1.
      auto sv = sc->query(ssql, {c.value, c.pattern}).scalar_int();
      bool expect = ci ? ilike_match(c.value, c.pattern) : like_match(c.value, c.pattern);
      EXPECT_EQ(std::get<bool>(pv), expect) << c.value << (ci ? " ILIKE " : " LIKE ") << c.pattern;
      EXPECT_EQ(sv.value_or(-1), expect ? 1 : 0) << c.value << (ci ? " ILIKE " : " LIKE ") << c.pattern;
    }
  }
  // The SQLite connection is released before its engine is closed.
  sc.reset();
  sqlite->close();
}

// The expected value comes from the in-process json_contains on the parsed texts. Cases include
// arrays matched as unordered subsets, a nested empty object, 1.0 against 1, a scalar against an
// array, and an object against an array.
TEST_F(PgTest, JsonContainsMatchesTheSqliteEngine) {
  struct Case {
    std::string left, right;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"a":1})"},  {R"({"a":1})", R"({"a":2})"},        {R"({"a":[1,2,3]})", R"({"a":[3,1]})"},
      {R"([1,2,[3]])", R"([[3]])"},            {R"([1,2])", R"(1)"},                 {R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{}}})"},
      {R"({"a":1.0})", R"({"a":1})"},          {R"({"a":null})", R"({"a":null})"},   {R"("x")", R"("x")"},
      {R"([{"k":1,"v":2}])", R"([{"k":1}])"},  {R"({})", R"([])"},                   {R"([])", R"({})"},
  };
  auto pc = engine->acquire();
  for (const auto& c : cases) {
    bool expect = json_contains(boost::json::parse(c.left), boost::json::parse(c.right));
    auto v = pc->query("SELECT " + pc->dialect().json_contains("?", "?"), {c.left, c.right}).rows[0][0];
    EXPECT_EQ(std::get<bool>(v), expect) << c.left << " @> " << c.right;
  }
  // Malformed JSON on the left must surface as invalid input syntax, code 22P02.
  EXPECT_EQ(error_of("SELECT " + pc->dialect().json_contains("?", "?"), {std::string("{"), std::string("{}")}).code,
            "22P02");
}

// Builds an object per row from the dialect helpers and aggregates the rows in descending id
// order. NULLs must stay null and numeric must keep its written scale. Timestamps drop trailing
// zero fraction digits: .120000 becomes .12 and .000000 disappears.
TEST_F(PgTest, JsonRenderingKeepsOrderTypesAndManyMembers) {
  const Dialect& d = engine->dialect();
  run("CREATE TABLE r (id text, flag bool, amount numeric, at text, meta jsonb)");
  run("INSERT INTO r VALUES ('x', true, 10.50, '2024-05-01T10:00:00.120000+00:00', '{\"k\":[1]}'), "
      "('y', NULL, -3, '2024-05-01T10:00:00.000000+00:00', NULL)");
  std::string obj = d.json_object({{"id", "id"},
                                   {"flag", d.json_bool("flag")},
                                   {"amount", d.json_decimal("amount")},
                                   {"at", d.json_timestamp("at")},
                                   {"meta", d.json_value("meta")}});
  // Coalescing with json_empty_array makes an aggregate over no rows render as "[]"; the query
  // after the next check proves this with a subquery that yields nothing.
  auto body = run("SELECT " + d.json_value("coalesce(" + d.json_array_agg("_j", "") + ", " + d.json_empty_array() +
                                           ")") +
                  " FROM (SELECT " + obj + " AS _j FROM r ORDER BY " + d.order_term("id", true, std::nullopt) + ") s")
                  .scalar_text();
  ASSERT_TRUE(body);
  EXPECT_EQ(boost::json::parse(*body), boost::json::parse(R"([
    {"id":"y","flag":null,"amount":-3,"at":"2024-05-01T10:00:00+00:00","meta":null},
    {"id":"x","flag":true,"amount":10.50,"at":"2024-05-01T10:00:00.12+00:00","meta":{"k":[1]}}])"));
  // Parsed comparison cannot tell 10.50 from 10.5, so the raw text is searched.
  EXPECT_NE(body->find("10.50"), std::string::npos);  // decimals stay exact in the text
  EXPECT_EQ(run("SELECT " + d.json_value("coalesce(" + d.json_array_agg("_j", "") + ", " + d.json_empty_array() +
                                         ")") + " FROM (SELECT 1 AS _j WHERE false) s")
                .scalar_text(),
            "[]");

  // More members than a function takes arguments: order and values survive the splice.
  std::vector<std::pair<std::string, std::string>> many;
  boost::json::object want;
  // Key kN maps to 7·N, so both value and position can be checked; boost::json::object keeps
  // insertion order, and the first and last keys confirm the order survived.
  for (int i = 0; i < 123; ++i) {
    many.emplace_back("k" + std::to_string(i), std::to_string(i * 7));
    want["k" + std::to_string(i)] = i * 7;
  }
  auto text = run("SELECT " + d.json_object(many)).scalar_text();
  ASSERT_TRUE(text);
  auto got = boost::json::parse(*text).as_object();
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.begin()->key(), "k0");
  EXPECT_EQ((got.end() - 1)->key(), "k122");
}

// Three threads each take 25 numbers. FOR UPDATE locks the counter row, so each read-and-increment
// waits for the previous one. With 75 rows and a maximum of 75, and the primary key rejecting
// duplicates, every number from 1 to 75 is issued exactly once.
TEST_F(PgTest, WriteTransactionsSerializeNumbering) {
  run("CREATE TABLE counter (id int8 PRIMARY KEY, next int8 NOT NULL)");
  run("CREATE TABLE issued (n int8 PRIMARY KEY)");
  run("INSERT INTO counter VALUES (1, 1)");
  const int per_thread = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        try {
          with_transaction(*engine, true, [&](Connection& c) {
            auto n = c.query("SELECT next FROM counter WHERE id = 1" + std::string(c.dialect().for_update()))
                         .scalar_int();
            c.query("INSERT INTO issued VALUES (?)", {*n});
            c.query("UPDATE counter SET next = ? WHERE id = 1", {*n + 1});
          });
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(run("SELECT count(*) FROM issued").scalar_int(), 3 * per_thread);
  EXPECT_EQ(run("SELECT max(n) FROM issued").scalar_int(), 3 * per_thread);  // no gap, no duplicate
}

// Many concurrent writers (as many request threads) must not open a connection per write: they
// queue for the pool's connections, and every write lands.
TEST_F(PgTest, ManyWritersShareThePoolsConnections) {
  run("CREATE TABLE w (n int8 PRIMARY KEY, pid int8 NOT NULL)");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // 16 threads × 10 writes gives 160 rows. Keys t·100+i are distinct because i stays below 100.
  // pg_backend_pid records which server connection served each write.
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        try {
          engine->write([&](Connection& c) {
            c.query("INSERT INTO w VALUES (?, pg_backend_pid())", {std::int64_t{t * 100 + i}});
          });
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(run("SELECT count(*) FROM w").scalar_int(), 160);
  EXPECT_LE(run("SELECT count(DISTINCT pid) FROM w").scalar_int(), 3);  // the pool keeps 3
}

// The second insert fails, so the first must be rolled back with it and the count stays 0.
TEST_F(PgTest, RollbackOnThrowAndConnectionReuse) {
  run("CREATE TABLE t (x int8)");
  EXPECT_THROW(with_transaction(*engine, true,
                                [](Connection& c) {
                                  c.query("INSERT INTO t VALUES (1)");
                                  c.query("INSERT INTO t VALUES ('not a number')");
                                }),
               DbError);
  EXPECT_EQ(run("SELECT count(*) FROM t").scalar_int(), 0);
  // The pooled connection that failed mid-transaction serves the next caller cleanly.
  for (int i = 0; i < 5; ++i) with_transaction(*engine, true, [&](Connection& c) { c.query("INSERT INTO t VALUES (?)", {std::int64_t{i}}); });
  EXPECT_EQ(run("SELECT count(*) FROM t").scalar_int(), 5);
}

// Statements are prepared once per connection: the cache must never change an answer.
TEST_F(PgTest, PreparedStatementsKeepAnswersAndFollowTableChanges) {
  run("CREATE TABLE s (id int8, t text)");
  auto c = engine->acquire();
  for (std::int64_t i = 0; i < 3; ++i)
    c->query("INSERT INTO s VALUES (?, ?)", {i, i == 1 ? Value{} : Value{"v" + std::to_string(i)}});
  // One text, parameters of different kinds (untyped NULL, int8): each gets its own statement.
  const char* same = "SELECT count(*) FROM s WHERE id IS NOT DISTINCT FROM ?";
  // The second round runs from the per-connection cache. The NULL and int8 calls share one text
  // but must not share a statement.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(c->query(same, {std::monostate{}}).scalar_int(), 0);
    EXPECT_EQ(c->query(same, {std::int64_t{2}}).scalar_int(), 1);
  }
  EXPECT_EQ(c->query("SELECT * FROM s WHERE id = ?", {std::int64_t{2}}).columns.size(), 2u);
  // The table changes shape under the prepared "SELECT *": at most one failure, then the new shape.
  c->query("ALTER TABLE s ADD COLUMN extra text DEFAULT 'x'");
  Result after;
  try {
    after = c->query("SELECT * FROM s WHERE id = ?", {std::int64_t{2}});
  } catch (const DbError&) {
    after = c->query("SELECT * FROM s WHERE id = ?", {std::int64_t{2}});
  }
  ASSERT_EQ(after.columns.size(), 3u);
  EXPECT_EQ(std::get<std::string>(after.rows.at(0)[2]), "x");
  // An error found while preparing is the statement's own, inside a transaction too; the
  // connection then serves the next caller.
  EXPECT_THROW(with_transaction(*engine, false,
                                [](Connection& x) { x.query("SELECT nope FROM s WHERE id = ?", {std::int64_t{1}}); }),
               DbError);
  EXPECT_EQ(run("SELECT count(*) FROM s WHERE id >= ?", {std::int64_t{0}}).scalar_int(), 3);
}

TEST_F(PgTest, NotificationsReachOtherEnginesAndTellTheirOrigin) {
  // A second engine with one connection on the same schema stands in for another server.
  auto other = open_postgres(schema->conninfo, 1);
  auto* mine = dynamic_cast<postgres::PgEngine*>(engine.get());
  auto* theirs = dynamic_cast<postgres::PgEngine*>(other.get());
  ASSERT_TRUE(mine && theirs);
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> got_mine, got_theirs;
  // The channel is named after the test's schema so parallel runs on one cluster do not hear each
  // other.
  std::string channel = "kt_" + schema->name;
  mine->listen(channel, [&](const std::string& p, bool self) {
    std::lock_guard lk(mu);
    got_mine.emplace_back(p, self);
  });
  theirs->listen(channel, [&](const std::string& p, bool self) {
    std::lock_guard lk(mu);
    got_theirs.emplace_back(p, self);
  });
  mine->notify(channel, "hallo 'ü'");
  // Polls for up to 100 × 20 ms until both listeners have received something.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(mu);
      if (!got_mine.empty() && !got_theirs.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exactly one message each: the sender's own listener sees from_self true and the other engine
  // sees false.
  std::lock_guard lk(mu);
  ASSERT_EQ(got_mine.size(), 1u);
  ASSERT_EQ(got_theirs.size(), 1u);
  EXPECT_EQ(got_mine[0], std::make_pair(std::string("hallo 'ü'"), true));
  EXPECT_EQ(got_theirs[0], std::make_pair(std::string("hallo 'ü'"), false));
}

TEST_F(PgTest, AdvisoryLockHasOneHolder) {
  auto other = open_postgres(schema->conninfo, 1);
  auto* a = dynamic_cast<postgres::PgEngine*>(engine.get());
  auto* b = dynamic_cast<postgres::PgEngine*>(other.get());
  std::random_device rd;
  // The key comes from two random_device draws, so runs sharing a cluster are unlikely to contend
  // for it.
  std::int64_t key = (static_cast<std::int64_t>(rd()) << 20) ^ rd();
  EXPECT_TRUE(a->hold_advisory_lock(key));
  EXPECT_FALSE(b->hold_advisory_lock(key));
  // Calling again while holding the lock must keep returning true.
  EXPECT_TRUE(a->hold_advisory_lock(key));  // still held
  // Closing the engine drops its dedicated connection, and with it the session-level lock.
  engine->close();                          // the holder goes away …
  EXPECT_TRUE(b->hold_advisory_lock(key));  // … and the other server takes over
}

// Port 1 is not expected to accept connections, and connect_timeout bounds the wait. The failure
// must be status 503, and its message must not contain the password from the conninfo.
TEST(PgOpen, UnreachableServerIsAnErrorWithoutTheConninfo) {
  try {
    open_postgres("host=127.0.0.1 port=1 dbname=x user=x password=geheim connect_timeout=2", 1);
    FAIL() << "no error";
  } catch (const DbError& e) {
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(std::string(e.what()).find("geheim"), std::string::npos);
  }
}

}  // namespace
}  // namespace kt::db
