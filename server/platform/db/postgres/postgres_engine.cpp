/*
 * Implements the Engine interface on PostgreSQL through libpq. A shared Pool hands out
 * PgConnection objects, each of which rewrites "?" placeholders to $n, prepares statements per
 * connection, and converts result text to Value by column type. PostgresEngine owns the pool,
 * limits concurrent writers, and installs kt_fold at start-up, which PgDialect's ilike needs. It
 * also runs LISTEN threads on dedicated connections and can hold a session advisory lock on one
 * more connection. Server errors pass through map_error into DbError codes and HTTP statuses.
 */
#include "platform/db/postgres/postgres_engine.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/db/text_match.hpp"

namespace kt::db::postgres {
namespace {

// Type OIDs from pg_type.h (stable across versions).
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26, kFloat4 = 700, kFloat8 = 701;

// Bytes with the high bit set count as identifier characters, so UTF-8 letters in names and
// dollar-quote tags are accepted without decoding.
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }

// Skips a dollar-quoted body starting at sql[i] == '$'; returns the index after it, or i when
// this '$' does not open a dollar quote.
std::size_t skip_dollar_quote(std::string_view sql, std::size_t i) {
  // The tag scan stops at the first '$' or non-identifier character. When the character right
  // after the opening '$' is a digit nothing is scanned, so a positional parameter such as $1 is
  // not taken for a tag.
  std::size_t j = i + 1;
  while (j < sql.size() && sql[j] != '$' && ident_char(sql[j]) && !std::isdigit(static_cast<unsigned char>(sql[i + 1])))
    ++j;
  // With no '$' right after the tag, this is an ordinary '$', which the caller copies as it is.
  if (j >= sql.size() || sql[j] != '$') return i;
  // The tag includes both dollar signs, e.g. $kt$ or $$. The body ends at the next occurrence of
  // the same tag, and an unterminated body runs to the end of the text.
  std::string_view tag = sql.substr(i, j - i + 1);
  auto end = sql.find(tag, j + 1);
  return end == std::string_view::npos ? sql.size() : end + tag.size();
}

// Returns an empty view when the result lacks that diagnostic field, so callers compare with
// literals without null checks.
std::string_view field(const PGresult* r, int code) {
  const char* s = PQresultErrorField(r, code);
  return s ? std::string_view(s) : std::string_view();
}

}  // namespace

// Rewrites each "?" outside quoted text, quoted identifiers, comments and dollar-quoted bodies
// into $1, $2 … in order, and sets count to how many were found; everything else is copied byte
// for byte. Example: SELECT '?', ? FROM t WHERE a = ? becomes SELECT '?', $1 FROM t WHERE a = $2
// with count 2.
std::string number_placeholders(std::string_view sql, int& count) {
  std::string out;
  out.reserve(sql.size() + 16);
  count = 0;
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // Quoted text or identifier; a doubled quote stays inside.
      std::size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // An unterminated quote copies the rest of the text; min keeps j at the end.
      j = std::min(j + 1, sql.size());
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      auto nl = sql.find('\n', i);
      // A line comment ends before its newline, which the next step copies as an ordinary
      // character.
      std::size_t j = nl == std::string_view::npos ? sql.size() : nl;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      auto end = sql.find("*/", i + 2);
      // An unclosed block comment takes the rest of the text.
      std::size_t j = end == std::string_view::npos ? sql.size() : end + 2;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '$' && (i == 0 || !ident_char(sql[i - 1]))) {
      std::size_t j = skip_dollar_quote(sql, i);
      // Not a dollar quote, so only the single '$' is copied before moving on.
      if (j == i) j = i + 1;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++count);
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Builds the DDL for kt_fold, a SQL function that folds case. Code points that fold to a single
// code point go through translate(); those that fold to several go through nested replace() calls.
// The characters examined are A–Z, U+00C0–U+04FF and one further code point.
std::string fold_function_sql() {
  // Built from the same table the SQLite engine matches with, so both engines fold alike.
  std::string from, to;
  std::vector<std::pair<std::string, std::string>> multi;
  // Encodes a code point as at most three UTF-8 bytes, which covers every code point passed below.
  auto utf8 = [](char32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  };
  auto consider = [&](char32_t cp) {
    std::string s = utf8(cp);
    std::string f = fold_case(s);
    if (f == s) return;
    // One code point → translate(); more (ß → ss) → replace() afterwards.
    auto lead = static_cast<unsigned char>(f[0]);
    // The byte length of the folded text's first code point is read from its lead byte; when that
    // equals the whole length, the fold is a single code point. Example: 'A' folds to "a" (length
    // 1 = size 1) and joins translate(), while a fold to two letters goes to multi.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    if (len == f.size()) {
      // from and to grow in step, so the n-th character of from maps to the n-th of to, the
      // pairing translate() uses.
      from += s;
      to += f;
    } else {
      multi.emplace_back(s, f);
    }
  };
  for (char32_t c = 'A'; c <= 'Z'; ++c) consider(c);
  for (char32_t c = 0xC0; c <= 0x4FF; ++c) consider(c);
  consider(0x1E9E);
  std::string body = "translate($1, '" + from + "', '" + to + "')";
  // The replace() calls wrap the translate(), so they work on its output.
  for (auto& [s, f] : multi) body = "replace(" + body + ", '" + s + "', '" + f + "')";
  // Dollar-quoted with tag $kt$, which install_functions relies on when it compares the stored
  // body with this text. IMMUTABLE and STRICT mean equal input always gives equal output and NULL
  // gives NULL.
  return "CREATE OR REPLACE FUNCTION kt_fold(text) RETURNS text LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $kt$ "
         "SELECT " + body + " $kt$";
}

// ---- dialect ------------------------------------------------------------------------------

namespace {
// Makes a single-quoted SQL literal with embedded quotes doubled, e.g. it's becomes 'it''s'; used
// for the JSON keys in json_object.
std::string quote_literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}
}  // namespace

std::string PgDialect::json_object(const std::vector<std::pair<std::string, std::string>>& key_exprs) const {
  // Functions take at most 100 arguments: build objects of 50 members and splice their texts
  // (json keeps member order; jsonb concatenation would sort the keys).
  constexpr std::size_t chunk = 50;
  std::vector<std::string> parts;
  // parts.empty() makes the loop run once for an empty list, producing json_build_object(), an
  // empty object; the break then ends it.
  for (std::size_t i = 0; i < key_exprs.size() || parts.empty(); i += chunk) {
    std::string p = "json_build_object(";
    for (std::size_t k = i; k < key_exprs.size() && k < i + chunk; ++k) {
      if (k > i) p += ", ";
      p += quote_literal(key_exprs[k].first) + ", " + key_exprs[k].second;
    }
    parts.push_back(p + ")");
    if (key_exprs.empty()) break;
  }
  // Up to 50 members need no splicing.
  if (parts.size() == 1) return parts[0];
  // Splicing removes the first object's closing brace, both braces of middle objects and the last
  // object's opening brace, joining them with ", ". Example with 120 members: objects of 50, 50
  // and 20 give left(t0,-1) || ', ' || substr(left(t1,-1),2) || ', ' || substr(t2,2), cast back to
  // json.
  std::string out = "(left((" + parts[0] + ")::text, -1)";
  for (std::size_t i = 1; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    out += " || ', ' || " + std::string(last ? "substr" : "substr(left") + "((" + parts[i] + ")::text" +
           (last ? ", 2)" : ", -1), 2)");
  }
  return out + ")::json";
}

std::string PgDialect::json_array_agg(std::string_view expr, std::string_view order_by) const {
  std::string out = "json_agg(" + std::string(expr);
  // order_by goes inside the aggregate, so the array elements follow that order.
  if (!order_by.empty()) out += " ORDER BY " + std::string(order_by);
  return out + ")";
}

// PostgreSQL has native boolean and json types, so both pass through only parenthesised.
std::string PgDialect::json_bool(std::string_view expr) const { return "(" + std::string(expr) + ")"; }
std::string PgDialect::json_value(std::string_view expr) const { return "(" + std::string(expr) + ")"; }

// Both the value and the pattern are folded with kt_fold before a plain LIKE. The wildcards % and
// _ are not among the folded characters, so they keep their meaning. The casts give an untyped "?"
// pattern parameter the type text.
std::string PgDialect::ilike(std::string_view lhs, std::string_view p) const {
  return "(kt_fold(CAST(" + std::string(lhs) + " AS text)) LIKE kt_fold(CAST(" + std::string(p) + " AS text)))";
}
std::string PgDialect::like(std::string_view lhs, std::string_view p) const {
  return "(CAST(" + std::string(lhs) + " AS text) LIKE CAST(" + std::string(p) + " AS text))";
}
// @> is defined on jsonb, so both sides are cast; json columns and JSON text parameters work
// alike.
std::string PgDialect::json_contains(std::string_view lhs, std::string_view p) const {
  return "(CAST(" + std::string(lhs) + " AS jsonb) @> CAST(" + std::string(p) + " AS jsonb))";
}
// Casting the key to text types a "?" parameter. ->> yields text, while -> in json_get yields
// json.
std::string PgDialect::json_get_text(std::string_view expr, std::string_view key) const {
  return "(" + std::string(expr) + " ->> CAST(" + std::string(key) + " AS text))";
}
std::string PgDialect::json_get(std::string_view expr, std::string_view key) const {
  return "(" + std::string(expr) + " -> CAST(" + std::string(key) + " AS text))";
}

// Without an explicit choice, NULLS FIRST follows desc. Example: (expr, false, nullopt) gives expr
// ASC NULLS LAST.
std::string PgDialect::order_term(std::string_view expr, bool desc, std::optional<bool> nulls_first) const {
  bool nf = nulls_first.value_or(desc);
  return std::string(expr) + (desc ? " DESC" : " ASC") + (nf ? " NULLS FIRST" : " NULLS LAST");
}

// Canonical text has 32 characters: 19 for date and time to the second, a dot, six fraction digits
// at positions 21–26, and a six-character offset from position 27. An all-zero fraction drops both
// dot and digits. Otherwise trailing zeros are trimmed from the first 26 characters, so fraction
// 500000 becomes .5. NULL and text of any other length pass through unchanged.
std::string PgDialect::json_timestamp(std::string_view expr) const {
  // Stored as canonical text like on SQLite; the client gets the fraction without trailing zeros.
  std::string x(expr);
  return "(CASE WHEN " + x + " IS NULL OR length(" + x + ") <> 32 THEN " + x + " WHEN substr(" + x +
         ", 21, 6) = '000000' THEN substr(" + x + ", 1, 19) || substr(" + x + ", 27) ELSE rtrim(substr(" + x +
         ", 1, 26), '0') || substr(" + x + ", 27) END)";
}

// numeric columns keep their native type and are only parenthesised.
std::string PgDialect::json_decimal(std::string_view expr) const { return "(" + std::string(expr) + ")"; }

// Casting to numeric orders by value, so 9 sorts before 10, whether the operand is a column or a
// "?" parameter.
std::string PgDialect::decimal_order(std::string_view expr) const {
  return "CAST(" + std::string(expr) + " AS numeric)";
}

std::string PgDialect::column_type(std::string_view pg) const {
  // Byte order, whatever the database's locale: text sorts, compares and is unique exactly as on
  // SQLite, and canonical timestamps sort by time.
  if (pg == "text" || pg == "uuid" || pg == "date" || pg == "timestamptz") return "text COLLATE \"C\"";
  // Every other type name is used as PostgreSQL spells it.
  return std::string(pg);
}

// One shared, stateless dialect. The function-local static is initialised exactly once, even with
// concurrent first calls.
const PgDialect& dialect() {
  static const PgDialect d;
  return d;
}

// ---- pool and connections -----------------------------------------------------------------

class PgConnection;

// State shared by the engine and every connection it opened, all guarded by mu. It is held by
// shared_ptr, so a connection released after the engine is gone still finds it. keep caps the idle
// list, open counts live connections, and closed makes release delete a connection instead of
// pooling it.
struct Pool {
  std::string conninfo;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PgConnection*> idle;
  std::size_t keep = 8;
  std::size_t open = 0;
  bool closed = false;
  std::unordered_set<int> pids;  // backends of this engine, to tell our own notifications
  // The hook is replaced as a whole under mu. apply_hook copies it and calls it after the lock is
  // dropped, so the hook may itself take mu.
  std::shared_ptr<const std::function<void(DbError&)>> error_hook;
  // Statements whose untyped parameters PostgreSQL cannot infer; they are sent as text.
  std::unordered_set<std::string> text_params;

  void apply_hook(DbError& e) {
    std::shared_ptr<const std::function<void(DbError&)>> h;
    {
      std::lock_guard lk(mu);
      h = error_hook;
    }
    if (h && *h) (*h)(e);
  }
};

// Opens a bare libpq connection outside the pool, used for pooled connections, listener threads
// and the advisory-lock connection. A failure is logged and thrown as 503 / 08006.
PGconn* connect_raw(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // libpq's message names host and port, never the password.
    std::string msg = PQerrorMessage(c);
    while (!msg.empty() && std::isspace(static_cast<unsigned char>(msg.back()))) msg.pop_back();
    PQfinish(c);
    std::fprintf(stderr, "db: cannot connect to PostgreSQL: %s\n", msg.c_str());
    throw DbError(503, "08006", "database is unavailable");
  }
  // Server notices are discarded instead of being printed by libpq's default processor.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  // Session settings shared by every connection: UTF-8 text, timestamps rendered in UTC, and lock
  // waits given up after 30 s. The result is not checked.
  PGresult* r = PQexec(c, "SET client_encoding = 'UTF8'; SET TIME ZONE 'UTC'; SET lock_timeout = '30s'");
  PQclear(r);
  return c;
}

// Translates a failed result into DbError by SQLSTATE. Constraint violations keep the message,
// constraint and table, and 23503 without a constraint name goes through the error hook. Deadlocks
// (40P01) and lock timeouts (55P03) are reported as 40001, so with_transaction retries them like
// serialization failures.
DbError map_error(const PGresult* r, Pool* pool) {
  std::string state(field(r, PG_DIAG_SQLSTATE));
  std::string msg(field(r, PG_DIAG_MESSAGE_PRIMARY));
  std::string constraint(field(r, PG_DIAG_CONSTRAINT_NAME));
  std::string table(field(r, PG_DIAG_TABLE_NAME));
  auto with_table = [&](DbError e) {
    e.table = table;
    return e;
  };
  if (state == "23505") return with_table(DbError(409, state, msg, constraint));
  if (state == "23503") {
    DbError e = with_table(DbError(409, state, msg, constraint));
    if (constraint.empty() && pool) pool->apply_hook(e);
    return e;
  }
  if (state == "23502" || state == "23514") return with_table(DbError(400, state, msg, constraint));
  if (state == "40001" || state == "40P01" || state == "55P03")
    return DbError(503, "40001", "could not serialize access due to concurrent update");
  // Data exceptions (bad input text, out of range, bad LIKE pattern) are the client's.
  if (state.size() == 5 && state.compare(0, 2, "22") == 0) return DbError(400, state, msg);
  // A filter comparing a column with a value of another kind ("is.true" on a text column):
  // SQLite answers no rows, PostgreSQL refuses; either way it is the request, not the server.
  if (state == "42883" || state == "42804") return DbError(400, state, msg);
  // Statement text is never logged: it may carry literals from migrations.
  std::fprintf(stderr, "db: postgres error %s: %s\n", state.empty() ? "?" : state.c_str(), msg.c_str());
  // A missing SQLSTATE (for example a lost connection) or class 08 counts as unavailable. Anything
  // else is an internal error, with the server's message kept out of the response.
  if (state.empty() || state.compare(0, 2, "08") == 0) return DbError(503, "08006", "database is unavailable");
  return DbError(500, "XX000", "internal database error");
}

// Wraps one libpq connection, owning the PGconn and finishing it on destruction. acquire hands
// each pooled connection to a single caller until release.
class PgConnection final : public Connection {
 public:
  PgConnection(std::shared_ptr<Pool> pool, PGconn* c) : pool_(std::move(pool)), conn_(c) {}
  ~PgConnection() override { PQfinish(conn_); }

  // Connects, then records the backend pid so the listener can recognise this engine's own
  // notifications, and counts the connection as open. A failed connect throws before anything is
  // counted.
  static PgConnection* open(std::shared_ptr<Pool> pool) {
    PGconn* c = connect_raw(pool->conninfo);
    int pid = PQbackendPID(c);
    std::lock_guard lk(pool->mu);
    pool->pids.insert(pid);
    ++pool->open;
    return new PgConnection(std::move(pool), c);
  }

  // Deleter of ConnectionPtr. An open transaction is rolled back first, with errors ignored. The
  // connection returns to idle only if it is still connected and idle, the pool is open and fewer
  // than keep are idle. Otherwise its pid is forgotten, open is decremented and it is deleted
  // outside the lock. Either way one waiter in acquire is woken.
  static void release(Connection* c) {
    auto* self = static_cast<PgConnection*>(c);
    if (self->in_transaction()) {
      try {
        self->rollback();
      } catch (...) {
      }
    }
    auto pool = self->pool_;
    bool healthy = PQstatus(self->conn_) == CONNECTION_OK && PQtransactionStatus(self->conn_) == PQTRANS_IDLE;
    {
      std::lock_guard lk(pool->mu);
      if (healthy && !pool->closed && pool->idle.size() < pool->keep) {
        pool->idle.push_back(self);
        pool->cv.notify_one();
        return;
      }
      pool->pids.erase(PQbackendPID(self->conn_));
      --pool->open;
      pool->cv.notify_one();
    }
    delete self;
  }

  void begin(bool write) override {
    // One writer at a time across all servers, as on SQLite (BEGIN IMMEDIATE): procedures written
    // as read-check-write stay correct, and numbering never needs a retry. Each statement of a
    // write transaction sees everything committed before it (read committed). Readers take one
    // snapshot and never wait.
    if (write) {
      // BEGIN and the lock go in one PQexec text, which query cannot send because it runs a single
      // statement. The transaction-scoped advisory lock uses a fixed key shared by every server on
      // the database, and COMMIT or ROLLBACK releases it.
      execute_script("BEGIN; SELECT pg_advisory_xact_lock(7250019000)");  // one round trip
    } else {
      // Repeatable read gives the whole read transaction one snapshot.
      query("BEGIN ISOLATION LEVEL REPEATABLE READ");
    }
  }
  void commit() override { query("COMMIT"); }
  // Does nothing when idle, and the ROLLBACK result is ignored, so this never throws.
  void rollback() override {
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      PGresult* r = PQexec(conn_, "ROLLBACK");
      PQclear(r);
    }
  }
  // ACTIVE (a command in progress) and INERROR (failed, awaiting ROLLBACK) count as well, so
  // callers also roll back an aborted transaction.
  bool in_transaction() const override {
    auto s = PQtransactionStatus(conn_);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
  }
  const Dialect& dialect() const override { return postgres::dialect(); }

  // Uses the simple-query protocol: several semicolon-separated statements are accepted but no
  // parameters, and placeholder numbering and preparing are bypassed.
  void execute_script(std::string_view sql) override {
    std::string text(sql);
    PGresult* r = PQexec(conn_, text.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
      DbError e = map_error(r, pool_.get());
      PQclear(r);
      throw e;
    }
    PQclear(r);
  }

  Result query(std::string_view sql, const Params& params = {}) override {
    int count = 0;
    std::string text = number_placeholders(sql, count);
    // A count mismatch is a programming error, logged and reported as 500 without sending
    // anything.
    if (count != static_cast<int>(params.size())) {
      std::fprintf(stderr, "db: statement expects %d parameters, got %zu\n", count, params.size());
      throw DbError(500, "XX000", "internal database error");
    }
    // Statements remembered in text_params send their string parameters typed as text from the
    // first try.
    bool as_text;
    {
      std::lock_guard lk(pool_->mu);
      as_text = pool_->text_params.count(text) > 0;
    }
    PGresult* r = run(text, params, as_text);
    // The text retry happens only outside a transaction. Inside one, the failed statement has
    // already aborted it, so the statement is only remembered below and the error is thrown; later
    // runs send text from the start.
    if (PQresultStatus(r) == PGRES_FATAL_ERROR && field(r, PG_DIAG_SQLSTATE) == "42P18" && !as_text &&
        !in_transaction()) {
      // "could not determine data type of parameter": send the strings as text from now on.
      PQclear(r);
      {
        std::lock_guard lk(pool_->mu);
        pool_->text_params.insert(text);
      }
      r = run(text, params, true);
    }
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
      if (field(r, PG_DIAG_SQLSTATE) == "42P18") {
        std::lock_guard lk(pool_->mu);
        pool_->text_params.insert(text);
      }
      DbError e = map_error(r, pool_.get());
      PQclear(r);
      throw e;
    }
    Result res;
    int ncol = PQnfields(r);
    int nrow = PQntuples(r);
    res.columns.reserve(ncol);
    std::vector<Oid> types(ncol);
    for (int c = 0; c < ncol; ++c) {
      res.columns.emplace_back(PQfname(r, c));
      types[c] = PQftype(r, c);
    }
    res.rows.reserve(nrow);
    for (int i = 0; i < nrow; ++i) {
      Row row;
      row.values.reserve(ncol);
      for (int c = 0; c < ncol; ++c) row.values.push_back(value(r, i, c, types[c]));
      res.rows.push_back(std::move(row));
    }
    // changes comes from the command tag's row count, taken for writing commands only and never
    // for a SELECT. Example: tag UPDATE 3 gives 3.
    const char* n = PQcmdTuples(r);
    bool is_write = false;
    std::string_view status(PQcmdStatus(r));
    for (std::string_view w : {"INSERT", "UPDATE", "DELETE", "MERGE"})
      if (status.rfind(w, 0) == 0) is_write = true;
    res.changes = is_write && n && *n ? std::strtoll(n, nullptr, 10) : 0;
    PQclear(r);
    return res;
  }

  PGconn* handle() { return conn_; }

 private:
  // Binds params as text values: int64 as int8, double as float8 with 17 significant digits, bool
  // as "t"/"f", and NULL as a null pointer with type 0. store keeps converted texts alive until
  // the statement has run, while string values point straight into params.
  PGresult* run(const std::string& text, const Params& params, bool strings_as_text) {
    std::vector<Oid> types(params.size(), 0);
    std::vector<std::string> store(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              values[i] = nullptr;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              types[i] = kInt8;
              store[i] = std::to_string(x);
              values[i] = store[i].c_str();
            } else if constexpr (std::is_same_v<T, double>) {
              types[i] = kFloat8;
              char buf[64];
              std::snprintf(buf, sizeof buf, "%.17g", x);
              store[i] = buf;
              values[i] = store[i].c_str();
            } else if constexpr (std::is_same_v<T, bool>) {
              types[i] = kBool;
              values[i] = x ? "t" : "f";
            } else {
              // Untyped: PostgreSQL takes the type the context asks for (text, int8, jsonb …).
              if (strings_as_text) types[i] = kText;
              values[i] = x.c_str();
            }
          },
          params[i]);
    }
    PGresult* r = nullptr;
    // prepared() returns a cached or newly prepared name, or nullptr to run unprepared; when
    // preparing fails it sets r to the failed result instead.
    const std::string* name = prepared(text, types, r);
    if (r) {
      // Preparing failed (a parse or analysis error): that is the statement's own error.
    } else if (name) {
      r = PQexecPrepared(conn_, name->c_str(), static_cast<int>(params.size()), values.data(), nullptr, nullptr, 0);
      // After 0A000 every cached name is forgotten. next_statement_ keeps counting, so re-prepared
      // statements get new names that cannot clash with those still on the server.
      if (r && PQresultStatus(r) == PGRES_FATAL_ERROR && field(r, PG_DIAG_SQLSTATE) == "0A000")
        statements_.clear();  // "cached plan must not change result type": a table changed under us
    } else {
      // Unprepared statements are parsed and planned on every run.
      r = PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(), values.data(), nullptr,
                       nullptr, 0);
    }
    // A null result means libpq could not send the statement or receive a reply at all.
    if (!r) {
      std::fprintf(stderr, "db: postgres: %s\n", PQerrorMessage(conn_));
      throw DbError(503, "08006", "database is unavailable");
    }
    return r;
  }

  // NULL becomes monostate; integer and oid columns become int64; bool 't' becomes true; float4
  // and float8 become double. Every other type, numeric and json included, stays a string of the
  // returned length.
  static Value value(const PGresult* r, int i, int c, Oid type) {
    if (PQgetisnull(r, i, c)) return std::monostate{};
    const char* v = PQgetvalue(r, i, c);
    int len = PQgetlength(r, i, c);
    switch (type) {
      case kInt8:
      case kInt4:
      case kInt2:
      case kOid: return static_cast<std::int64_t>(std::strtoll(v, nullptr, 10));
      case kBool: return v[0] == 't';
      case kFloat4:
      case kFloat8: return std::strtod(v, nullptr);
      default: return std::string(v, static_cast<std::size_t>(len));
    }
  }

  // Statements are prepared once per connection (keyed by text and parameter types), so that
  // PostgreSQL parses and plans a request's statements only the first time. Returns nullptr for
  // statements run unprepared; sets `failed` when preparing failed.
  const std::string* prepared(const std::string& text, const std::vector<Oid>& types, PGresult*& failed) {
    // The key appends a NUL and the raw parameter type OIDs to the text, so the same statement
    // with other parameter types is prepared separately.
    std::string key = text;
    key.push_back('\0');
    key.append(reinterpret_cast<const char*>(types.data()), types.size() * sizeof(Oid));
    if (auto it = statements_.find(key); it != statements_.end()) return &it->second;
    // Bulk statements gain little and would keep large plans alive.
    if (statements_.size() >= kMaxStatements || types.size() > 100) return nullptr;
    std::string name = "kt_s" + std::to_string(next_statement_++);
    PGresult* r = PQprepare(conn_, name.c_str(), text.c_str(), static_cast<int>(types.size()), types.data());
    // With no result from libpq the statement runs unprepared, and a real connection failure
    // surfaces there.
    if (!r) return nullptr;
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      // The caller owns the failed result and clears it.
      failed = r;
      return nullptr;
    }
    PQclear(r);
    return &statements_.emplace(std::move(key), std::move(name)).first->second;
  }

  static constexpr std::size_t kMaxStatements = 256;
  std::shared_ptr<Pool> pool_;
  PGconn* conn_;
  // Maps each cache key (text, NUL, type OIDs) to its server-side statement name.
  std::unordered_map<std::string, std::string> statements_;
  std::uint64_t next_statement_ = 0;
};

// ---- engine -------------------------------------------------------------------------------

class PostgresEngine final : public PgEngine {
 public:
  // Takes pool_size as keep and opens one connection at once: a bad address fails here, and the
  // connection installs kt_fold before it is released.
  PostgresEngine(const std::string& conninfo, int pool_size) : pool_(std::make_shared<Pool>()) {
    pool_->conninfo = conninfo;
    // keep is at least 1, so a pool_size of 0 or less still gives one idle slot and one writer.
    pool_->keep = static_cast<std::size_t>(std::max(1, pool_size));
    // One connection at once, so a bad address fails start-up; it also installs the helper
    // functions the dialect relies on.
    auto* c = PgConnection::open(pool_);
    try {
      install_functions(*c);
    } catch (...) {
      PgConnection::release(c);
      throw;
    }
    PgConnection::release(c);
  }
  // close() also runs on destruction. A second call is harmless, because it finds no listener,
  // idle connection or lock connection left.
  ~PostgresEngine() override { close(); }

  const Dialect& dialect() const override { return postgres::dialect(); }

  // Writes take one lock across all servers (see begin), so more than a few in flight would only
  // hold connections, beyond the pool's size opened and closed per write: the rest queue here
  // without a connection. A write started inside a write passes (it could not wait for itself).
  void write(const std::function<void(Connection&)>& fn) override {
    // The flag is per thread and, being a static local, shared by every PostgresEngine used on
    // that thread.
    static thread_local bool writing = false;
    if (writing) return Engine::write(fn);
    {
      std::unique_lock lk(gate_mu_);
      // Half the pool: the other half serves reads, also those made inside a write.
      const int most = static_cast<int>(std::max<std::size_t>(1, pool_->keep / 2));
      gate_cv_.wait(lk, [&] { return writers_ < most; });
      ++writers_;
    }
    writing = true;
    // Leave runs both on normal return and when fn throws, so the slot and the flag are always
    // given back and one queued writer is woken.
    struct Leave {
      PostgresEngine* e;
      ~Leave() {
        writing = false;
        {
          std::lock_guard lk(e->gate_mu_);
          --e->writers_;
        }
        e->gate_cv_.notify_one();
      }
    } leave{this};
    Engine::write(fn);
  }

  // Example with keep 8: up to 16 connections open without waiting. Past that, a caller waits up
  // to 200 ms for an idle one and then opens another regardless. release keeps at most 8 idle and
  // closes the rest.
  ConnectionPtr acquire() override {
    {
      std::unique_lock lk(pool_->mu);
      // Wait briefly for a free connection when the pool is in full use, then open one more
      // anyway: a nested acquire must never deadlock.
      pool_->cv.wait_for(lk, std::chrono::milliseconds(200),
                         [&] { return pool_->closed || !pool_->idle.empty() || pool_->open < pool_->keep * 2; });
      if (pool_->closed) throw DbError(503, "XX000", "database is closed");
      if (!pool_->idle.empty()) {
        auto* c = pool_->idle.back();
        pool_->idle.pop_back();
        return ConnectionPtr(c, &PgConnection::release);
      }
    }
    return ConnectionPtr(PgConnection::open(pool_), &PgConnection::release);
  }

  // Always throws std::runtime_error, since this engine has no online copy.
  void backup_to(const std::filesystem::path&) override {
    throw std::runtime_error(
        "backups of a PostgreSQL database are taken with the database's own tools (pg_dump); see docs/postgres.md");
  }

  void set_error_hook(std::function<void(DbError&)> hook) override {
    auto h = std::make_shared<const std::function<void(DbError&)>>(std::move(hook));
    std::lock_guard lk(pool_->mu);
    pool_->error_hook = std::move(h);
  }

  // Stops the listener threads first and joins them; each checks stop_ between polls of at most
  // 200 ms. It then marks the pool closed and deletes idle connections. Connections still in use
  // are deleted when released, because release no longer pools once closed. Finishing the lock
  // connection ends its session and any advisory lock it held.
  void close() override {
    stop_.store(true);
    for (auto& t : listeners_)
      if (t.joinable()) t.join();
    listeners_.clear();
    std::vector<PgConnection*> idle;
    {
      std::lock_guard lk(pool_->mu);
      pool_->closed = true;
      idle.swap(pool_->idle);
      pool_->open -= idle.size();
      // Wakes every waiter in acquire, which then throws "database is closed".
      pool_->cv.notify_all();
    }
    for (auto* c : idle) delete c;
    std::lock_guard lk(lock_mu_);
    if (lock_conn_) PQfinish(lock_conn_);
    lock_conn_ = nullptr;
  }

  // pg_notify runs on a pooled connection outside a transaction, so the notification is sent as
  // soon as the statement completes. That connection's backend pid is in pids, so this engine's
  // own listener marks the notification as from_self.
  void notify(const std::string& channel, const std::string& payload) override {
    auto c = acquire();
    c->query("SELECT pg_notify(?, ?)", {channel, payload});
  }

  void listen(const std::string& channel, std::function<void(const std::string&, bool)> fn) override {
    listeners_.emplace_back([this, channel, fn = std::move(fn)] { listen_loop(channel, fn); });
    // Returns once the LISTEN is in place, so nothing sent after this call is missed.
    std::unique_lock lk(listen_mu_);
    // Waits up to 10 s until every listener started so far is listening or has ended; listening_
    // counts each thread once.
    listen_cv_.wait_for(lk, std::chrono::seconds(10), [&] { return listening_ >= listeners_.size() || stop_; });
  }

  // Holds a session-level advisory lock on its own connection, outside the pool. It returns true
  // at once while the same key is held and the connection still answers. Otherwise it drops that
  // connection and any lock it held, reconnects and tries pg_try_advisory_lock without waiting. It
  // returns false when the server cannot be reached or another session holds the key.
  bool hold_advisory_lock(std::int64_t key) override {
    std::lock_guard lk(lock_mu_);
    if (lock_conn_ && PQstatus(lock_conn_) == CONNECTION_OK && lock_key_ == key) {
      PGresult* r = PQexec(lock_conn_, "SELECT 1");
      bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
      if (ok) return true;
    }
    if (lock_conn_) PQfinish(lock_conn_);
    lock_conn_ = nullptr;
    try {
      lock_conn_ = connect_raw(pool_->conninfo);
    } catch (const DbError&) {
      return false;
    }
    // The key is sent as an int8 parameter, the bigint that pg_try_advisory_lock takes.
    std::string k = std::to_string(key);
    const char* vals[] = {k.c_str()};
    Oid types[] = {kInt8};
    PGresult* r = PQexecParams(lock_conn_, "SELECT pg_try_advisory_lock($1)", 1, types, vals, nullptr, nullptr, 0);
    bool got = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && PQgetvalue(r, 0, 0)[0] == 't';
    PQclear(r);
    if (!got) {
      PQfinish(lock_conn_);
      lock_conn_ = nullptr;
      return false;
    }
    lock_key_ = key;
    return true;
  }

 private:
  void install_functions(PgConnection& c) {
    // Several servers may start together: one installs, the others wait for the lock.
    std::string sql = fold_function_sql();
    // A session-level lock with its own fixed key: a server starting at the same time waits here
    // until the first has installed kt_fold and unlocked.
    c.query("SELECT pg_advisory_lock(7250019001)");
    try {
      auto have = c.query(
          "SELECT p.prosrc FROM pg_proc p WHERE p.proname = 'kt_fold' AND p.pronamespace = "
          "(SELECT oid FROM pg_namespace WHERE nspname = current_schema())");
      auto src = have.scalar_text();
      // prosrc holds the body between the $kt$ tags, so it is found in the generated text only
      // when the installed function matches. Otherwise CREATE OR REPLACE runs.
      if (!src || sql.find(*src) == std::string::npos) c.execute_script(sql);
    } catch (...) {
      // The lock is released on failure too, because it is session-scoped and this connection may
      // go back to the pool still healthy.
      c.query("SELECT pg_advisory_unlock(7250019001)");
      throw;
    }
    c.query("SELECT pg_advisory_unlock(7250019001)");
  }

  // Runs on its own thread with a connection outside the pool. Connect failures back off 100, 200,
  // 400 … ms up to 5 s; a failed LISTEN waits the current backoff without doubling it; success
  // resets it to 100 ms. After a lost connection it reconnects and listens again, and nothing is
  // received on the channel in between.
  void listen_loop(const std::string& channel, const std::function<void(const std::string&, bool)>& fn) {
    bool counted = false;
    int backoff_ms = 100;
    while (!stop_) {
      PGconn* c = nullptr;
      try {
        c = connect_raw(pool_->conninfo);
      } catch (const DbError&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        backoff_ms = std::min(backoff_ms * 2, 5000);
        continue;
      }
      // PQescapeIdentifier double-quotes the channel name. If it fails, LISTEN names the empty
      // identifier "", which the server rejects, leading to a retry.
      char* quoted = PQescapeIdentifier(c, channel.data(), channel.size());
      std::string sql = std::string("LISTEN ") + (quoted ? quoted : "\"\"");
      PQfreemem(quoted);
      PGresult* r = PQexec(c, sql.c_str());
      bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) {
        PQfinish(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        continue;
      }
      backoff_ms = 100;
      // Only the first successful LISTEN of this thread is counted; that count releases listen().
      if (!counted) {
        counted = true;
        std::lock_guard lk(listen_mu_);
        ++listening_;
        listen_cv_.notify_all();
      }
      while (!stop_ && PQstatus(c) == CONNECTION_OK) {
        pollfd p{PQsocket(c), POLLIN, 0};
        // The 200 ms timeout keeps stop_ checked regularly. An error ends this connection, and a
        // timeout simply polls again.
        int n = ::poll(&p, 1, 200);
        if (n < 0) break;
        if (n == 0) continue;
        // PQconsumeInput reads what arrived; false means the connection broke and is replaced.
        if (!PQconsumeInput(c)) break;
        while (PGnotify* note = PQnotifies(c)) {
          bool self;
          {
            std::lock_guard lk(pool_->mu);
            // A notification is from_self when its sender's backend is one of this engine's pooled
            // connections.
            self = pool_->pids.count(note->be_pid) > 0;
          }
          std::string payload = note->extra ? note->extra : "";
          PQfreemem(note);
          // Handler errors derived from std::exception are logged, so one bad notification does
          // not end the loop.
          try {
            fn(payload, self);
          } catch (const std::exception& e) {
            std::fprintf(stderr, "db: notification handler failed: %s\n", e.what());
          }
        }
      }
      PQfinish(c);
    }
    // A thread stopped before it ever listened is counted anyway, so a waiting listen() returns.
    if (!counted) {
      std::lock_guard lk(listen_mu_);
      ++listening_;
      listen_cv_.notify_all();
    }
  }

  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  // Number of callers currently inside write(), capped at half the pool and guarded by gate_mu_.
  int writers_ = 0;
  std::shared_ptr<Pool> pool_;
  // Set by close and polled by every listen loop.
  std::atomic<bool> stop_{false};
  std::vector<std::thread> listeners_;
  std::mutex listen_mu_;
  std::condition_variable listen_cv_;
  // Number of listener threads that have listened once or have ended.
  std::size_t listening_ = 0;
  std::mutex lock_mu_;
  PGconn* lock_conn_ = nullptr;
  // The key lock_conn_ holds, meaningful only while lock_conn_ is set; guarded by lock_mu_.
  std::int64_t lock_key_ = 0;
};

}  // namespace kt::db::postgres

namespace kt::db {
// Throws DbError 503 if the first connection fails, or whatever installing kt_fold throws.
std::unique_ptr<Engine> open_postgres(const std::string& conninfo, int pool_size) {
  return std::make_unique<postgres::PostgresEngine>(conninfo, pool_size);
}
}  // namespace kt::db
