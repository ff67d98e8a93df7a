/*
 * Builds trash providers over one soft-deleting table. Each provider's list, restore and purge
 * closures look the table up in the request's catalog when called, then go through the data layer.
 * Reads, restores and deletions therefore pass through the caller's policy, write hooks and change
 * events like any other write. sort_entries gives the merged listing a fixed order.
 */
#include "platform/core/trash.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/data/rows.hpp"

namespace kt::trash {

namespace json = boost::json;

namespace {

// Renders one column of a row as text. A missing or null value gives an empty string, strings pass
// through unchanged, and integers are printed in decimal. Any other value is its JSON
// serialization, for example true becomes "true" and 1.5 becomes "1.5E0"-style JSON output.
std::string text(const json::object& row, std::string_view key) {
  auto* v = row.if_contains(key);
  if (!v || v->is_null()) return {};
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_int64()) return std::to_string(v->as_int64());
  if (v->is_uint64()) return std::to_string(v->as_uint64());
  return json::serialize(*v);
}

// Checked on every call, so a provider whose table lacks either column throws a logic_error before
// any SQL is built on the absent columns.
const catalog::Table& table_of(Context& ctx, const std::string& name) {
  const catalog::Table* t = ctx.catalog.find(name);
  if (!t || !t->column("deleted_at") || !t->column("workspace_id"))
    throw std::logic_error("trash provider for a table without workspace_id/deleted_at: " + name);
  return *t;
}

}  // namespace

void sort_entries(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // deleted_at is compared as a string, so newest-first holds only while all timestamps share
    // one lexically ordered format.
    if (a.deleted_at != b.deleted_at) return a.deleted_at > b.deleted_at;
    if (a.entity_type != b.entity_type) return a.entity_type < b.entity_type;
    return a.entity_id < b.entity_id;
  });
}

Provider table_provider(TableTrash spec) {
  Provider p;
  p.entity_type = spec.entity_type;
  p.table = spec.table;
  // spec is captured by value, so each closure keeps its own copy after table_provider returns.
  p.list = [spec](Context& ctx, const std::string& ws) {
    const catalog::Table& t = table_of(ctx, spec.table);
    // data::select ANDs the caller's read policy in.
    auto rows = data::select(ctx, t, {"t.\"workspace_id\" = ? AND t.\"deleted_at\" IS NOT NULL", {ws}});
    std::vector<Entry> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
      std::string sub = spec.subtitle_column.empty() ? std::string() : text(r, spec.subtitle_column);
      // The formatter is skipped for an empty subtitle, so it never has to handle "".
      if (spec.subtitle_format && !sub.empty()) sub = spec.subtitle_format(sub);
      out.push_back(Entry{spec.entity_type, text(r, "id"), text(r, spec.title_column), std::move(sub),
                          text(r, "deleted_at")});
    }
    return out;
  };
  p.restore = [spec](Context& ctx, const std::string& ws, const std::string& id) {
    const catalog::Table& t = table_of(ctx, spec.table);
    // Only deleted_at is patched, so restore runs update_row's hooks and policy re-check. An id
    // that is in another workspace, already restored, or not updatable by the caller matches no
    // row and yields false.
    json::object patch{{"deleted_at", nullptr}};
    auto rows = data::update(
        ctx, t, {"t.\"id\" = ? AND t.\"workspace_id\" = ? AND t.\"deleted_at\" IS NOT NULL", {id, ws}}, patch);
    return !rows.empty();
  };
  p.purge = [spec](Context& ctx, const std::string& ws, const std::string& cutoff) {
    const catalog::Table& t = table_of(ctx, spec.table);
    // A row is purged only when it was deleted strictly before cutoff. Rows with a null deleted_at
    // never match.
    catalog::Predicate where{"t.\"workspace_id\" = ? AND t.\"deleted_at\" IS NOT NULL AND t.\"deleted_at\" < ?",
                             {ws, cutoff}};
    // The extra condition is wrapped in parentheses so an OR inside it cannot widen the workspace
    // and cutoff conditions.
    if (!spec.purge_only_where.empty()) where.sql += " AND (" + spec.purge_only_where + ")";
    Purged out;
    for (const auto& old : data::remove(ctx, t, where)) {
      ++out.rows;
      // Storage keys are read from the old rows that remove returns; empty keys are dropped.
      if (!spec.object_column.empty())
        if (auto key = text(old, spec.object_column); !key.empty()) out.objects.push_back(std::move(key));
    }
    return out;
  };
  return p;
}

}  // namespace kt::trash
