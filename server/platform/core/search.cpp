/*
 * Builds search providers. contains_pattern turns typed text into a LIKE pattern matched anywhere.
 * table_provider captures a TableSearch and returns a provider whose function builds one
 * parameterized SELECT per query: the workspace filter, the table's select policy, deleted_at for
 * soft-deleted tables, and an OR of case-insensitive matches over the match columns, ordered by
 * title and limited.
 */
#include "platform/core/search.hpp"

#include <algorithm>

#include "platform/core/error.hpp"

namespace kt::search {

// Each backslash, % and _ gets a backslash before it: "50%_a" becomes "%50\%\_a%".
std::string contains_pattern(std::string_view text) {
  std::string p = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') p += '\\';
    p += c;
  }
  p += '%';
  return p;
}

namespace {

// Any other value, such as a NULL subtitle, becomes an empty string.
std::string as_text(const db::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return {};
}

}  // namespace

Provider table_provider(TableSearch spec) {
  // With no match columns given, only the title column is matched.
  if (spec.match_columns.empty()) spec.match_columns = {spec.title_column};
  Provider p;
  p.entity_type = spec.entity_type;
  p.fn = [spec](Context& ctx, const Query& q) -> std::vector<Hit> {
    const catalog::Table* t = ctx.catalog.find(spec.table);
    if (!t) throw std::logic_error("search provider for unknown table " + spec.table);
    // Server-only tables and tables without a policy give no hits instead of an error. A table
    // missing from the catalog throws logic_error.
    if (t->server_only || !t->policy) return {};
    // The policy's predicate uses the alias "t", the same alias the FROM clause gives the table.
    catalog::Predicate allowed = t->policy(ctx.caller, catalog::Action::select, "t");
    if (allowed.denies_all()) return {};

    const db::Dialect& d = ctx.tx.dialect();
    auto col = [&](const std::string& c) { return "t." + d.ident(c); };
    std::string sql = "SELECT " + col(spec.id_column) + ", " + col(spec.title_column) + ", " +
                      (spec.subtitle_column.empty() ? std::string("NULL") : col(spec.subtitle_column)) + " FROM " +
                      d.ident(t->name) + " t WHERE " + col(spec.workspace_column) + " = ? AND (" + allowed.sql + ")";
    // Parameters follow the placeholders' order: the workspace id, then the policy's own
    // parameters, then one pattern per match column.
    db::Params params{q.workspace_id};
    params.insert(params.end(), allowed.params.begin(), allowed.params.end());
    if (t->soft_delete) sql += " AND " + col("deleted_at") + " IS NULL";
    sql += " AND (";
    for (std::size_t i = 0; i < spec.match_columns.size(); ++i) {
      if (i) sql += " OR ";
      sql += d.ilike(col(spec.match_columns[i]), "?");
      params.push_back(q.pattern);
    }
    // The id breaks ties between equal titles, so the order is stable. A limit below 1 becomes 1,
    // so a limit of 0 still returns at most one hit.
    sql += ") ORDER BY " + col(spec.title_column) + ", " + col(spec.id_column) + " LIMIT " +
           std::to_string(std::max(1, q.limit));

    std::vector<Hit> hits;
    for (const auto& row : ctx.tx.query(sql, params).rows)
      hits.push_back(Hit{spec.entity_type, as_text(row[0]), as_text(row[1]), as_text(row[2])});
    return hits;
  };
  return p;
}

}  // namespace kt::search
