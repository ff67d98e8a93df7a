/*
 * Checks that commits written through the gathering VFS inside a WalCommit scope reach the files
 * at once. A second connection on SQLite's default VFS must see each commit as soon as the scope
 * ends, and the database must pass an integrity check after log restarts, truncation, large
 * transactions and reopening. The Db helper turns off automatic checkpoints, so frames stay in the
 * log until a test checkpoints explicitly. late_flushes is a process-wide counter, so every test
 * that checks it needs every earlier scope to have been flushed by its commit's sync.
 */
#include "platform/db/sqlite/wal_vfs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/db/testing.hpp"

namespace kt::db::sqlite {
namespace {

// One connection. Each opening sets WAL mode, synchronous=FULL (WalCommit relies on the commit's
// sync to send the held writes) and wal_autocheckpoint=0.
struct Db {
  sqlite3* h = nullptr;
  Db(const std::string& file, const char* vfs) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK);
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=0");
  }
  ~Db() { sqlite3_close_v2(h); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // Returns the first column of the first row as text, or an empty string when there is no row or
  // the value is NULL.
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
};

// One immediate transaction inserting n rows with keys from..from+n-1, each with a 3000-byte
// random blob; rows_sql(100, 10) inserts keys 100 to 109.
std::string rows_sql(int from, int n) {
  std::string sql = "BEGIN IMMEDIATE;";
  for (int i = from; i < from + n; ++i) sql += "INSERT INTO t VALUES (" + std::to_string(i) + ", randomblob(3000));";
  return sql + "COMMIT;";
}

TEST(WalVfs, GatheredCommitIsOnDiskAndVisibleAtOnce) {
  testing::TempDir dir;
  std::string file = (dir / "w.db").string();
  // A null name would mean registration failed and the writer would silently use the default VFS,
  // testing nothing.
  ASSERT_NE(wal_vfs_name(), nullptr);
  Db writer(file, wal_vfs_name());
  Db reader(file, nullptr);  // SQLite's own VFS: sees exactly what is in the files
  writer.exec("CREATE TABLE t (x INTEGER PRIMARY KEY, pad BLOB)");
  // Round r inserts keys 100+10r to 109+10r, so the count after round r is 10(r+1): 10 after round
  // 0, 200 after round 19.
  for (int round = 0; round < 20; ++round) {
    {
      WalCommit commit;
      writer.exec(rows_sql(100 + round * 10, 10));
    }
    // Checked after the scope has closed, from a connection that reads only what is in the files.
    EXPECT_EQ(reader.text("SELECT count(*) FROM t"), std::to_string((round + 1) * 10));
  }
  EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(WalCommit::late_flushes(), 0);
}

TEST(WalVfs, RestartedLogStaysConsistent) {
  testing::TempDir dir;
  std::string file = (dir / "w.db").string();
  Db writer(file, wal_vfs_name());
  Db reader(file, nullptr);
  writer.exec("CREATE TABLE t (x INTEGER PRIMARY KEY, pad BLOB)");
  for (int round = 0; round < 10; ++round) {
    writer.exec("PRAGMA wal_checkpoint(" + std::string(round % 2 ? "TRUNCATE" : "RESTART") + ")");
    // The next commit writes a new log header in front of its frames.
    WalCommit commit;
    writer.exec(rows_sql(round * 10, 5));
    // Round r inserts keys 10r to 10r+4, so the count after round r is 5(r+1).
    EXPECT_EQ(reader.text("SELECT count(*) FROM t"), std::to_string((round + 1) * 5));
  }
  EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
}

// 30 transactions of 40 rows (keys 0 to 1199), a passive checkpoint, then 3 rows (keys 5000 to
// 5002) committed outside any WalCommit, where writes pass straight through: 1203 rows when the
// file is reopened.
TEST(WalVfs, LargeTransactionsAndCheckpointsSurviveReopening) {
  testing::TempDir dir;
  std::string file = (dir / "w.db").string();
  {
    Db writer(file, wal_vfs_name());
    writer.exec("CREATE TABLE t (x INTEGER PRIMARY KEY, pad BLOB)");
    for (int i = 0; i < 30; ++i) {
      WalCommit commit;
      writer.exec(rows_sql(i * 40, 40));  // large transactions spill pages before the commit
    }
    writer.exec("PRAGMA wal_checkpoint(PASSIVE)");
    writer.exec(rows_sql(5000, 3));
  }
  // Opened after the writer has closed, through the default VFS, so only what reached the files
  // counts.
  Db again(file, nullptr);
  EXPECT_EQ(again.text("SELECT count(*) FROM t"), "1203");
  EXPECT_EQ(again.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(WalCommit::late_flushes(), 0);
}

}  // namespace
}  // namespace kt::db::sqlite
