// SQL rendered from the catalog: JSON row expressions for responses and DDL for migrations.
#include <algorithm>

#include "platform/catalog/catalog.hpp"

namespace kt::catalog {
namespace {

std::string qualify(std::string_view alias, const Column& c, const db::Dialect& d) {
  // Aliases are internal names chosen by the query builder, never client text.
  return alias.empty() ? d.ident(c.name) : std::string(alias) + "." + d.ident(c.name);
}

std::string column_list(const std::vector<std::string>& cols, const db::Dialect& d) {
  std::string out;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ", ";
    out += d.ident(cols[i]);
  }
  return out;
}

std::string_view on_delete(OnDelete o) {
  switch (o) {
    case OnDelete::cascade: return "CASCADE";
    case OnDelete::set_null: return "SET NULL";
    case OnDelete::restrict: return "RESTRICT";
  }
  return "RESTRICT";
}

std::string references(const ForeignKey& fk, const db::Dialect& d) {
  return "REFERENCES " + d.ident(fk.ref_table) + " (" + d.ident(fk.ref_column) + ") ON DELETE " +
         std::string(on_delete(fk.on_delete));
}

// Only constant defaults go into DDL; generated ones (uuid, now, today) are filled in by the
// data layer so that both engines produce the same values.
std::string default_clause(const Column& c, const db::Dialect& d) {
  if (c.def.kind != Default::literal) return {};
  db::Value v = to_db(c, c.def.value);
  if (db::is_null(v)) return {};
  return " DEFAULT " + d.literal(v);
}

std::string column_def(const Column& c, const db::Dialect& d, bool not_null) {
  std::string out = d.ident(c.name) + " " + d.column_type(type_name(c.type));
  if (not_null) out += " NOT NULL";
  out += default_clause(c, d);
  return out;
}

int since_of(const Table& t, std::string_view col) {
  auto c = t.column(col);
  return c ? c->since : 1 << 30;
}

bool all_present(const Table& t, const std::vector<std::string>& cols, int upto) {
  return std::all_of(cols.begin(), cols.end(), [&](auto& c) { return since_of(t, c) <= upto; });
}

std::string index_ddl(const Table& t, const std::string& name, const std::vector<std::string>& cols,
                      const std::string& where, bool unique, const db::Dialect& d) {
  std::string out = std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + d.ident(name) + " ON " +
                    d.ident(t.name) + " (" + column_list(cols, d) + ")";
  if (!where.empty()) out += " WHERE " + where;
  return out;
}

// Index DDL for the uniques and indexes whose columns all exist once `col` is added: created by
// the step of the last of its columns (latest `since`, then table order).
bool completed_by(const Table& t, const std::vector<std::string>& cols, const Column& col) {
  if (std::find(cols.begin(), cols.end(), col.name) == cols.end()) return false;
  const Column* last = nullptr;
  for (auto& c : t.columns)
    if (std::find(cols.begin(), cols.end(), c.name) != cols.end() && (!last || c.since >= last->since)) last = &c;
  return last == &col;
}

}  // namespace

std::string column_json_expr(const Column& c, std::string_view q, const db::Dialect& d) {
  switch (c.type) {
    case Type::boolean: return d.json_bool(q);
    case Type::json: return d.json_value(q);
    case Type::decimal: return d.json_decimal(q);
    case Type::timestamp: return d.json_timestamp(q);
    default: return std::string(q);
  }
}

std::string row_json_expr(const Table& t, std::string_view alias, const db::Dialect& d) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& c : t.columns) {
    if (c.hidden) continue;
    pairs.emplace_back(c.name, column_json_expr(c, qualify(alias, c, d), d));
  }
  return d.json_object(pairs);
}

std::vector<std::string> create_table_ddl(const Table& t, const db::Dialect& d, int upto) {
  std::string body;
  for (auto& c : t.columns) {
    if (c.since > upto) continue;
    bool pk = std::find(t.primary_key.begin(), t.primary_key.end(), c.name) != t.primary_key.end();
    if (!body.empty()) body += ",\n  ";
    body += column_def(c, d, !c.nullable || pk);
  }
  if (!t.primary_key.empty())
    body += ",\n  CONSTRAINT " + d.ident(t.name + "_pkey") + " PRIMARY KEY (" + column_list(t.primary_key, d) + ")";
  // PostgreSQL checks that a referenced table exists when the key is declared, SQLite only when
  // rows are written; a module may point at a table a later migration creates. On PostgreSQL the
  // key is added at once when its table exists, otherwise by the migrator once it does.
  const bool pg = d.name() == "postgres";
  std::vector<std::string> later;
  for (auto& fk : t.foreign_keys) {
    if (since_of(t, fk.column) > upto) continue;
    std::string constraint =
        "CONSTRAINT " + d.ident(fk.name) + " FOREIGN KEY (" + d.ident(fk.column) + ") " + references(fk, d);
    if (!pg || fk.ref_table == t.name) {
      body += ",\n  " + constraint;
      continue;
    }
    later.push_back("DO $kt$ BEGIN IF to_regclass(" + d.literal(d.ident(fk.ref_table)) + ") IS NOT NULL THEN ALTER TABLE " +
                    d.ident(t.name) + " ADD " + constraint + "; END IF; END $kt$");
  }
  std::vector<std::string> out{"CREATE TABLE " + d.ident(t.name) + " (\n  " + body + "\n)"};
  out.insert(out.end(), later.begin(), later.end());
  for (auto& u : t.uniques)
    if (all_present(t, u.columns, upto)) out.push_back(index_ddl(t, u.name, u.columns, u.where, true, d));
  for (auto& ix : t.indexes)
    if (all_present(t, ix.columns, upto)) out.push_back(index_ddl(t, ix.name, ix.columns, ix.where, false, d));
  return out;
}

std::string add_column_ddl(const Table& t, const Column& c, const db::Dialect& d) {
  // An added column can only be NOT NULL with a constant default (rows exist already);
  // otherwise it stays nullable in storage and the data layer fills its default.
  bool not_null = !c.nullable && c.def.kind == Default::literal && !c.def.value.is_null();
  std::string out = "ALTER TABLE " + d.ident(t.name) + " ADD COLUMN " + column_def(c, d, not_null);
  if (auto fk = t.fk_for(c.name)) out += " CONSTRAINT " + d.ident(fk->name) + " " + references(*fk, d);
  return out;
}

// Index statements that belong to the step adding column `c`.
std::vector<std::string> add_column_index_ddl(const Table& t, const Column& c, const db::Dialect& d) {
  std::vector<std::string> out;
  for (auto& u : t.uniques)
    if (completed_by(t, u.columns, c)) out.push_back(index_ddl(t, u.name, u.columns, u.where, true, d));
  for (auto& ix : t.indexes)
    if (completed_by(t, ix.columns, c)) out.push_back(index_ddl(t, ix.name, ix.columns, ix.where, false, d));
  return out;
}

}  // namespace kt::catalog
