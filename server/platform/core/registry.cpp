/*
 * Builds migration steps. Each step pairs the SQL text that the migration checksum covers with a
 * function that executes that text on a connection. Looking up a table or column that the catalog
 * lacks throws logic_error, so a registration mistake fails as soon as the steps are built.
 */
#include "platform/core/registry.hpp"

#include <stdexcept>

namespace kt::steps {
namespace {

const catalog::Table& table_of(const catalog::Catalog& cat, std::string_view name) {
  auto t = cat.find(name);
  if (!t) throw std::logic_error("migration refers to unknown table " + std::string(name));
  return *t;
}

// The text joins the statements with ";\n", so {"A", "B"} becomes "A;\nB;\n". The statements
// themselves are moved into the function and executed one by one.
MigrationStep statements(std::vector<std::string> stmts) {
  std::string text;
  for (auto& s : stmts) text += s + ";\n";
  return {text, [stmts = std::move(stmts)](db::Connection& c) {
            for (auto& s : stmts) c.exec(s);
          }};
}

}  // namespace

MigrationStep create_table(const catalog::Catalog& cat, const db::Dialect& d, std::string_view table, int upto) {
  return statements(catalog::create_table_ddl(table_of(cat, table), d, upto));
}

MigrationStep add_column(const catalog::Catalog& cat, const db::Dialect& d, std::string_view table,
                         std::string_view column) {
  const auto& t = table_of(cat, table);
  auto c = t.column(column);
  if (!c) throw std::logic_error("migration refers to unknown column " + std::string(table) + "." + std::string(column));
  std::vector<std::string> stmts{catalog::add_column_ddl(t, *c, d)};
  // The column's index statements follow the ADD COLUMN because they need the column to exist.
  for (auto& s : catalog::add_column_index_ddl(t, *c, d)) stmts.push_back(std::move(s));
  return statements(std::move(stmts));
}

MigrationStep sql(const db::Dialect& d, std::string sqlite_sql, std::string postgres_sql) {
  // Any dialect other than "sqlite" takes the PostgreSQL text. The step's text is the chosen one,
  // so one migration hashes differently per engine. It runs as one script and may hold several
  // statements.
  std::string text = d.name() == "sqlite" ? std::move(sqlite_sql) : std::move(postgres_sql);
  return {text, [text](db::Connection& c) { c.execute_script(text); }};
}

}  // namespace kt::steps
