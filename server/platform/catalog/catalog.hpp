#pragma once
// The one description of the schema. DDL for each engine, REST typing, embedded relations,
// access policies and change events all read from here.
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/engine.hpp"

namespace kt::access { struct Caller; }

namespace kt::catalog {

namespace json = boost::json;

enum class Type { uuid, text, integer, decimal, boolean, date, timestamp, json };
std::string_view type_name(Type t);  // PostgreSQL spelling: "uuid", "text", "int8", "numeric", "bool", "date", "timestamptz", "jsonb"

struct Default {
  enum Kind { none, uuid, now, today, literal } kind = none;
  json::value value;  // for kind == literal
  static Default gen_uuid() { return {uuid, nullptr}; }
  static Default current_time() { return {now, nullptr}; }
  static Default current_date() { return {today, nullptr}; }
  static Default of(json::value v) { return {literal, std::move(v)}; }
};

struct Column {
  std::string name;
  Type type = Type::text;
  bool nullable = true;
  Default def;
  int since = 1;            // migration number of its table's module that added it
  bool hidden = false;      // never exposed through REST (secrets, hashes)
};

// Shorthand for the column lists of schema definitions.
inline Column col(std::string name, Type type, bool nullable = true, Default def = {}, bool hidden = false) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.nullable = nullable;
  c.def = std::move(def);
  c.hidden = hidden;
  return c;
}

enum class OnDelete { restrict, cascade, set_null };

struct ForeignKey {
  std::string name;         // constraint name, used as embed hint: "contacts_owner_id_fkey"
  std::string column;
  std::string ref_table;
  std::string ref_column = "id";
  OnDelete on_delete = OnDelete::restrict;
};

struct Unique {
  std::string name;         // "workspaces_slug_key"
  std::vector<std::string> columns;
  std::string where;        // optional partial predicate in portable SQL, e.g. "deleted_at IS NULL"
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  std::string where;
};

enum class Action { select, insert, update, del };

// A SQL condition with its parameters, ANDed into queries. "sql" refers to the row through
// the alias the caller of the policy passes.
struct Predicate {
  std::string sql;          // "1=1" allows all, "1=0" denies all
  db::Params params;
  static Predicate allow() { return {"1=1", {}}; }
  static Predicate deny() { return {"1=0", {}}; }
  bool denies_all() const { return sql == "1=0"; }
};

// Row-level policy: which rows of the table the caller may touch for an action. For insert and
// update the same predicate is checked against the written rows inside the transaction.
using Policy = std::function<Predicate(const access::Caller&, Action, std::string_view alias)>;

// Before a write the table's hooks see the old row (update/delete) and the new row
// (insert/update, mutable); they throw ApiError to refuse.
struct WriteHookContext;
using WriteHook = std::function<void(WriteHookContext&, Action, const json::object* old_row, json::object* new_row)>;

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::string> primary_key = {"id"};
  std::vector<ForeignKey> foreign_keys;
  std::vector<Unique> uniques;
  std::vector<Index> indexes;
  bool soft_delete = false;     // has deleted_at
  bool server_only = false;     // never reachable through REST
  bool view = false;            // a SQL view made by its module's migration: no DDL, never copied
  Policy policy;                // required unless server_only
  std::vector<WriteHook> hooks;
  std::string module;           // owning module, for migrations

  const Column* column(std::string_view name) const;
  const ForeignKey* fk_for(std::string_view column) const;
};

// Embedding relation seen from one table.
struct Relation {
  enum Kind { many_to_one, one_to_many } kind;
  const Table* target;
  const ForeignKey* fk;         // the FK (on this table for many_to_one, on target for one_to_many)
  std::string local_column;     // column on this table
  std::string target_column;    // column on the target table
};

class Catalog {
 public:
  Table& add(Table t);
  const Table* find(std::string_view name) const;
  Table* find_mut(std::string_view name);
  const std::vector<std::unique_ptr<Table>>& tables() const { return tables_; }
  // All relations from `from` to the table named `to` (by table name), optionally restricted by
  // an FK constraint name or a column name used as hint.
  std::vector<Relation> relations(const Table& from, std::string_view to, std::string_view hint = {}) const;

 private:
  std::vector<std::unique_ptr<Table>> tables_;
  std::map<std::string, Table*, std::less<>> by_name_;
};

// ---- values -------------------------------------------------------------------------------
// JSON value from a request body → bound parameter, validated by column type.
// Throws ApiError 400 "22P02" ("invalid input syntax for type uuid: \"x\"") on bad input.
db::Value to_db(const Column& c, const json::value& v);
// Text from a query string filter → bound parameter (same validation).
db::Value text_to_db(const Column& c, std::string_view text);
// Fill defaults for absent columns of an insert row (uuid, now, today, literal); with
// only_absent = false also for columns present with a JSON null.
void apply_defaults(const Table& t, json::object& row, bool only_absent = true);

// Canonical forms: timestamps are stored as UTC "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" so text order
// equals time order; dates as "YYYY-MM-DD".
std::optional<std::string> normalize_timestamp(std::string_view text);
bool valid_date(std::string_view text);
bool valid_uuid(std::string_view text);
std::string now_timestamp();
std::string new_uuid();

// SQL expression that renders one row of `t` (under `alias`) as a JSON object with every visible
// column typed for the client (booleans, nested json, numbers).
std::string row_json_expr(const Table& t, std::string_view alias, const db::Dialect& d);
// SQL expression rendering one column as JSON (by type).
std::string column_json_expr(const Column& c, std::string_view qualified, const db::Dialect& d);

// Names the violated foreign key in a 23503 error when the schema leaves only one candidate
// (the engine reports the table only). The returned hook holds its own copy of what it needs.
std::function<void(db::DbError&)> constraint_namer(const Catalog& cat);
inline void name_constraint_error(const Catalog& cat, db::DbError& e) { constraint_namer(cat)(e); }

// DDL for one table, with columns whose `since` <= upto.
std::vector<std::string> create_table_ddl(const Table& t, const db::Dialect& d, int upto);
std::string add_column_ddl(const Table& t, const Column& c, const db::Dialect& d);
// Unique and plain indexes that become complete when `c` is added (run after add_column_ddl).
std::vector<std::string> add_column_index_ddl(const Table& t, const Column& c, const db::Dialect& d);

}  // namespace kt::catalog
