/*
 * Tests for the SQLite engine that run real SQL against a temporary database file. Each test
 * drives statements through the fixture's run helper or through with_transaction, then checks the
 * results, the error mapping, the SQL the dialect renders, and how concurrent writers, nested
 * transactions, backups and a killed process behave. The fixture declares the temporary directory
 * before the engine, so the directory is created before the engine and outlives it.
 */
#include "platform/db/sqlite/sqlite_engine.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <atomic>
#include <thread>

#include "platform/db/testing.hpp"

namespace kt::db {
namespace {

struct SqliteTest : ::testing::Test {
  testing::TempDir dir;
  // Initialised after dir because it opens a file inside it; swapping the two member declarations
  // would open the database in a directory that does not exist yet.
  std::unique_ptr<Engine> engine = open_sqlite(dir / "t.db", 2);

  // Each call acquires a connection and hands it back when the handle goes out of scope at return,
  // so consecutive run calls need not share a connection.
  Result run(std::string_view sql, const Params& p = {}) {
    auto c = engine->acquire();
    return c->query(sql, p);
  }
  // Only DbError is caught; any other exception escapes and fails the test.
  DbError error_of(std::string_view sql, const Params& p = {}) {
    try {
      run(sql, p);
    } catch (const DbError& e) {
      return e;
    }
    ADD_FAILURE() << "no error for " << sql;
    // A placeholder error lets the calling test keep going after ADD_FAILURE, so one missing error
    // does not hide the later checks.
    return DbError(0, "", "");
  }
};

TEST_F(SqliteTest, RoundTripsEveryValueKind) {
  run("CREATE TABLE v (i INTEGER, r REAL, t TEXT, b INTEGER, n TEXT)");
  // Mixes multi-byte UTF-8 with single and double quotes to show that binding text needs no
  // escaping.
  std::string unicode = "Grüße ẞ \xF0\x9F\x98\x80 'quoted' \"dq\"";
  auto ins = run("INSERT INTO v VALUES (?, ?, ?, ?, ?)",
                 {std::int64_t{-9223372036854775807 - 1}, 1.5, unicode, true, std::monostate{}});
  EXPECT_EQ(ins.changes, 1);
  run("INSERT INTO v VALUES (?, ?, ?, ?, ?)", {std::int64_t{9223372036854775807}, -0.25, std::string(), false,
                                               std::string("x")});
  auto r = run("SELECT i, r, t, b, n FROM v ORDER BY i");
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.columns, (std::vector<std::string>{"i", "r", "t", "b", "n"}));
  EXPECT_EQ(std::get<std::int64_t>(r.rows[0][0]), INT64_MIN);
  EXPECT_EQ(std::get<double>(r.rows[0][1]), 1.5);
  EXPECT_EQ(std::get<std::string>(r.rows[0][2]), unicode);
  // A bound true comes back as the integer 1, not as a bool.
  EXPECT_EQ(std::get<std::int64_t>(r.rows[0][3]), 1);
  EXPECT_TRUE(is_null(r.rows[0][4]));
  EXPECT_EQ(std::get<std::int64_t>(r.rows[1][0]), INT64_MAX);
  EXPECT_EQ(std::get<std::string>(r.rows[1][2]), "");
  EXPECT_EQ(std::get<std::int64_t>(r.rows[1][3]), 0);
  EXPECT_EQ(run("SELECT count(*) FROM v").scalar_int(), 2);
  EXPECT_EQ(run("SELECT t FROM v WHERE i = ?", {std::int64_t{INT64_MAX}}).scalar_text(), "");
  EXPECT_EQ(run("UPDATE v SET n = 'y'").changes, 2);
  // A read statement reports zero changes, so a count is not mistaken for rows changed.
  EXPECT_EQ(run("SELECT count(*) FROM v").changes, 0);
}

TEST_F(SqliteTest, ErrorsAreMappedLikePostgres) {
  run("CREATE TABLE p (id TEXT NOT NULL, slug TEXT, a TEXT, b TEXT, CONSTRAINT p_pkey PRIMARY KEY (id))");
  run("CREATE UNIQUE INDEX p_slug_key ON p (slug)");
  run("CREATE UNIQUE INDEX p_pair_idx ON p (b, a) WHERE slug IS NOT NULL");
  run("CREATE TABLE c (id TEXT PRIMARY KEY, p_id TEXT NOT NULL CONSTRAINT c_p_id_fkey REFERENCES p (id) ON DELETE "
      "RESTRICT, n INTEGER CONSTRAINT c_n_check CHECK (n > 0))");
  run("INSERT INTO p VALUES ('1', 's', 'x', 'y')");
  run("INSERT INTO c VALUES ('c1', '1', 1)");

  struct Case {
    const char* sql;
    int status;
    const char* code;
    const char* message;
  };
  // Constraint conflicts map to 409, not-null, check and bad-input errors to 400, and anything
  // else to 500 with the generic XX000 message. The last two cases show that an unknown table and
  // a multi-statement string get that same generic message.
  const Case cases[] = {
      {"INSERT INTO p VALUES ('1', 't', NULL, NULL)", 409, "23505",
       "duplicate key value violates unique constraint \"p_pkey\""},
      {"INSERT INTO p VALUES ('2', 's', NULL, NULL)", 409, "23505",
       "duplicate key value violates unique constraint \"p_slug_key\""},
      {"INSERT INTO p VALUES ('3', 'u', 'x', 'y')", 409, "23505",
       "duplicate key value violates unique constraint \"p_pair_idx\""},
      {"INSERT INTO c VALUES ('c2', 'nope', 1)", 409, "23503",
       "insert or update on table \"c\" violates foreign key constraint"},
      {"UPDATE c SET p_id = 'nope'", 409, "23503", "insert or update on table \"c\" violates foreign key constraint"},
      {"DELETE FROM p WHERE id = '1'", 409, "23503", "update or delete on table \"p\" violates foreign key constraint"},
      {"INSERT INTO c (id, n) VALUES ('c3', 1)", 400, "23502",
       "null value in column \"p_id\" of relation \"c\" violates not-null constraint"},
      {"INSERT INTO c VALUES ('c4', '1', -1)", 400, "23514",
       "new row for relation \"c\" violates check constraint \"c_n_check\""},
      {"SELECT kt_like('a', 'a\\')", 400, "22025", "LIKE pattern must not end with escape character"},
      {"SELECT kt_json_contains('{', '{}')", 400, "22P02", "invalid input syntax for type json"},
      {"SELECT * FROM no_such_table", 500, "XX000", "internal database error"},
      {"SELECT 1; DROP TABLE p", 500, "XX000", "internal database error"},
  };
  for (const auto& c : cases) {
    auto e = error_of(c.sql);
    EXPECT_EQ(e.status, c.status) << c.sql;
    EXPECT_EQ(e.code, c.code) << c.sql;
    EXPECT_EQ(std::string(e.what()), c.message) << c.sql;
  }
  // For a unique violation the error also carries the index name, here p_slug_key, in its
  // constraint field.
  EXPECT_EQ(error_of(cases[1].sql).constraint, "p_slug_key");
  // Only the first insert is left, so each failing statement left nothing behind.
  EXPECT_EQ(run("SELECT count(*) FROM p").scalar_int(), 1);  // nothing of the failed statements stayed
}

TEST_F(SqliteTest, WrongParameterCountIsAnError) {
  // One placeholder with no bound value is rejected as a 500. The next line shows that a matching
  // count works: 2 + 3 = 5.
  auto e = error_of("SELECT ?", {});
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(run("SELECT ? + ?", {std::int64_t{2}, std::int64_t{3}}).scalar_int(), 5);
}

TEST_F(SqliteTest, SqlFunctions) {
  // kt_ilike matches without regard to case and treats the ß in the value as equal to SS in the
  // pattern. kt_like on the same pair gives 0 because it compares case as written.
  EXPECT_EQ(run("SELECT kt_ilike(?, ?)", {std::string("Hauptstraße"), std::string("%STRASSE")}).scalar_int(), 1);
  EXPECT_EQ(run("SELECT kt_like(?, ?)", {std::string("Hauptstraße"), std::string("%STRASSE")}).scalar_int(), 0);
  EXPECT_EQ(run("SELECT kt_like(?, ?)", {std::string("ABC"), std::string("abc")}).scalar_int(), 0);
  // A NULL operand gives NULL rather than 0, and an integer operand is matched as its text, so 42
  // matches '4%'.
  EXPECT_TRUE(is_null(run("SELECT kt_ilike(NULL, 'a')").rows[0][0]));
  EXPECT_EQ(run("SELECT kt_ilike(42, '4%')").scalar_int(), 1);
  // Pattern per row and one bound pattern over many rows (the compiled pattern is reused).
  run("CREATE TABLE lp (v TEXT, p TEXT)");
  run("INSERT INTO lp VALUES ('Straße', '%STRASSE'), ('abc', 'x%'), ('MÜLLER', 'müller'), ('Maier', 'm_ier')");
  // Row by row: Straße/%STRASSE gives 1, abc/x% gives 0, MÜLLER/müller gives 1 and Maier/m_ier
  // gives 1, which concatenates to "1011".
  EXPECT_EQ(run("SELECT group_concat(kt_ilike(v, p), '') FROM (SELECT * FROM lp ORDER BY rowid)").scalar_text(),
            "1011");
  EXPECT_EQ(run("SELECT group_concat(v, ',') FROM (SELECT v FROM lp WHERE kt_ilike(v, ?) ORDER BY rowid)",
                {std::string("%m%")})
                .scalar_text(),
            "MÜLLER,Maier");
  // The second document's nested array [2] is a subset of [1,2] under the same keys, so
  // containment holds.
  EXPECT_EQ(run("SELECT kt_json_contains(?, ?)", {std::string(R"({"a":{"b":[1,2]}})"), std::string(R"({"a":{"b":[2]}})")})
                .scalar_int(),
            1);
}

TEST_F(SqliteTest, DialectRendersJson) {
  const auto& d = engine->dialect();
  run("CREATE TABLE j (b INTEGER, js TEXT, ts TEXT, dec TEXT)");
  run("INSERT INTO j VALUES (1, '{\"k\":[1,2]}', '2024-05-01T10:00:00.000000+00:00', '12.50')");
  run("INSERT INTO j VALUES (0, NULL, '2024-05-01T10:00:00.120000+00:00', '-3')");
  run("INSERT INTO j VALUES (NULL, 'null', NULL, NULL)");
  std::string obj = d.json_object({{"b", d.json_bool("b")},
                                   {"js", d.json_value("js")},
                                   {"ts", d.json_timestamp("ts")},
                                   {"dec", d.json_decimal("dec")}});
  // The ordering sits in the inner subquery because the aggregate does not order by itself.
  // coalesce turns a NULL aggregate into an empty array.
  auto r = run("SELECT coalesce((SELECT " + d.json_array_agg(obj, "") + " FROM (SELECT * FROM j ORDER BY " +
               d.order_term("b", false, std::nullopt) + ") j), " + d.json_empty_array() + ")");
  // The default ascending order puts NULL last (false, true, null). Timestamps lose trailing
  // fractional zeros: ".120000" becomes ".12" and ".000000" is dropped. Decimal text is emitted as
  // a bare JSON number, so "12.50" stays 12.50.
  EXPECT_EQ(r.scalar_text(),
            R"([{"b":false,"js":null,"ts":"2024-05-01T10:00:00.12+00:00","dec":-3},)"
            R"({"b":true,"js":{"k":[1,2]},"ts":"2024-05-01T10:00:00+00:00","dec":12.50},)"
            R"({"b":null,"js":null,"ts":null,"dec":null}])");
  auto empty = run("SELECT coalesce((SELECT " + d.json_array_agg(obj, "") + " FROM j WHERE 0), " +
                   d.json_empty_array() + ")");
  // json_group_array over no rows yields [] already; either way the client sees an array.
  EXPECT_EQ(empty.scalar_text(), "[]");
  // Every shape the old CASE expression handled comes out the same.
  const std::string old_case =
      "(CASE WHEN ? IS NULL OR length(?) <> 32 THEN ? WHEN substr(?, 21, 6) = '000000' THEN substr(?, 1, 19) || "
      "substr(?, 27) ELSE rtrim(substr(?, 1, 26), '0') || substr(?, 27) END)";
  for (const Value& v : std::vector<Value>{std::string("2024-05-01T10:00:00.000000+00:00"),
                                           std::string("2024-05-01T10:00:00.123456+00:00"),
                                           std::string("2024-05-01T10:00:00.100000+00:00"),
                                           std::string("2024-05-01T10:00:00.000010+00:00"), std::string("2024-05-01"),
                                           std::string(""), std::string("x0000000000000000000000000000000"),
                                           Value{}, std::int64_t{12}}) {
    // old_case has eight placeholders, so Params(8, v) binds the same value to each one. quote()
    // makes NULL, text and integer results differ in the comparison. For example, ".100000+00:00"
    // becomes ".1+00:00", and any value whose length is not 32 comes back unchanged.
    auto want = run("SELECT quote(" + old_case + ")", Params(8, v)).scalar_text();
    auto got = run("SELECT quote(" + d.json_timestamp("?") + ")", {v}).scalar_text();
    EXPECT_EQ(got, want);
  }
  // With no nulls_first given, a descending order puts NULL first, the mirror of the ascending
  // default above.
  EXPECT_EQ(d.order_term("x", true, std::nullopt), "x DESC NULLS FIRST");
  EXPECT_EQ(d.order_term("x", false, true), "x ASC NULLS FIRST");
}

TEST_F(SqliteTest, DecimalsOrderByValue) {
  const auto& d = engine->dialect();
  run("CREATE TABLE m (v TEXT)");
  run("INSERT INTO m VALUES ('9.5'), ('10'), ('-2.25'), ('0.75')");
  auto r = run("SELECT group_concat(v, ' ') FROM (SELECT v FROM m ORDER BY " +
               d.order_term(d.decimal_order("v"), false, std::nullopt) + ")");
  // Comparing the text would put "10" before "9.5". Ordering by decimal_order sorts by numeric
  // value instead.
  EXPECT_EQ(r.scalar_text(), "-2.25 0.75 9.5 10");
  // decimal_order also works on a bound parameter, and only 10 is greater than 9.75.
  auto gt = run("SELECT count(*) FROM m WHERE " + d.decimal_order("v") + " > " + d.decimal_order("?"),
                {std::string("9.75")});
  EXPECT_EQ(gt.scalar_int(), 1);
}

TEST_F(SqliteTest, WideJsonObjectsKeepNullMembers) {
  const auto& d = engine->dialect();
  std::vector<std::pair<std::string, std::string>> pairs;
  // Odd keys get SQL NULL and even keys get their own index, so k149 must be JSON null and k148
  // must be 148. 150 members also checks that a wide object is built whole.
  for (int i = 0; i < 150; ++i) pairs.emplace_back("k" + std::to_string(i), i % 2 ? "NULL" : std::to_string(i));
  auto text = run("SELECT " + d.json_object(pairs)).scalar_text();
  // scalar_text returns an optional, which is checked before it is dereferenced.
  ASSERT_TRUE(text);
  auto obj = boost::json::parse(*text).as_object();
  ASSERT_EQ(obj.size(), 150u);
  EXPECT_TRUE(obj.at("k149").is_null());
  EXPECT_EQ(obj.at("k148").as_int64(), 148);
  EXPECT_EQ(obj.at("k0").as_int64(), 0);
}

TEST_F(SqliteTest, TransactionsCommitAndRollBack) {
  run("CREATE TABLE t (x INTEGER)");
  // The exception thrown inside the callback rolls back the insert and is passed on to the caller
  // unchanged.
  EXPECT_THROW(with_transaction(*engine, true,
                                [](Connection& c) {
                                  c.exec("INSERT INTO t VALUES (1)");
                                  throw std::runtime_error("stop");
                                }),
               std::runtime_error);
  EXPECT_EQ(run("SELECT count(*) FROM t").scalar_int(), 0);
  with_transaction(*engine, true, [](Connection& c) { c.exec("INSERT INTO t VALUES (1)"); });
  EXPECT_EQ(run("SELECT count(*) FROM t").scalar_int(), 1);
  {
    // A connection handed back inside a transaction is rolled back, not leaked into the next user.
    auto c = engine->acquire();
    // The transaction is started and then abandoned without commit; the handle is released at the
    // end of the block.
    c->begin(true);
    c->exec("INSERT INTO t VALUES (2)");
  }
  EXPECT_EQ(run("SELECT count(*) FROM t").scalar_int(), 1);
}

// 4 threads times 50 increments must give exactly 200. Any lost read-modify-write would leave the
// counter lower.
TEST_F(SqliteTest, ConcurrentWritersLoseNoUpdate) {
  run("CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
  run("INSERT INTO counter VALUES (1, 0)");
  constexpr int threads = 4, per_thread = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i)
        with_transaction(*engine, true, [](Connection& c) {
          // Read-modify-write: only safe because the write lock is taken at BEGIN.
          auto n = *c.query("SELECT n FROM counter WHERE id = 1").scalar_int();
          c.exec("UPDATE counter SET n = ? WHERE id = 1", {n + 1});
        });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(run("SELECT n FROM counter").scalar_int(), threads * per_thread);
}

TEST_F(SqliteTest, SharedCommitIsolatesAFailingWriter) {
  run("CREATE TABLE u (email TEXT NOT NULL UNIQUE)");
  run("INSERT INTO u VALUES ('taken@x.test')");
  constexpr int writers = 24;
  std::vector<std::string> outcome(writers);
  std::vector<std::thread> ts;
  for (int i = 0; i < writers; ++i)
    ts.emplace_back([&, i] {
      // Only writer 7 reuses the address that is already taken, so it alone must fail with 23505
      // while the 23 others commit.
      std::string email = i == 7 ? "taken@x.test" : "w" + std::to_string(i) + "@x.test";
      try {
        with_transaction(*engine, true, [&](Connection& c) {
          // A slow first unit lets the others queue up behind it and share its commit.
          if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          c.exec("INSERT INTO u VALUES (?)", {email});
        });
        // Answered means committed: a fresh connection sees the row at once.
        auto seen = engine->acquire()->query("SELECT count(*) FROM u WHERE email = ?", {email}).scalar_int();
        outcome[i] = seen == 1 ? "ok" : "invisible";
      } catch (const DbError& e) {
        outcome[i] = e.code;
      }
    });
  for (auto& t : ts) t.join();
  for (int i = 0; i < writers; ++i) EXPECT_EQ(outcome[i], i == 7 ? "23505" : "ok") << "writer " << i;
  // 23 new rows plus the one inserted beforehand gives 24.
  EXPECT_EQ(run("SELECT count(*) FROM u").scalar_int(), writers);  // 23 new rows + the one taken before
  EXPECT_EQ(run("SELECT count(*) FROM u WHERE email = 'taken@x.test'").scalar_int(), 1);
}

// Odd-numbered writers throw after both of their inserts, so all four of their rows pairs must
// vanish while the even writers' pairs 0,2,4,6 and 100,102,104,106 remain.
TEST_F(SqliteTest, FailedWriterLeavesNoTraceInTheSharedTransaction) {
  run("CREATE TABLE t (x INTEGER)");
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      try {
        with_transaction(*engine, true, [&](Connection& c) {
          c.exec("INSERT INTO t VALUES (?)", {std::int64_t{i}});
          c.exec("INSERT INTO t VALUES (?)", {std::int64_t{100 + i}});
          if (i % 2) throw std::runtime_error("refused");
        });
      } catch (const std::runtime_error&) {
        ++failures;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 4);
  EXPECT_EQ(run("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)").scalar_text(), "0,2,4,6,100,102,104,106");
}

TEST_F(SqliteTest, WriteInsideAWriteJoinsIt) {
  run("CREATE TABLE t (x INTEGER)");
  with_transaction(*engine, true, [&](Connection& c) {
    c.exec("INSERT INTO t VALUES (1)");
    // The inner with_transaction runs while the outer one is still open on the same engine. Its
    // insert becomes part of the outer transaction and is committed with it.
    with_transaction(*engine, true, [](Connection& inner) { inner.exec("INSERT INTO t VALUES (2)"); });
    // A failed inner write is undone alone; the outer one goes on.
    EXPECT_THROW(with_transaction(*engine, true,
                                  [](Connection& inner) {
                                    inner.exec("INSERT INTO t VALUES (3)");
                                    throw std::runtime_error("inner");
                                  }),
                 std::runtime_error);
    // The outer connection sees 1 and 2 but not 3, because only the failed inner write was undone.
    EXPECT_EQ(c.query("SELECT count(*) FROM t").scalar_int(), 2);
  });
  EXPECT_EQ(run("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)").scalar_text(), "1,2");
}

TEST_F(SqliteTest, BackupIsAReadableCopy) {
  run("CREATE TABLE t (x TEXT)");
  run("INSERT INTO t VALUES ('eins'), ('zwei')");
  auto file = dir / "copy.db";
  // The copy is taken before 'drei' is inserted, so it must hold only the first two rows.
  engine->backup_to(file);
  run("INSERT INTO t VALUES ('drei')");
  auto copy = open_sqlite(file, 1);
  auto c = copy->acquire();
  EXPECT_EQ(c->query("SELECT group_concat(x, ',') FROM t").scalar_text(), "eins,zwei");
  // No ".part" file is left next to the copy once backup_to returns.
  EXPECT_FALSE(std::filesystem::exists(dir / "copy.db.part"));
}

TEST_F(SqliteTest, CommittedWriteSurvivesKill) {
  run("CREATE TABLE t (x TEXT)");
  // The engine is closed before fork so the child opens the database itself instead of sharing the
  // parent's handles.
  engine->close();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto e = open_sqlite(dir / "t.db", 1);
    // Several commits: after the first, the group writer syncs the log itself after each commit.
    for (int i = 0; i < 20; ++i)
      with_transaction(*e, true, [](Connection& c) { c.exec("INSERT INTO t VALUES ('committed')"); });
    char ok = 'k';
    // _exit leaves the forked child without running the parent's exit handlers or test teardown.
    if (write(fds[1], &ok, 1) != 1) _exit(2);
    auto c = e->acquire();
    // An open, uncommitted write is held while the child waits to be killed; it must not appear
    // after reopening.
    c->begin(true);
    c->exec("INSERT INTO t VALUES ('uncommitted')");
    // pause keeps the child alive until SIGKILL arrives, so the kill hits a process with a
    // transaction in flight.
    for (;;) pause();
  }
  char buf = 0;
  // Blocks until the child reports all 20 commits, so the kill never lands before they are done.
  ASSERT_EQ(read(fds[0], &buf, 1), 1);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  auto reopened = open_sqlite(dir / "t.db", 1);
  auto c = reopened->acquire();
  EXPECT_EQ(c->query("SELECT count(*) FROM t WHERE x = 'committed'").scalar_int(), 20);
  // The total equals the committed count, so the uncommitted insert was lost with the killed
  // process.
  EXPECT_EQ(c->query("SELECT count(*) FROM t").scalar_int(), 20);
}

}  // namespace
}  // namespace kt::db
