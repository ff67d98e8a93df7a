#include "platform/db/sqlite/wal_vfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace kt::db::sqlite {
namespace {

sqlite3_vfs* g_base = nullptr;  // the default VFS underneath ("unix")
sqlite3_vfs g_vfs;
std::atomic<long> g_late_flushes{0};

// A write-ahead log opened through this VFS. SQLite allocates szOsFile bytes per file: this
// header, then the base VFS's own file object.
struct WalFile {
  sqlite3_file base;        // pMethods = &kWalMethods
  sqlite3_file* real;       // the base VFS's file, right behind this struct
  std::string pending;      // gathered writes, contiguous from pending_at
  sqlite3_int64 pending_at = 0;
  int fd = -1;              // our own descriptor of the same file, for writes in one call
};
constexpr int kHeader = static_cast<int>((sizeof(WalFile) + 15) / 16 * 16);
constexpr std::size_t kMaxPending = 8u << 20;  // a huge transaction goes out in pieces

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<WalFile*>(f)->real; }

// The scope of this thread: whether it gathers, and which log holds its writes.
thread_local bool t_gather = false;
thread_local WalFile* t_holding = nullptr;

// Sends what is held, in one pwrite on our own descriptor (SQLite's own write call takes at
// most 128 KiB at a time), or in pieces through SQLite's file without one.
int write_all(WalFile* w, const char* p, std::size_t n, sqlite3_int64 off) {
  if (w->fd < 0) {
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t done = 0; done < n; done += kPiece) {
      int len = static_cast<int>(std::min(kPiece, n - done));
      int rc = w->real->pMethods->xWrite(w->real, p + done, len, off + static_cast<sqlite3_int64>(done));
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }
  while (n > 0) {
    ssize_t k = ::pwrite(w->fd, p, n, off);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    if (k == 0) return SQLITE_FULL;
    p += k;
    n -= static_cast<std::size_t>(k);
    off += k;
  }
  return SQLITE_OK;
}

int flush(WalFile* w) {
  if (w->pending.empty()) return SQLITE_OK;
  int rc = write_all(w, w->pending.data(), w->pending.size(), w->pending_at);
  w->pending.clear();
  if (t_holding == w) t_holding = nullptr;
  return rc;
}

int flush(sqlite3_file* f) { return flush(reinterpret_cast<WalFile*>(f)); }

int wal_close(sqlite3_file* f) {
  auto* w = reinterpret_cast<WalFile*>(f);
  int rc = flush(w);
  int rc2 = w->real->pMethods ? w->real->pMethods->xClose(w->real) : SQLITE_OK;
  if (t_holding == w) t_holding = nullptr;
  if (w->fd >= 0) ::close(w->fd);
  w->~WalFile();
  return rc != SQLITE_OK ? rc : rc2;
}

int wal_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}

int wal_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  auto* w = reinterpret_cast<WalFile*>(f);
  if (!t_gather || (t_holding && t_holding != w)) {
    if (int rc = flush(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xWrite(w->real, buf, n, off);
  }
  if (!w->pending.empty() && off != w->pending_at + static_cast<sqlite3_int64>(w->pending.size())) {
    // Not an append to what is held (SQLite rewrites a frame of the same transaction in place):
    // send what is held first, so the kernel sees the writes in SQLite's order.
    if (int rc = flush(w); rc != SQLITE_OK) return rc;
  }
  if (w->pending.empty()) w->pending_at = off;
  w->pending.append(static_cast<const char*>(buf), static_cast<std::size_t>(n));
  t_holding = w;
  if (w->pending.size() >= kMaxPending) return flush(w);
  return SQLITE_OK;
}

int wal_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}

int wal_sync(sqlite3_file* f, int flags) {
  auto* w = reinterpret_cast<WalFile*>(f);
  if (int rc = flush(w); rc != SQLITE_OK) return rc;
  return w->real->pMethods->xSync(w->real, flags);
}

int wal_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}

int wal_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int wal_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int wal_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }

int wal_file_control(sqlite3_file* f, int op, void* arg) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}

int wal_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int wal_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }

int wal_shm_map(sqlite3_file* f, int pg, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), pg, size, extend, out);
}
int wal_shm_lock(sqlite3_file* f, int off, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), off, n, flags);
}
void wal_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int wal_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int wal_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int wal_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

const sqlite3_io_methods kWalMethods = {
    3,           wal_close,        wal_read,  wal_write,         wal_truncate,       wal_sync,
    wal_file_size, wal_lock,       wal_unlock, wal_check_reserved, wal_file_control, wal_sector_size,
    wal_device,  wal_shm_map,      wal_shm_lock, wal_shm_barrier, wal_shm_unmap,     wal_fetch,
    wal_unfetch,
};

// Only write-ahead logs get the layer; every other file is the base VFS's own object, placed in
// the same memory, so reads of the database (mmap, shared memory) pay nothing.
int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  if (!(flags & SQLITE_OPEN_WAL)) return g_base->xOpen(g_base, name, f, flags, out_flags);
  auto* w = new (f) WalFile();
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeader);
  std::memset(w->real, 0, static_cast<std::size_t>(g_base->szOsFile));
  int rc = g_base->xOpen(g_base, name, w->real, flags, out_flags);
  if (rc != SQLITE_OK || !w->real->pMethods || w->real->pMethods->iVersion < 3) {
    if (rc == SQLITE_OK && w->real->pMethods) {
      // A base VFS without shared memory or mmap methods: keep its own object unwrapped.
      w->real->pMethods->xClose(w->real);
      rc = SQLITE_CANTOPEN;
    }
    w->~WalFile();
    f->pMethods = nullptr;
    return rc;
  }
  // A descriptor of our own for writes larger than SQLite's write call takes (same file: SQLite
  // just opened it by this name and keeps it open as long as this object lives). Without it the
  // gathered writes go out in pieces through SQLite's file.
  w->fd = ::open(name, O_RDWR | O_CLOEXEC);
  w->base.pMethods = &kWalMethods;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_base->xDelete(g_base, name, sync_dir); }
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int vfs_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* vfs_dlopen(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void vfs_dlerror(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*vfs_dlsym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_base->xDlSym(g_base, h, sym); }
void vfs_dlclose(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int vfs_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int vfs_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int vfs_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int vfs_last_error(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int vfs_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }
int vfs_set_syscall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return g_base->xSetSystemCall(g_base, name, p);
}
sqlite3_syscall_ptr vfs_get_syscall(sqlite3_vfs*, const char* name) { return g_base->xGetSystemCall(g_base, name); }
const char* vfs_next_syscall(sqlite3_vfs*, const char* name) { return g_base->xNextSystemCall(g_base, name); }

}  // namespace

const char* wal_vfs_name() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    g_base = sqlite3_vfs_find(nullptr);
    if (!g_base) return;
    std::memset(&g_vfs, 0, sizeof g_vfs);
    g_vfs.iVersion = std::min(g_base->iVersion, 3);
    g_vfs.szOsFile = std::max(g_base->szOsFile, kHeader + g_base->szOsFile);
    g_vfs.mxPathname = g_base->mxPathname;
    g_vfs.zName = "kt-wal";
    g_vfs.xOpen = vfs_open;
    g_vfs.xDelete = vfs_delete;
    g_vfs.xAccess = vfs_access;
    g_vfs.xFullPathname = vfs_full_pathname;
    g_vfs.xDlOpen = g_base->xDlOpen ? vfs_dlopen : nullptr;
    g_vfs.xDlError = g_base->xDlError ? vfs_dlerror : nullptr;
    g_vfs.xDlSym = g_base->xDlSym ? vfs_dlsym : nullptr;
    g_vfs.xDlClose = g_base->xDlClose ? vfs_dlclose : nullptr;
    g_vfs.xRandomness = vfs_randomness;
    g_vfs.xSleep = vfs_sleep;
    g_vfs.xCurrentTime = vfs_current_time;
    g_vfs.xGetLastError = g_base->xGetLastError ? vfs_last_error : nullptr;
    if (g_vfs.iVersion >= 2) g_vfs.xCurrentTimeInt64 = g_base->xCurrentTimeInt64 ? vfs_current_time64 : nullptr;
    if (g_vfs.iVersion >= 3) {
      g_vfs.xSetSystemCall = g_base->xSetSystemCall ? vfs_set_syscall : nullptr;
      g_vfs.xGetSystemCall = g_base->xGetSystemCall ? vfs_get_syscall : nullptr;
      g_vfs.xNextSystemCall = g_base->xNextSystemCall ? vfs_next_syscall : nullptr;
    }
    if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) g_base = nullptr;
  });
  // Without a base VFS (never on Linux) connections fall back to SQLite's default.
  return g_base ? g_vfs.zName : nullptr;
}

WalCommit::WalCommit() { t_gather = true; }

WalCommit::~WalCommit() {
  t_gather = false;
  if (WalFile* w = t_holding) {
    // Only reached if the commit did not sync the log (synchronous below FULL): send it now.
    g_late_flushes.fetch_add(1, std::memory_order_relaxed);
    if (flush(w) != SQLITE_OK) std::fprintf(stderr, "db: writing the write-ahead log failed\n");
  }
}

long WalCommit::late_flushes() { return g_late_flushes.load(std::memory_order_relaxed); }

}  // namespace kt::db::sqlite
