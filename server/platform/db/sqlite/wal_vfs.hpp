#pragma once
// A thin layer over SQLite's default VFS for the write-ahead log of the group writer.
//
// SQLite writes every WAL frame as two calls (a 24-byte header, then the page), so a commit of
// 30 pages costs 60 pwrite calls, and with synchronous=FULL it then syncs the log before the
// commit returns. Inside a WalCommit scope the log writes of the commit are collected and handed
// to the kernel in one pwrite when SQLite syncs the log (it does so at every commit, before the
// commit becomes visible to other connections).
//
// Everything else passes straight through (the database file, its shared memory and every other
// connection's log writes are untouched), so the files are ordinary SQLite files.
#include <sqlite3.h>

namespace kt::db::sqlite {

// Name of the VFS to pass to sqlite3_open_v2; registered with SQLite on first use. nullptr (the
// default VFS) if it could not be registered.
const char* wal_vfs_name();

// Around one COMMIT on a connection opened through the VFS with synchronous=FULL (never
// lower: the commit's sync is what sends the collected writes).
class WalCommit {
 public:
  WalCommit();
  ~WalCommit();
  WalCommit(const WalCommit&) = delete;
  WalCommit& operator=(const WalCommit&) = delete;

  // Scopes that ended with writes still held (a commit that did not sync): should stay 0.
  static long late_flushes();
};

}  // namespace kt::db::sqlite
