#pragma once
// The engine interface: everything above it (REST, procedures, auth) speaks portable SQL with
// "?" placeholders plus the few dialect pieces the Dialect object renders. SQLite is the
// embedded default; a PostgreSQL engine implements the same interface.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/error.hpp"

namespace kt::db {

// A bound parameter or a fetched value. Booleans travel as bool; the engine maps them.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, bool>;
using Params = std::vector<Value>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

struct Row {
  std::vector<Value> values;
  const Value& operator[](std::size_t i) const { return values[i]; }
};

struct Result {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::int64_t changes = 0;  // rows affected by the last INSERT/UPDATE/DELETE

  bool empty() const { return rows.empty(); }
  // Convenience for single-value queries; nullopt when there is no row or the value is NULL.
  std::optional<std::string> scalar_text() const;
  std::optional<std::int64_t> scalar_int() const;
};

// Engine errors carry a SQLSTATE-like code so that the REST layer answers as PostgreSQL would:
// 23505 unique, 23503 foreign key, 23502 not null, 23514 check, 40001 serialization, 22P02 bad input.
struct DbError : ApiError {
  std::string constraint;  // name of the violated constraint, when known
  std::string table;       // table the failing statement wrote to, when known
  DbError(int status, std::string code, const std::string& msg, std::string constraint_ = {},
          std::optional<std::string> details = std::nullopt)
      : ApiError(status, std::move(code), msg, std::move(details)), constraint(std::move(constraint_)) {}
};

// SQL pieces that differ between engines. Everything else is written once.
class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual std::string_view name() const = 0;  // "sqlite" | "postgres"
  // Quote an identifier (already validated against the catalog).
  virtual std::string ident(std::string_view name) const;
  // JSON building for REST responses.
  virtual std::string json_object(const std::vector<std::pair<std::string, std::string>>& key_exprs) const = 0;
  virtual std::string json_array_agg(std::string_view expr, std::string_view order_by) const = 0;  // order_by may be empty
  virtual std::string json_empty_array() const = 0;
  // Column value as JSON by catalog type (booleans, json text → nested JSON).
  virtual std::string json_bool(std::string_view expr) const = 0;
  virtual std::string json_value(std::string_view expr) const = 0;  // json/jsonb column → JSON
  // Case-insensitive pattern match with Unicode folding (ä/Ä, ß), `%`/`_` wildcards.
  virtual std::string ilike(std::string_view lhs, std::string_view pattern_param) const = 0;
  virtual std::string like(std::string_view lhs, std::string_view pattern_param) const = 0;
  // JSON containment (@>) of a json column and a JSON text parameter.
  virtual std::string json_contains(std::string_view lhs, std::string_view json_param) const = 0;
  // Text value of a JSON path (col->>'k').
  virtual std::string json_get_text(std::string_view expr, std::string_view key_param) const = 0;
  virtual std::string json_get(std::string_view expr, std::string_view key_param) const = 0;
  // A column that names a row of an ordinary table more cheaply than its primary key (SQLite:
  // "rowid", the key of the table's own b-tree, which every index entry carries); empty when
  // the engine has none. Only for tables, never views.
  virtual std::string_view row_locator() const { return {}; }
  // "SELECT … FOR UPDATE" suffix (empty on SQLite, where the write transaction already locks).
  virtual std::string_view for_update() const = 0;
  // NULLS FIRST/LAST spelled for this engine. Without an explicit choice the PostgreSQL
  // default is spelled out (ASC → NULLS LAST, DESC → NULLS FIRST) so both engines order alike.
  virtual std::string order_term(std::string_view expr, bool desc, std::optional<bool> nulls_first) const = 0;
  // Stored timestamp / decimal column → JSON value as the client expects it
  // ("2024-05-01T10:00:00+00:00", a JSON number). Engines with native types return expr.
  virtual std::string json_timestamp(std::string_view expr) const { return std::string(expr); }
  virtual std::string json_decimal(std::string_view expr) const { return std::string(expr); }
  // A decimal column (or a decimal parameter "?") as something that compares and sorts by
  // numeric value; SQLite stores decimals as text, where "10" < "9".
  virtual std::string decimal_order(std::string_view expr) const { return std::string(expr); }
  // Column type for DDL, given the PostgreSQL spelling ("uuid", "int8", "jsonb" …).
  virtual std::string column_type(std::string_view pg_type) const { return std::string(pg_type); }
  // A constant as SQL literal (DDL defaults only; queries always bind values).
  virtual std::string literal(const Value& v) const;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // write=true takes the write lock at once (SQLite BEGIN IMMEDIATE) so numbering never races.
  virtual void begin(bool write) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  virtual bool in_transaction() const = 0;
  // Runs exactly one statement; "?" placeholders are bound from params in order.
  virtual Result query(std::string_view sql, const Params& params = {}) = 0;
  // Runs a statement whose rows have one column of JSON text and appends the texts to `out`,
  // separated by commas (a NULL appends "null"); returns the number of rows. Lets a response be
  // assembled from the rows without an aggregate in SQL and without a Result per row.
  virtual std::int64_t append_json_rows(std::string_view sql, const Params& params, std::string& out);
  // Runs a script of several statements without parameters (migrations).
  virtual void execute_script(std::string_view sql) { query(sql); }
  Result exec(std::string_view sql, const Params& params = {}) { return query(sql, params); }
  virtual const Dialect& dialect() const = 0;
};

// A pooled connection; returned to the pool when it goes out of scope.
using ConnectionPtr = std::unique_ptr<Connection, void (*)(Connection*)>;

class Engine {
 public:
  virtual ~Engine() = default;
  virtual const Dialect& dialect() const = 0;
  virtual ConnectionPtr acquire() = 0;
  // A consistent online copy of the whole database into a file.
  virtual void backup_to(const std::filesystem::path& file) = 0;
  virtual void close() = 0;
  // Lets the schema fill in what the engine cannot know (e.g. foreign-key constraint names) in
  // errors before they are thrown. Installed once at start-up by the migrator.
  virtual void set_error_hook(std::function<void(DbError&)> hook) { (void)hook; }
  // Runs fn as one unit of a write transaction and returns once that transaction is durably
  // committed; throws what fn threw (its writes undone) or the commit's error. Engines may run
  // several callers' units back-to-back in one transaction, each in its own savepoint, so one
  // disk sync serves all of them. The default gives every unit its own transaction.
  virtual void write(const std::function<void(Connection&)>& fn);
};

// Runs fn inside a transaction on a pooled connection; commits on return, rolls back on throw.
// Retries a few times on serialization/busy failures.
template <class Fn>
auto with_transaction(Engine& engine, bool write, Fn&& fn) -> decltype(fn(std::declval<Connection&>()));

std::unique_ptr<Engine> open_sqlite(const std::filesystem::path& file, int readers = 4);
// PostgreSQL through libpq; `conninfo` is a libpq connection string (never logged: it may hold a
// password). pool_size is the number of connections kept open.
std::unique_ptr<Engine> open_postgres(const std::string& conninfo, int pool_size = 8);

}  // namespace kt::db

#include "platform/db/engine_inl.hpp"
