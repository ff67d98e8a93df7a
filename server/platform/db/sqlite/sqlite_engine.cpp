#include "platform/db/sqlite/sqlite_engine.hpp"

#include <sqlite3.h>

#include <unistd.h>
#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/db/sqlite/wal_vfs.hpp"
#include "platform/db/text_match.hpp"

namespace kt::db::sqlite {
namespace {

// ---- SQL functions ------------------------------------------------------------------------
// Errors raised inside functions carry "kt:<code>:<message>" so the engine can answer with the
// matching client error instead of a generic failure.
constexpr std::string_view kFnErrorPrefix = "kt:";

std::string_view arg_text(sqlite3_value* v) {
  auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

template <bool CaseInsensitive>
void fn_like(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  try {
    // The pattern is usually a bound constant: compile it once per statement run.
    if (auto* p = static_cast<LikePattern*>(sqlite3_get_auxdata(ctx, 1))) {
      sqlite3_result_int(ctx, p->matches(arg_text(argv[0])));
      return;
    }
    auto p = std::make_unique<LikePattern>(arg_text(argv[1]), CaseInsensitive);
    sqlite3_result_int(ctx, p->matches(arg_text(argv[0])));
    sqlite3_set_auxdata(ctx, 1, p.release(), [](void* x) { delete static_cast<LikePattern*>(x); });
  } catch (const PatternError& e) {
    sqlite3_result_error(ctx, ("kt:22025:" + std::string(e.what())).c_str(), -1);
  } catch (...) {
    sqlite3_result_error_nomem(ctx);
  }
}

void fn_json_contains(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  try {
    boost::system::error_code ec1, ec2;
    auto left = boost::json::parse(arg_text(argv[0]), ec1);
    auto right = boost::json::parse(arg_text(argv[1]), ec2);
    if (ec1 || ec2) {
      sqlite3_result_error(ctx, "kt:22P02:invalid input syntax for type json", -1);
      return;
    }
    sqlite3_result_int(ctx, json_contains(left, right));
  } catch (...) {
    sqlite3_result_error_nomem(ctx);
  }
}

// A stored timestamp "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" as clients get it: the fraction without
// trailing zeros, no fraction at all when it is zero. Anything else (NULL, other lengths, other
// types) passes unchanged. One call per value instead of a CASE of five text functions.
void fn_json_timestamp(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  if (sqlite3_value_type(v) != SQLITE_TEXT) {
    sqlite3_result_value(ctx, v);
    return;
  }
  auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  int n = sqlite3_value_bytes(v);
  bool ascii = p && n == 32 && std::all_of(p, p + n, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    sqlite3_result_value(ctx, v);
    return;
  }
  char out[32];
  int end = 26;  // end of the fraction
  if (std::memcmp(p + 20, "000000", 6) == 0) {
    end = 19;  // drop the dot as well
  } else {
    while (end > 0 && p[end - 1] == '0') --end;
  }
  std::memcpy(out, p, static_cast<std::size_t>(end));
  std::memcpy(out + end, p + 26, 6);
  sqlite3_result_text(ctx, out, end + 6, SQLITE_TRANSIENT);
}

void register_functions(sqlite3* db) {
  int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  sqlite3_create_function_v2(db, "kt_like", 2, flags, nullptr, fn_like<false>, nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(db, "kt_ilike", 2, flags, nullptr, fn_like<true>, nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(db, "kt_json_contains", 2, flags, nullptr, fn_json_contains, nullptr, nullptr,
                             nullptr);
  sqlite3_create_function_v2(db, "kt_json_timestamp", 1, flags, nullptr, fn_json_timestamp, nullptr, nullptr,
                             nullptr);
}

// ---- error mapping ------------------------------------------------------------------------

std::string upper_word(std::string_view s, std::size_t& i) {
  while (i < s.size() && !std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
  std::string w;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_'))
    w += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i++])));
  return w;
}

// Which kind of write the statement is and the table it targets, for error messages only.
struct Target {
  std::string kind;  // INSERT | UPDATE | DELETE | ""
  std::string table;
};

Target statement_target(std::string_view sql) {
  std::size_t i = 0;
  Target t;
  // Skip a leading WITH … by looking for the first write keyword.
  while (i < sql.size()) {
    std::string w = upper_word(sql, i);
    if (w.empty()) break;
    if (w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "REPLACE") {
      t.kind = w == "REPLACE" ? "INSERT" : w;
      break;
    }
  }
  if (t.kind.empty()) return t;
  // Next identifier after INTO / FROM / OR xxx
  while (i < sql.size()) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (i >= sql.size()) break;
    if (sql[i] == '"') {
      std::string name;
      for (++i; i < sql.size(); ++i) {
        if (sql[i] == '"') {
          if (i + 1 < sql.size() && sql[i + 1] == '"') {
            name += '"';
            ++i;
          } else {
            break;
          }
        } else {
          name += sql[i];
        }
      }
      t.table = name;
      break;
    }
    std::size_t start = i;
    std::string w = upper_word(sql, i);
    if (w == "INTO" || w == "FROM" || w == "OR" || w == "ROLLBACK" || w == "ABORT" || w == "REPLACE" ||
        w == "FAIL" || w == "IGNORE")
      continue;
    t.table = std::string(sql.substr(start, i - start));
    while (!t.table.empty() && std::isspace(static_cast<unsigned char>(t.table.front()))) t.table.erase(0, 1);
    break;
  }
  return t;
}

// "UNIQUE constraint failed: t.a, t.b" → table t, columns {a, b}
void parse_columns(std::string_view msg, std::string& table, std::vector<std::string>& cols) {
  auto colon = msg.find(": ");
  if (colon == std::string_view::npos) return;
  std::string_view rest = msg.substr(colon + 2);
  while (!rest.empty()) {
    auto comma = rest.find(", ");
    std::string_view item = rest.substr(0, comma);
    auto dot = item.find('.');
    if (dot != std::string_view::npos) {
      table = std::string(item.substr(0, dot));
      cols.emplace_back(item.substr(dot + 1));
    } else {
      cols.emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 2);
  }
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// ---- connection and pool ------------------------------------------------------------------

class SqliteConnection;

struct Pool {
  std::filesystem::path file;
  std::mutex mu;
  std::vector<SqliteConnection*> idle;
  std::size_t keep = 5;
  bool closed = false;
  std::shared_ptr<const std::function<void(DbError&)>> error_hook;

  void apply_hook(DbError& e) {
    std::shared_ptr<const std::function<void(DbError&)>> h;
    {
      std::lock_guard lk(mu);
      h = error_hook;
    }
    if (h && *h) (*h)(e);
  }
};

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(std::shared_ptr<Pool> pool, sqlite3* db) : pool_(std::move(pool)), db_(db) {}
  ~SqliteConnection() override {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  static SqliteConnection* open(std::shared_ptr<Pool> pool) {
    // Memory statistics take one process-wide mutex on every allocation, which serialises the
    // request threads; nothing here reads them. Only possible before SQLite initialises.
    static const bool configured = [] {
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
      return true;
    }();
    (void)configured;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(pool->file.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, wal_vfs_name());
    if (rc != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close_v2(db);
      throw std::runtime_error("cannot open database " + pool->file.string() + ": " + msg);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 10000);
    char* err = nullptr;
    rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL; "
                      "PRAGMA mmap_size=268435456;", nullptr,
                      nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      sqlite3_close_v2(db);
      throw std::runtime_error("cannot configure database " + pool->file.string() + ": " + msg);
    }
    register_functions(db);
    return new SqliteConnection(std::move(pool), db);
  }

  static void release(Connection* c) {
    auto* self = static_cast<SqliteConnection*>(c);
    if (self->in_transaction()) {
      try {
        self->rollback();
      } catch (...) {
      }
    }
    auto pool = self->pool_;
    {
      std::lock_guard lk(pool->mu);
      if (!pool->closed && pool->idle.size() < pool->keep) {
        pool->idle.push_back(self);
        return;
      }
    }
    delete self;
  }

  void begin(bool write) override { query(write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  void commit() override { query("COMMIT"); }
  void rollback() override {
    if (in_transaction()) query("ROLLBACK");
  }
  bool in_transaction() const override { return sqlite3_get_autocommit(db_) == 0; }
  const Dialect& dialect() const override { return sqlite::dialect(); }

  void execute_script(std::string_view sql) override {
    char* err = nullptr;
    std::string text(sql);
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    if (rc != SQLITE_OK) throw map_error(rc, msg, text);
  }

  Result query(std::string_view sql, const Params& params = {}) override {
    sqlite3_stmt* st = prepare_bound(sql, params);
    Result res;
    if (!st) return res;  // empty statement
    int ncol = sqlite3_column_count(st);
    res.columns.reserve(ncol);
    for (int c = 0; c < ncol; ++c) res.columns.emplace_back(sqlite3_column_name(st, c));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row row;
      row.values.reserve(ncol);
      for (int c = 0; c < ncol; ++c) row.values.push_back(column(st, c));
      res.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      std::string msg = sqlite3_errmsg(db_);
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      throw map_error(rc, msg, sql);
    }
    res.changes = sqlite3_stmt_readonly(st) ? 0 : sqlite3_changes64(db_);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return res;
  }

  std::int64_t append_json_rows(std::string_view sql, const Params& params, std::string& out) override {
    sqlite3_stmt* st = prepare_bound(sql, params);
    if (!st) return 0;
    std::int64_t n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (n++) out += ',';
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      if (p) out.append(p, static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
      else out += "null";
    }
    if (rc != SQLITE_DONE) {
      std::string msg = sqlite3_errmsg(db_);
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      throw map_error(rc, msg, sql);
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return n;
  }

  sqlite3* handle() { return db_; }

 private:
  // The cached statement for sql with params bound; nullptr for an empty statement.
  sqlite3_stmt* prepare_bound(std::string_view sql, const Params& params) {
    sqlite3_stmt* st = prepare(sql);
    if (!st) return nullptr;
    if (sqlite3_bind_parameter_count(st) != static_cast<int>(params.size())) {
      sqlite3_reset(st);
      std::fprintf(stderr, "db: statement expects %d parameters, got %zu\n", sqlite3_bind_parameter_count(st),
                   params.size());
      throw DbError(500, "XX000", "internal database error");
    }
    for (std::size_t i = 0; i < params.size(); ++i) bind(st, static_cast<int>(i + 1), params[i]);
    return st;
  }

  sqlite3_stmt* prepare(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
    std::string key(sql);
    if (cache_.size() >= 256) {
      // Generated SQL varies; a full reset keeps memory bounded without bookkeeping.
      for (auto& [s, st] : cache_) sqlite3_finalize(st);
      cache_.clear();
    }
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                &tail);
    if (rc != SQLITE_OK) {
      std::string msg = sqlite3_errmsg(db_);
      throw map_error(rc, msg, sql);
    }
    // Exactly one statement per call: trailing text would be ignored silently otherwise.
    for (const char* p = tail; p && *p; ++p) {
      if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
        sqlite3_finalize(st);
        std::fprintf(stderr, "db: more than one statement in a query\n");
        throw DbError(500, "XX000", "internal database error");
      }
    }
    if (st) cache_.emplace(std::move(key), st);
    return st;
  }

  static void bind(sqlite3_stmt* st, int i, const Value& v) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) sqlite3_bind_null(st, i);
          else if constexpr (std::is_same_v<T, std::int64_t>) sqlite3_bind_int64(st, i, x);
          else if constexpr (std::is_same_v<T, double>) sqlite3_bind_double(st, i, x);
          else if constexpr (std::is_same_v<T, bool>) sqlite3_bind_int(st, i, x ? 1 : 0);
          else sqlite3_bind_text64(st, i, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
        },
        v);
  }

  static Value column(sqlite3_stmt* st, int c) {
    switch (sqlite3_column_type(st, c)) {
      case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(st, c));
      case SQLITE_FLOAT: return sqlite3_column_double(st, c);
      case SQLITE_NULL: return std::monostate{};
      case SQLITE_BLOB: {
        auto p = static_cast<const char*>(sqlite3_column_blob(st, c));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
      }
      default: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
      }
    }
  }

  // Name of the unique index on `table` covering exactly `cols`, PostgreSQL style.
  std::string unique_name(const std::string& table, const std::vector<std::string>& cols) {
    std::vector<std::string> want = cols;
    std::sort(want.begin(), want.end());
    try {
      auto idx = query("SELECT name, origin FROM pragma_index_list(?) WHERE \"unique\" = 1", {table});
      for (auto& r : idx.rows) {
        auto name = std::get<std::string>(r[0]);
        auto origin = std::get<std::string>(r[1]);
        auto info = query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {name});
        std::vector<std::string> have;
        for (auto& ir : info.rows)
          if (auto s = std::get_if<std::string>(&ir[0])) have.push_back(*s);
        std::sort(have.begin(), have.end());
        if (have != want) continue;
        if (origin == "pk") return table + "_pkey";
        if (origin == "c") return name;
      }
    } catch (const std::exception&) {
      // fall through to the conventional name
    }
    return table + "_" + join(cols, "_") + "_key";
  }

  DbError map_error(int rc, const std::string& msg, std::string_view sql) {
    int primary = rc & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
      return DbError(503, "40001", "could not serialize access due to concurrent update");
    if (primary == SQLITE_CONSTRAINT) {
      Target target = statement_target(sql);
      std::string table;
      std::vector<std::string> cols;
      // ON DELETE RESTRICT reports through the trigger code with the foreign-key message.
      if (rc == SQLITE_CONSTRAINT_TRIGGER && msg.find("FOREIGN KEY constraint failed") != std::string::npos)
        rc = SQLITE_CONSTRAINT_FOREIGNKEY;
      switch (rc) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY: {
          std::string name;
          auto idx = msg.find("index '");
          if (idx != std::string::npos) {
            name = msg.substr(idx + 7);
            if (!name.empty() && name.back() == '\'') name.pop_back();
            table = target.table;
          } else {
            parse_columns(msg, table, cols);
            name = rc == SQLITE_CONSTRAINT_PRIMARYKEY && cols.size() == 1 && cols[0] == "rowid"
                       ? table + "_pkey"
                       : unique_name(table, cols);
          }
          DbError e(409, "23505", "duplicate key value violates unique constraint \"" + name + "\"", name);
          e.table = table;
          return e;
        }
        case SQLITE_CONSTRAINT_FOREIGNKEY: {
          std::string on = target.table.empty() ? "" : " \"" + target.table + "\"";
          DbError e(409, "23503",
                    target.kind == "DELETE"
                        ? "update or delete on table" + on + " violates foreign key constraint"
                        : "insert or update on table" + on + " violates foreign key constraint");
          e.table = target.table;
          pool_->apply_hook(e);
          return e;
        }
        case SQLITE_CONSTRAINT_NOTNULL: {
          parse_columns(msg, table, cols);
          std::string col = cols.empty() ? "" : cols[0];
          DbError e(400, "23502",
                    "null value in column \"" + col + "\" of relation \"" + table + "\" violates not-null constraint");
          e.table = table;
          return e;
        }
        case SQLITE_CONSTRAINT_CHECK: {
          auto colon = msg.find(": ");
          std::string name = colon == std::string::npos ? "" : msg.substr(colon + 2);
          DbError e(400, "23514",
                    "new row for relation \"" + target.table + "\" violates check constraint \"" + name + "\"", name);
          e.table = target.table;
          return e;
        }
        default: break;
      }
    }
    if (msg.rfind(kFnErrorPrefix, 0) == 0) {
      auto rest = msg.substr(kFnErrorPrefix.size());
      auto colon = rest.find(':');
      if (colon != std::string::npos) return DbError(400, rest.substr(0, colon), rest.substr(colon + 1));
    }
    // The statement text may hold literals from migrations; only the engine message is logged.
    std::fprintf(stderr, "db: sqlite error %d: %s\n", rc, msg.c_str());
    return DbError(500, "XX000", "internal database error");
  }

  std::shared_ptr<Pool> pool_;
  sqlite3* db_;
  // Looked up by string_view: a cache hit copies no SQL text.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

// A one-shot signal between two threads that costs no system call when the waiter has not gone
// to sleep yet, and exactly one wake-up when it has (no mutex to re-take after waking).
class Signal {
 public:
  void wait() {
    std::uint32_t s = state_.load(std::memory_order_acquire);
    while (s != kSet) {
      if (s == kIdle) {
        if (!state_.compare_exchange_weak(s, kSleeping, std::memory_order_acquire)) continue;
        s = kSleeping;
      }
#ifdef __linux__
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kSleeping, nullptr,
                nullptr, 0);
#else
      state_.wait(kSleeping, std::memory_order_acquire);
#endif
      s = state_.load(std::memory_order_acquire);
    }
  }
  // Wakes every waiter. The waiter may return (and free the signal) as soon as the store is
  // visible; a futex wake on memory that is gone by then is harmless (spurious wake-ups are
  // allowed to every futex user).
  void set() {
    if (state_.exchange(kSet, std::memory_order_acq_rel) != kSleeping) return;
#ifdef __linux__
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    state_.notify_all();
#endif
  }

 private:
  static constexpr std::uint32_t kIdle = 0, kSet = 1, kSleeping = 2;
  std::atomic<std::uint32_t> state_{kIdle};
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
};

// Group commit: callers run their write units one after another on one connection inside a
// shared BEGIN IMMEDIATE transaction, each in its own savepoint; the last unit of a run (nobody
// else waiting, or the batch full) commits for all. Every caller returns only after that commit
// is on disk, so one disk sync answers many writes. Units run on the caller's own thread
// (thread-local request state stays visible) and strictly one at a time, so read-then-write
// units see a consistent state.
//
// The writer is handed from thread to thread directly: a caller that finds it busy queues with
// its own signal and is woken once, by the thread before it, already owning the writer; the
// members of a batch sleep on the batch's signal and are woken together by one system call
// once the batch is on disk. No thread wakes up only to find that it has to go on waiting.
//
// The commit puts its log frames into the kernel in one write (see wal_vfs.hpp) and SQLite syncs
// the log before the commit becomes visible, so no connection ever reads a row that a power
// failure could take back.
class GroupWriter {
 public:
  static constexpr int kMaxUnits = 64;

  explicit GroupWriter(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  ~GroupWriter() { delete conn_; }

  void write(const std::function<void(Connection&)>& fn) {
    if (tl_unit_conn_ && tl_unit_owner_ == this) return nested(*tl_unit_conn_, fn);
    acquire_turn();
    // From here on this thread owns the writer: conn_ and batch_ are ours until handed on.
    if (!batch_) {
      // A batch handed over to us is still committed after close(); new ones are refused.
      if (closed_.load(std::memory_order_acquire)) {
        pass_turn();
        throw DbError(503, "XX000", "database is closed");
      }
      try {
        if (!conn_) open_connection();
        conn_->begin(true);
      } catch (...) {
        pass_turn();
        throw;
      }
      batch_ = std::make_shared<Batch>();
    }
    std::shared_ptr<Batch> batch = batch_;
    ++batch->units;

    std::exception_ptr own;
    bool lost = false;
    tl_unit_conn_ = conn_;
    tl_unit_owner_ = this;
    try {
      conn_->query("SAVEPOINT kt_unit");
      fn(*conn_);
      conn_->query("RELEASE kt_unit");
    } catch (...) {
      own = std::current_exception();
      lost = !undo_unit(*conn_);
    }
    tl_unit_conn_ = nullptr;
    tl_unit_owner_ = nullptr;

    if (lost) {
      // The failure ended the whole transaction: earlier units of the batch are gone too and
      // are told to retry.
      if (conn_->in_transaction()) {
        try {
          conn_->rollback();
        } catch (...) {
        }
      }
      batch_.reset();
      pass_turn();
      batch->error = std::make_exception_ptr(DbError(503, "40001", "could not serialize access due to concurrent update"));
      batch->done.set();
      std::rethrow_exception(own);
    }

    Waiter* next = nullptr;
    if (batch->units < kMaxUnits) {
      std::lock_guard lk(mu_);
      next = pop();
    }
    if (next) {
      // Someone is queued: they add their unit to this transaction and commit for us.
      next->turn.set();
      batch->done.wait();
    } else {
      std::exception_ptr commit_error;
      try {
        // The commit's log writes reach the kernel in one call; SQLite syncs them inside the
        // commit, so no reader sees a row before it is on disk.
        std::optional<WalCommit> wal;
        if (gather_) wal.emplace();
        conn_->commit();
      } catch (...) {
        commit_error = std::current_exception();
        if (conn_->in_transaction()) {
          try {
            conn_->rollback();
          } catch (...) {
          }
        }
      }
      batch_.reset();
      pass_turn();
      batch->error = commit_error;
      batch->done.set();
    }
    if (own) std::rethrow_exception(own);
    if (batch->error) std::rethrow_exception(batch->error);
  }

  void close() {
    closed_.store(true, std::memory_order_release);
    {
      std::unique_lock lk(mu_);
      idle_.wait(lk, [&] { return !busy_; });
    }
    delete conn_;
    conn_ = nullptr;
  }

 private:
  struct Batch {
    int units = 0;                // only touched by the writer's owner
    std::exception_ptr error;     // the commit's failure, shared by every unit; written before done
    Signal done;
  };
  struct Waiter {
    Signal turn;
    Waiter* next = nullptr;
  };

  void open_connection() {
    auto* c = SqliteConnection::open(pool_);
    try {
      // Every write changes a few random pages of every index of its table; a cache that holds
      // them saves reading and copying them again for the next unit (only this connection
      // writes, so its cache stays valid from one transaction to the next).
      c->query("PRAGMA cache_size=-65536");
      // Gathered log writes are only sent by the commit's sync: never gather without one.
      gather_ = c->query("PRAGMA synchronous").scalar_int().value_or(0) >= 2;
    } catch (...) {
      delete c;
      throw;
    }
    conn_ = c;
  }

  // Returns owning the writer: at once when it is free, else when the thread before hands it on.
  void acquire_turn() {
    std::unique_lock lk(mu_);
    if (!busy_) {
      if (closed_.load(std::memory_order_relaxed)) throw DbError(503, "XX000", "database is closed");
      busy_ = true;
      return;
    }
    Waiter me;
    if (tail_) tail_->next = &me;
    else head_ = &me;
    tail_ = &me;
    lk.unlock();
    me.turn.wait();
  }

  // Called with mu_ held: the first queued caller, taken off the queue.
  Waiter* pop() {
    Waiter* w = head_;
    if (w) {
      head_ = w->next;
      if (!head_) tail_ = nullptr;
    }
    return w;
  }

  // Hands the writer to the first queued caller, or marks it free.
  void pass_turn() {
    Waiter* next;
    {
      std::lock_guard lk(mu_);
      next = pop();
      if (!next) {
        busy_ = false;
        if (closed_.load(std::memory_order_relaxed)) idle_.notify_all();
      }
    }
    if (next) next->turn.set();
  }

  // Rolls a failed unit back to its savepoint; false when the transaction itself is gone.
  static bool undo_unit(SqliteConnection& c) {
    if (!c.in_transaction()) return false;
    try {
      c.query("ROLLBACK TO kt_unit");
      c.query("RELEASE kt_unit");
      return true;
    } catch (...) {
      return false;
    }
  }

  // A write started from inside a unit joins it, in a savepoint of its own.
  static void nested(SqliteConnection& c, const std::function<void(Connection&)>& fn) {
    c.query("SAVEPOINT kt_nested");
    try {
      fn(c);
      c.query("RELEASE kt_nested");
    } catch (...) {
      if (c.in_transaction()) {
        try {
          c.query("ROLLBACK TO kt_nested");
          c.query("RELEASE kt_nested");
        } catch (...) {
        }
      }
      throw;
    }
  }

  std::shared_ptr<Pool> pool_;
  std::mutex mu_;                     // guards busy_ and the queue
  std::condition_variable idle_;      // close() waits for the writer to become free
  bool busy_ = false;                 // some thread owns the writer
  Waiter* head_ = nullptr;            // callers waiting for the writer, first come first served
  Waiter* tail_ = nullptr;
  std::atomic<bool> closed_{false};
  SqliteConnection* conn_ = nullptr;  // only touched by the owner
  bool gather_ = false;               // the connection syncs at every commit (synchronous=FULL)
  std::shared_ptr<Batch> batch_;      // the open transaction, if any; only touched by the owner
  static thread_local SqliteConnection* tl_unit_conn_;
  static thread_local const GroupWriter* tl_unit_owner_;
};

thread_local SqliteConnection* GroupWriter::tl_unit_conn_ = nullptr;
thread_local const GroupWriter* GroupWriter::tl_unit_owner_ = nullptr;

class SqliteEngine final : public Engine {
 public:
  SqliteEngine(const std::filesystem::path& file, int readers) : pool_(std::make_shared<Pool>()), writer_(pool_) {
    pool_->file = file;
    pool_->keep = static_cast<std::size_t>(std::max(1, readers) + 1);
    // Open one connection at once so a bad path or a locked file fails start-up.
    pool_->idle.push_back(SqliteConnection::open(pool_));
  }
  ~SqliteEngine() override { close(); }

  const Dialect& dialect() const override { return sqlite::dialect(); }

  ConnectionPtr acquire() override {
    {
      std::lock_guard lk(pool_->mu);
      if (pool_->closed) throw DbError(503, "XX000", "database is closed");
      if (!pool_->idle.empty()) {
        auto* c = pool_->idle.back();
        pool_->idle.pop_back();
        return ConnectionPtr(c, &SqliteConnection::release);
      }
    }
    // Never block: a nested acquire on a busy pool must not deadlock; extra connections are
    // closed when returned to a full pool.
    return ConnectionPtr(SqliteConnection::open(pool_), &SqliteConnection::release);
  }

  void backup_to(const std::filesystem::path& file) override {
    auto conn = acquire();
    auto* src = static_cast<SqliteConnection*>(conn.get())->handle();
    auto tmp = file;
    tmp += ".part";
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    sqlite3* dst = nullptr;
    if (sqlite3_open_v2(tmp.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(dst);
      throw std::runtime_error("cannot create backup file " + tmp.string());
    }
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    if (!b) {
      std::string msg = sqlite3_errmsg(dst);
      sqlite3_close_v2(dst);
      throw std::runtime_error("backup failed: " + msg);
    }
    int rc;
    while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (rc != SQLITE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sqlite3_backup_finish(b);
    rc = sqlite3_errcode(dst);
    std::string msg = sqlite3_errmsg(dst);
    sqlite3_close_v2(dst);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error("backup failed: " + msg);
    std::filesystem::rename(tmp, file);
  }

  void set_error_hook(std::function<void(DbError&)> hook) override {
    auto h = std::make_shared<const std::function<void(DbError&)>>(std::move(hook));
    std::lock_guard lk(pool_->mu);
    pool_->error_hook = std::move(h);
  }

  void write(const std::function<void(Connection&)>& fn) override { writer_.write(fn); }

  void close() override {
    writer_.close();
    std::vector<SqliteConnection*> idle;
    {
      std::lock_guard lk(pool_->mu);
      pool_->closed = true;
      idle.swap(pool_->idle);
    }
    for (auto* c : idle) delete c;
  }

 private:
  std::shared_ptr<Pool> pool_;
  GroupWriter writer_;
};

// ---- dialect ------------------------------------------------------------------------------

namespace {
std::string quote_literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string json_path_literal(const std::string& key) {
  if (key.find('"') != std::string::npos) throw ApiError(400, "PGRST100", "invalid name \"" + key + "\"");
  return quote_literal("$.\"" + key + "\"");
}
}  // namespace

std::string SqliteDialect::json_object(const std::vector<std::pair<std::string, std::string>>& key_exprs) const {
  // SQLite caps function arguments at 127: the first 63 pairs go into json_object, the rest are
  // added with json_insert in chunks of 63 (json_patch would drop null members).
  constexpr std::size_t chunk = 63;
  std::string out = "json_object(";
  std::size_t i = 0;
  for (; i < key_exprs.size() && i < chunk; ++i) {
    if (i) out += ", ";
    out += quote_literal(key_exprs[i].first) + ", " + key_exprs[i].second;
  }
  out += ")";
  while (i < key_exprs.size()) {
    std::string next = "json_insert(" + out;
    for (std::size_t n = 0; n < chunk && i < key_exprs.size(); ++n, ++i)
      next += ", " + json_path_literal(key_exprs[i].first) + ", " + key_exprs[i].second;
    out = next + ")";
  }
  return out;
}

std::string SqliteDialect::json_array_agg(std::string_view expr, std::string_view) const {
  return "json_group_array(json(" + std::string(expr) + "))";
}

std::string SqliteDialect::json_bool(std::string_view expr) const {
  std::string e(expr);
  return "json(CASE WHEN " + e + " IS NULL THEN 'null' WHEN " + e + " THEN 'true' ELSE 'false' END)";
}

std::string SqliteDialect::json_value(std::string_view expr) const { return "json(" + std::string(expr) + ")"; }

std::string SqliteDialect::ilike(std::string_view lhs, std::string_view p) const {
  return "kt_ilike(" + std::string(lhs) + ", " + std::string(p) + ")";
}
std::string SqliteDialect::like(std::string_view lhs, std::string_view p) const {
  return "kt_like(" + std::string(lhs) + ", " + std::string(p) + ")";
}
std::string SqliteDialect::json_contains(std::string_view lhs, std::string_view p) const {
  return "kt_json_contains(" + std::string(lhs) + ", " + std::string(p) + ")";
}
std::string SqliteDialect::json_get_text(std::string_view expr, std::string_view key) const {
  return "(" + std::string(expr) + " ->> " + std::string(key) + ")";
}
std::string SqliteDialect::json_get(std::string_view expr, std::string_view key) const {
  return "(" + std::string(expr) + " -> " + std::string(key) + ")";
}

std::string SqliteDialect::order_term(std::string_view expr, bool desc, std::optional<bool> nulls_first) const {
  bool nf = nulls_first.value_or(desc);
  return std::string(expr) + (desc ? " DESC" : " ASC") + (nf ? " NULLS FIRST" : " NULLS LAST");
}

std::string SqliteDialect::json_timestamp(std::string_view expr) const {
  // Stored "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"; clients get the fraction without trailing zeros
  // (fn_json_timestamp above).
  return "kt_json_timestamp(" + std::string(expr) + ")";
}

std::string SqliteDialect::json_decimal(std::string_view expr) const { return "json(" + std::string(expr) + ")"; }

std::string SqliteDialect::decimal_order(std::string_view expr) const {
  // Doubles order every stored decimal correctly up to 15 significant digits; equality filters
  // still compare the exact canonical text.
  return "CAST(" + std::string(expr) + " AS REAL)";
}

std::string SqliteDialect::column_type(std::string_view pg) const {
  if (pg == "int8" || pg == "bool") return "INTEGER";
  return "TEXT";
}

std::string SqliteDialect::literal(const Value& v) const {
  if (auto b = std::get_if<bool>(&v)) return *b ? "1" : "0";
  return Dialect::literal(v);
}

const SqliteDialect& dialect() {
  static const SqliteDialect d;
  return d;
}

}  // namespace kt::db::sqlite

namespace kt::db {
std::unique_ptr<Engine> open_sqlite(const std::filesystem::path& file, int readers) {
  return std::make_unique<sqlite::SqliteEngine>(file, readers);
}
}  // namespace kt::db
