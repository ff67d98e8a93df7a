#pragma once
// A thin layer over SQLite's default VFS for the write-ahead log of the group writer.
//
// SQLite writes every WAL frame as two calls (a 24-byte header, then the page), so a commit of
// 30 pages costs 60 pwrite calls, and with synchronous=FULL it then syncs the log before the
// commit returns. Inside a WalCommit scope the log writes of the commit are collected and handed
// to the kernel in one pwrite when SQLite syncs the log (it does so at every commit, before the
// commit becomes visible to other connections), and the sync itself may be left to the caller:
// the frames are in the kernel, the caller runs fdatasync on the log before it reports the
// commit as done, and meanwhile the next transaction can already run.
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
  // defer_sync: the commit's sync of the log becomes the caller's duty (owed_sync_fd()).
  explicit WalCommit(bool defer_sync);
  ~WalCommit();
  WalCommit(const WalCommit&) = delete;
  WalCommit& operator=(const WalCommit&) = delete;

  // After the commit: a descriptor of the log that must be fdatasync'ed before the commit may be
  // reported durable, or -1 when SQLite synced the log itself. It does so for the first sync of
  // a log file, for the sync right after a rewritten log header (a restarted log keeps SQLite's
  // own order of syncs) and for every sync after the first of a scope (a checkpoint's, which
  // then covers the commit too). Valid as long as the connection.
  int owed_sync_fd() const;

  // Scopes that ended with writes still held (a commit that did not sync): should stay 0.
  static long late_flushes();
};

}  // namespace kt::db::sqlite
