/*
 * Reads and writes catalog rows under the caller's policy. Every public call first derives a
 * policy predicate: allow for the server, deny for server-only or policy-less tables, otherwise
 * the table's own policy. That predicate is ANDed with the caller's condition, and matching rows
 * are read as JSON objects built by the database. Writes then go row by row. Hooks run on the
 * prospective row, one statement touches it by primary key, and the row is read back with the
 * policy's check evaluated. Finally one change event is recorded. A failed check throws 42501
 * after the statement has run, leaving the undo to the enclosing transaction.
 */
#include "platform/data/rows.hpp"

#include <algorithm>
#include <set>

#include "platform/access/memberships.hpp"
#include "platform/access/policies.hpp"
#include "platform/core/error.hpp"

namespace kt::data {

using access::qualified;
using catalog::Action;
using catalog::Column;
using catalog::Predicate;
using catalog::Table;

namespace {

// Policies consult the caller's memberships, so these are loaded into the transaction before the
// table's policy is built.
Predicate policy_of(Context& ctx, const Table& t, Action a, std::string_view alias) {
  if (ctx.caller.is_server()) return Predicate::allow();
  if (t.server_only || !t.policy) return Predicate::deny();
  access::ensure_memberships(ctx.tx, ctx.caller);
  return t.policy(ctx.caller, a, alias);
}

// User callers get 403 and all other callers get 401. The code and wording follow PostgreSQL's
// row-level security error.
ApiError rls_error(const Context& ctx, const Table& t) {
  return ApiError(ctx.caller.is_user() ? 403 : 401, "42501",
                  "new row violates row-level security policy for table \"" + t.name + "\"");
}

// Unknown columns and hidden ones produce this same PGRST204 error.
ApiError unknown_column(const Table& t, std::string_view col) {
  return ApiError(400, "PGRST204",
                  "Could not find the '" + std::string(col) + "' column of '" + t.name + "' in the schema cache");
}

// A column the caller may write: exists and, unless the server writes, is not hidden.
const Column& writable_column(const Context& ctx, const Table& t, std::string_view name) {
  const Column* c = t.column(name);
  // Hidden columns count as writable only for the server.
  if (!c || (c->hidden && !ctx.caller.is_server())) throw unknown_column(t, name);
  return *c;
}

// Both sides are parenthesised so an OR in either cannot widen the other. a's parameters come
// first, matching the order of the placeholders in the SQL text.
Predicate both(const Predicate& a, const Predicate& b) {
  Predicate p;
  p.sql = "(" + a.sql + ") AND (" + b.sql + ")";
  p.params = a.params;
  p.params.insert(p.params.end(), b.params.begin(), b.params.end());
  return p;
}

// A non-string value, unparsable JSON or a non-object gives an empty object instead of throwing.
json::object parse_row(const db::Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  if (!s) return {};
  boost::system::error_code ec;
  auto j = json::parse(*s, ec);
  if (ec || !j.is_object()) return {};
  return std::move(j.as_object());
}

std::vector<json::object> fetch(Context& ctx, const Table& t, const Predicate& where) {
  const auto& d = ctx.tx.dialect();
  // row_json_expr turns the whole row into a single column, so every result row carries its JSON
  // at index 0.
  std::string sql = "SELECT " + catalog::row_json_expr(t, "t", d) + " FROM " + d.ident(t.name) + " t WHERE " + where.sql;
  auto r = ctx.tx.query(sql, where.params);
  std::vector<json::object> out;
  out.reserve(r.rows.size());
  for (const auto& row : r.rows) out.push_back(parse_row(row[0]));
  return out;
}

// Reads one row by key and tells whether it passes `check` (the WITH CHECK of a write).
std::pair<json::object, bool> reread_checked(Context& ctx, const Table& t, const Predicate& key, const Predicate& check) {
  const auto& d = ctx.tx.dialect();
  std::string sql = "SELECT " + catalog::row_json_expr(t, "t", d) + ", CASE WHEN (" + check.sql +
                    ") THEN 1 ELSE 0 END FROM " + d.ident(t.name) + " t WHERE " + key.sql;
  // Placeholders bind by position. The CASE in the select list comes before the WHERE key in the
  // SQL text, so the check parameters must precede the key parameters.
  db::Params params = check.params;
  params.insert(params.end(), key.params.begin(), key.params.end());
  auto r = ctx.tx.query(sql, params);
  // A row no longer found by its key counts as failing the check, so the caller throws 42501.
  if (r.empty()) return {{}, false};
  // The CASE result may arrive as an integer or as a bool, depending on the dialect. Both are
  // accepted, and any other type counts as failing.
  const auto* ok = std::get_if<std::int64_t>(&r.rows[0][1]);
  bool passed = (ok && *ok == 1);
  if (const auto* b = std::get_if<bool>(&r.rows[0][1])) passed = *b;
  return {parse_row(r.rows[0][0]), passed};
}

// SQLite reports "UNIQUE constraint failed: t.a, t.b"; name the constraint the catalog declares.
void name_unique_violation(const Table& t, db::DbError& e) {
  if (e.code != "23505") return;
  // When the driver already reported a constraint name, no message parsing is needed.
  if (e.constraint.empty()) {
    std::string msg = e.what();
    auto pos = msg.find("failed: ");
    std::vector<std::string> cols;
    if (pos != std::string::npos) {
      // For example, "UNIQUE constraint failed: items.workspace_id, items.name" leaves
      // "items.workspace_id, items.name". The loop splits that on ", " and strips everything up to
      // the first dot, giving workspace_id and name. The 8 is the length of "failed: ".
      std::string rest = msg.substr(pos + 8);
      std::size_t start = 0;
      while (start <= rest.size()) {
        auto comma = rest.find(", ", start);
        std::string part = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto dot = part.find('.');
        cols.push_back(dot == std::string::npos ? part : part.substr(dot + 1));
        if (comma == std::string::npos) break;
        start = comma + 2;
      }
    }
    // Columns are compared as sets, so order does not matter. A matching unique constraint
    // overrides the primary-key name, and a later match overrides an earlier one. If nothing
    // matches, the constraint stays empty and the error passes on unchanged.
    std::set<std::string> got(cols.begin(), cols.end());
    if (std::set<std::string>(t.primary_key.begin(), t.primary_key.end()) == got) e.constraint = t.name + "_pkey";
    for (const auto& u : t.uniques)
      if (std::set<std::string>(u.columns.begin(), u.columns.end()) == got) e.constraint = u.name;
  }
  if (!e.constraint.empty()) {
    // Rebuild the message the way PostgreSQL words it.
    db::DbError named(409, "23505", "duplicate key value violates unique constraint \"" + e.constraint + "\"",
                      e.constraint, e.details);
    named.table = t.name;
    e = named;
  }
}

// e binds to the thrown object itself, and the bare throw rethrows that object. Callers therefore
// see the renamed constraint and message.
template <class Fn>
auto run_write(const Table& t, Fn&& fn) {
  try {
    return fn();
  } catch (db::DbError& e) {
    name_unique_violation(t, e);
    throw;
  }
}

// Tables without hooks skip the membership lookup. Hooks may rewrite new_row or throw to refuse
// the write. For deletes, new_row is null.
void run_hooks(Context& ctx, const Table& t, Action a, const json::object* old_row, json::object* new_row) {
  if (t.hooks.empty()) return;
  // Hooks ask about the caller's roles too.
  access::ensure_memberships(ctx.tx, ctx.caller);
  catalog::WriteHookContext hc{ctx, t};
  for (const auto& h : t.hooks) h(hc, a, old_row, new_row);
}

// Inserts pass an empty old record and deletes an empty record, so each event carries only the
// sides that exist.
void record(Context& ctx, const Table& t, std::string type, json::object rec, json::object old) {
  changes::Change c;
  c.table = t.name;
  c.type = std::move(type);
  c.record = std::move(rec);
  c.old_record = std::move(old);
  ctx.changes.add(std::move(c));
}

// Writes `patch` onto one row the caller may update (old row already selected under the policy).
json::object update_row(Context& ctx, const Table& t, const json::object& old_row, const json::object& patch) {
  // Hooks see the full prospective row (old values overlaid with the patch) and may change any of
  // it.
  json::object row = old_row;
  for (const auto& kv : patch) row[kv.key()] = kv.value();
  run_hooks(ctx, t, Action::update, &old_row, &row);

  const auto& d = ctx.tx.dialect();
  std::string sets;
  db::Params params;
  for (const auto& kv : row) {
    auto old_it = old_row.find(kv.key());
    // A column is written if the patch sent it (even with an unchanged value), if a hook added it,
    // or if a hook changed it. For example, patch {name:"lower me"} becomes name "lowered" and
    // writes only name.
    bool changed = patch.contains(kv.key()) || old_it == old_row.end() || old_it->value() != kv.value();
    if (!changed) continue;
    // Every written key must be a writable column, so a key a hook adds that is not a column
    // throws PGRST204 for non-server callers.
    const Column& c = writable_column(ctx, t, kv.key());
    if (!sets.empty()) sets += ", ";
    sets += d.ident(c.name) + " = ?";
    params.push_back(catalog::to_db(c, kv.value()));
  }
  // With nothing to write, no statement runs, no event is recorded and no re-read takes place.
  if (sets.empty()) return old_row;
  // The key comes from the old row without an alias because the UPDATE names the table unaliased.
  // The re-read uses the new row's key, so a patch that changes the primary key still finds the
  // row.
  Predicate key = by_primary_key(t, old_row, "");
  params.insert(params.end(), key.params.begin(), key.params.end());
  run_write(t, [&] { return ctx.tx.query("UPDATE " + d.ident(t.name) + " SET " + sets + " WHERE " + key.sql, params); });

  // This is the WITH CHECK step: the written row must pass the update policy. A row moved to a
  // workspace where the caller is only a guest fails here, after the UPDATE.
  auto [fresh, ok] = reread_checked(ctx, t, by_primary_key(t, row, "t"), policy_of(ctx, t, Action::update, "t"));
  if (!ok) throw rls_error(ctx, t);
  record(ctx, t, "UPDATE", fresh, old_row);
  return fresh;
}

json::object insert_row(Context& ctx, const Table& t, json::object row) {
  // Hooks run before the statement is built, so the values they normalise are the ones inserted.
  run_hooks(ctx, t, Action::insert, nullptr, &row);
  const auto& d = ctx.tx.dialect();
  std::string cols, marks, returning;
  db::Params params;
  for (const auto& kv : row) {
    const Column& c = writable_column(ctx, t, kv.key());
    if (!cols.empty()) { cols += ", "; marks += ", "; }
    cols += d.ident(c.name);
    marks += "?";
    params.push_back(catalog::to_db(c, kv.value()));
  }
  // The key of the new row: taken from the row itself when it holds every key column (the data
  // layer fills generated keys), else returned by the statement (RETURNING costs SQLite a
  // temporary table per statement).
  Predicate key;
  // The key is known only when the table has a primary key and the row holds every key column
  // non-null. For items, insert() fills id through defaults first, so no RETURNING is needed.
  bool key_known = !t.primary_key.empty();
  for (const auto& k : t.primary_key) {
    auto it = row.find(k);
    if (it == row.end() || it->value().is_null()) {
      key_known = false;
      break;
    }
  }
  if (key_known) {
    for (const auto& k : t.primary_key) {
      key.sql += (key.sql.empty() ? "" : " AND ") + qualified("t", k) + " = ?";
      key.params.push_back(catalog::to_db(*t.column(k), row.at(k)));
    }
  }
  for (const auto& k : t.primary_key) returning += (returning.empty() ? "" : ", ") + d.ident(k);
  // A row with no columns inserts DEFAULT VALUES.
  std::string sql = cols.empty() ? "INSERT INTO " + d.ident(t.name) + " DEFAULT VALUES"
                                 : "INSERT INTO " + d.ident(t.name) + " (" + cols + ") VALUES (" + marks + ")";
  if (!key_known) sql += " RETURNING " + returning;
  auto r = run_write(t, [&] { return ctx.tx.query(sql, params); });
  if (!key_known) {
    if (r.empty()) throw ApiError(500, "XX000", "insert returned no row");
    // RETURNING lists the key columns in primary_key order, so index i of the returned row matches
    // primary_key[i].
    for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
      key.sql += (i ? " AND " : "") + qualified("t", t.primary_key[i]) + " = ?";
      key.params.push_back(r.rows[0][i]);
    }
  } else if (r.changes != 1) {
    throw ApiError(500, "XX000", "insert wrote no row");
  }
  // The new row must pass the insert policy's check; otherwise 42501 is thrown after the INSERT.
  auto [fresh, ok] = reread_checked(ctx, t, key, policy_of(ctx, t, Action::insert, "t"));
  if (!ok) throw rls_error(ctx, t);
  record(ctx, t, "INSERT", fresh, {});
  return fresh;
}

// Equal sets and equal sizes are both required, so a list with a repeated column does not match a
// shorter list.
bool same_columns(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end()) &&
         a.size() == b.size();
}

}  // namespace

Predicate by_primary_key(const Table& t, const json::object& row, std::string_view alias) {
  Predicate p;
  for (const auto& k : t.primary_key) {
    const Column* c = t.column(k);
    auto it = row.find(k);
    // Throws 400 PGRST100 when a key column is absent from the catalog, absent from the row, or
    // null.
    if (!c || it == row.end() || it->value().is_null())
      throw ApiError(400, "PGRST100", "missing primary key column '" + k + "' of '" + t.name + "'");
    if (!p.sql.empty()) p.sql += " AND ";
    p.sql += qualified(alias, k) + " = ?";
    p.params.push_back(catalog::to_db(*c, it->value()));
  }
  return p;
}

std::vector<json::object> select(Context& ctx, const Table& t, const Predicate& where) {
  Predicate pol = policy_of(ctx, t, Action::select, "t");
  // When the policy denies everything, the query is skipped and the result is empty.
  if (pol.denies_all()) return {};
  return fetch(ctx, t, both(pol, where));
}

std::vector<json::object> insert(Context& ctx, const Table& t, std::vector<json::object> rows, const InsertOptions& opts) {
  // The conflict target must be the primary key or a declared unique constraint.
  const std::vector<std::string>& target = opts.on_conflict.empty() ? t.primary_key : opts.on_conflict;
  std::string target_where;
  if (opts.conflict != Conflict::none) {
    for (const auto& c : target)
      if (!t.column(c)) throw ApiError(400, "42703", "column \"" + c + "\" does not exist");
    // The target is tried against the primary key first, then the unique constraints in declared
    // order. A partial unique's condition is kept for the conflict lookup.
    bool found = same_columns(target, t.primary_key);
    for (const auto& u : t.uniques)
      if (!found && same_columns(target, u.columns)) {
        found = true;
        target_where = u.where;
      }
    if (!found)
      throw ApiError(400, "42P10", "there is no unique or exclusion constraint matching the ON CONFLICT specification");
  }
  // The columns option is validated once up front, so a bad column fails before any row is
  // written.
  if (opts.columns)
    for (const auto& c : *opts.columns) writable_column(ctx, t, c);

  std::vector<json::object> out;
  for (auto& in : rows) {
    json::object row;
    std::vector<std::string> sent;
    // Keys outside the list are dropped, as "ignored" is in the tests. A missing listed key
    // becomes null, or is left out under missing_default so that apply_defaults fills it.
    if (opts.columns) {
      for (const auto& c : *opts.columns) {
        if (auto it = in.find(c); it != in.end()) {
          row[c] = it->value();
        } else if (!opts.missing_default) {
          row[c] = nullptr;
        } else {
          continue;
        }
        // sent records what the caller supplied; a merge patches only these columns.
        sent.push_back(c);
      }
    } else {
      for (const auto& kv : in) {
        writable_column(ctx, t, kv.key());
        row[kv.key()] = kv.value();
        sent.emplace_back(kv.key());
      }
    }

    if (opts.conflict != Conflict::none) {
      // Look for the row that would conflict; NULLs never conflict.
      Predicate key;
      bool complete = true;
      for (const auto& c : target) {
        auto it = row.find(c);
        // A missing or null target column means no conflict, and the row is inserted.
        if (it == row.end() || it->value().is_null()) { complete = false; break; }
        key.sql += (key.sql.empty() ? "" : " AND ") + qualified("t", c) + " = ?";
        key.params.push_back(catalog::to_db(*t.column(c), it->value()));
      }
      if (complete) {
        // A partial unique index only conflicts with rows inside its condition.
        if (!target_where.empty()) key.sql += " AND (" + target_where + ")";
        // The lookup uses fetch without the caller's policy, so a conflicting row is found even
        // when the caller cannot read it.
        auto existing = fetch(ctx, t, key);
        if (!existing.empty()) {
          if (opts.conflict == Conflict::ignore) continue;
          // Merge: the existing row must be one the caller may update.
          auto allowed = fetch(ctx, t, both(policy_of(ctx, t, Action::update, "t"), by_primary_key(t, existing[0], "t")));
          if (allowed.empty()) throw rls_error(ctx, t);
          json::object patch;
          // Only sent columns are patched, so unsent ones keep their values, such as flag staying
          // true in the merge test.
          for (const auto& c : sent) patch[c] = row[c];
          out.push_back(update_row(ctx, t, allowed[0], patch));
          continue;
        }
      }
    }
    // Defaults are applied only on the insert path, after the conflict lookup.
    catalog::apply_defaults(t, row, true);
    out.push_back(insert_row(ctx, t, std::move(row)));
  }
  return out;
}

std::vector<json::object> update(Context& ctx, const Table& t, const Predicate& where, const json::object& patch) {
  // Patch keys are validated before the policy is built, so an unknown column errors even when the
  // caller may update nothing.
  for (const auto& kv : patch) writable_column(ctx, t, kv.key());
  Predicate pol = policy_of(ctx, t, Action::update, "t");
  if (pol.denies_all()) return {};
  auto old_rows = fetch(ctx, t, both(pol, where));
  std::vector<json::object> out;
  out.reserve(old_rows.size());
  // Each row is updated separately with its own hooks, re-check and event. A throw partway leaves
  // earlier rows written within the transaction.
  for (const auto& old_row : old_rows) out.push_back(update_row(ctx, t, old_row, patch));
  return out;
}

std::vector<json::object> remove(Context& ctx, const Table& t, const Predicate& where) {
  Predicate pol = policy_of(ctx, t, Action::del, "t");
  if (pol.denies_all()) return {};
  auto old_rows = fetch(ctx, t, both(pol, where));
  const auto& d = ctx.tx.dialect();
  for (const auto& old_row : old_rows) {
    // Hooks see each old row before its DELETE; a hook that throws stops the remaining deletions.
    run_hooks(ctx, t, Action::del, &old_row, nullptr);
    Predicate key = by_primary_key(t, old_row, "");
    run_write(t, [&] { return ctx.tx.query("DELETE FROM " + d.ident(t.name) + " WHERE " + key.sql, key.params); });
    record(ctx, t, "DELETE", {}, old_row);
  }
  // The returned rows are the old ones as fetched under the delete policy.
  return old_rows;
}

}  // namespace kt::data
