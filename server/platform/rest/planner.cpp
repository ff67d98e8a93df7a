// SQL generation for REST reads. Every row's JSON is built inside the statement, one row of
// result per row of the response (the caller joins them into the array):
//
//   SELECT json_object('id', t0.id, 'firma', (SELECT json_object(…) FROM companies t1 WHERE
//          t1.id = t0.company_id AND <policy t1>), 'deals', (SELECT coalesce(json_agg(_j), '[]')
//          FROM (SELECT json_object(…) AS _j FROM deals t2 WHERE t2.contact_id = t0.id AND
//          <policy t2> AND <deals.* filters> ORDER BY … LIMIT ?)))
//   FROM contacts t0 WHERE <policy t0> AND <filters> [AND EXISTS(<inner embed>)] ORDER BY … LIMIT ? OFFSET ?
//
// An ordered page renders only its own rows: the keys are chosen first,
//
//     … FROM contacts t0 WHERE t0.rowid IN (SELECT t5.rowid FROM contacts t5 WHERE <policy t5>
//       AND <filters> ORDER BY … LIMIT ? OFFSET ?) ORDER BY …
//
// so sorting touches the matching rows but JSON is built for the page only (the engine's row
// locator where it has one, else the primary key).
//
// The same request shape always yields the same SQL text, so the engine's statement cache hits.
#include "platform/rest/planner.hpp"

#include <boost/json.hpp>

#include <limits>

#include "platform/core/error.hpp"

namespace kt::rest {

namespace json = boost::json;
using catalog::Column;
using catalog::Relation;
using catalog::Table;

namespace {

[[noreturn]] void undefined_column(const Table& t, std::string_view name) {
  throw ApiError(400, "42703", "column " + t.name + "." + std::string(name) + " does not exist");
}

// Output keys end up as SQL string literals in json_object(); only plain text is allowed.
const std::string& checked_key(const std::string& k) {
  bool ok = !k.empty() && k.size() <= 256;
  for (unsigned char c : k)
    if (c < 0x20 || c == '"' || c == '\'' || c == '\\') ok = false;
  if (!ok) throw ApiError(400, "PGRST100", "failed to parse select parameter", "invalid name \"" + k + "\"");
  return k;
}

std::string cardinality(const Relation& r) { return r.kind == Relation::many_to_one ? "many-to-one" : "one-to-many"; }

}  // namespace

const Table& rest_table(const catalog::Catalog& cat, std::string_view name) {
  const Table* t = cat.find(name);
  if (!t || t->server_only)
    throw ApiError(404, "PGRST205", "Could not find the table 'public." + std::string(name) + "' in the schema cache");
  return *t;
}

const Column& rest_column(const Table& t, std::string_view name) {
  const Column* c = t.column(name);
  if (!c || c->hidden) undefined_column(t, name);
  return *c;
}

std::string Planner::alias() { return "t" + std::to_string(next_alias_++); }

// "child.target_column = parent.local_column" of a catalog relation.
std::string Planner::link(const Table& target, const std::string& a, const Relation& r, const Table& parent,
                          const std::string& pa) const {
  const Column* tc = target.column(r.target_column);
  const Column* lc = parent.column(r.local_column);
  if (!tc || !lc) throw ApiError(500, "XX000", "relation refers to a missing column");
  return col(a, *tc) + " = " + col(pa, *lc);
}

std::string Planner::col(std::string_view a, const Column& c) const { return d_.ident(a) + "." + d_.ident(c.name); }

const Scope* Planner::scope(const std::string& path) {
  auto it = q_.scopes.find(path);
  if (it == q_.scopes.end()) return nullptr;
  used_scopes_.insert(path);
  return &it->second;
}

const std::vector<SelectItem>& Planner::top_select() const {
  static const std::vector<SelectItem> star = [] {
    SelectItem it;
    it.kind = SelectItem::star;
    return std::vector<SelectItem>{it};
  }();
  return q_.has_select && !q_.select.empty() ? q_.select : star;
}

Sql Planner::policy(const Table& t, const std::string& a) const {
  Sql s;
  if (!t.policy) {
    s += "1=0";  // a table without a policy is closed
    return s;
  }
  auto p = t.policy(caller_, catalog::Action::select, a);
  s += "(" + p.sql + ")";
  s.params = std::move(p.params);
  return s;
}

Relation Planner::relation(const Table& from, const SelectItem& it) const {
  const Table* target = cat_.find(it.relation);
  auto not_found = [&]() -> ApiError {
    return ApiError(400, "PGRST200",
                    "Could not find a relationship between '" + from.name + "' and '" + it.relation +
                        "' in the schema cache",
                    "Searched for a foreign key relationship between '" + from.name + "' and '" + it.relation +
                        (it.hint.empty() ? "" : "' using the hint '" + it.hint) + "' in the schema 'public'");
  };
  if (!target || target->server_only) throw not_found();
  auto rels = cat_.relations(from, it.relation, it.hint);
  if (rels.empty()) throw not_found();
  if (rels.size() > 1) {
    json::array details;
    std::string hint = "Try changing '" + it.relation + "' to one of the following: ";
    bool first = true;
    for (auto& r : rels) {
      std::string fk = r.fk ? r.fk->name : "";
      details.push_back(json::object{
          {"cardinality", cardinality(r)},
          {"embedding", from.name + " with " + target->name},
          {"relationship", fk + " using " + from.name + "(" + r.local_column + ") and " + target->name + "(" +
                               r.target_column + ")"}});
      hint += std::string(first ? "" : ", ") + "'" + it.relation + "!" + fk + "'";
      first = false;
    }
    hint += ". Find the desired relationship in the 'details' key.";
    throw ApiError(300, "PGRST201",
                   "Could not embed because more than one relationship was found for '" + from.name + "' and '" +
                       it.relation + "'",
                   json::serialize(details), hint);
  }
  return rels.front();
}

const SelectItem* Planner::embed_named(const std::vector<SelectItem>* items, std::string_view name) const {
  if (!items) return nullptr;
  for (auto& it : *items)
    if (it.kind == SelectItem::embed && ((!it.alias.empty() ? it.alias : it.relation) == name)) return &it;
  return nullptr;
}

Sql Planner::field_expr(const Table& t, const std::string& a, const Field& f, bool text_result) {
  const Column& c = rest_column(t, f.name);
  Sql s;
  if (f.path.empty()) {
    s += col(a, c);
    return s;
  }
  if (c.type != catalog::Type::json)
    throw ApiError(400, "42883", "operator does not exist: " + std::string(catalog::type_name(c.type)) + " -> unknown",
                   std::nullopt, "JSON paths need a json column");
  // Build inside-out: every step but the last keeps JSON; the last yields text when asked.
  std::string expr = col(a, c);
  db::Params params;
  for (std::size_t i = 0; i < f.path.size(); ++i) {
    bool last = i + 1 == f.path.size();
    bool as_text = last && (f.path[i].text || text_result);
    expr = as_text ? d_.json_get_text(expr, "?") : d_.json_get(expr, "?");
    params.push_back(f.path[i].key);
  }
  s += expr;
  s.params = std::move(params);
  return s;
}

Sql Planner::condition(const Table& t, const std::string& a, const Condition& c, const std::vector<SelectItem>* items,
                       const std::string& path, int depth) {
  if (depth > kMaxLogicDepth) throw ApiError(400, "PGRST100", "failed to parse logic tree", "nested too deeply");
  Sql s;
  if (c.negate) s += "NOT ";
  if (c.kind != Condition::leaf) {
    s += "(";
    for (std::size_t i = 0; i < c.children.size(); ++i) {
      if (i) s += c.kind == Condition::any ? " OR " : " AND ";
      s += condition(t, a, c.children[i], items, path, depth + 1);
    }
    s += ")";
    return s;
  }
  // "rel=is.null" / "rel=not.is.null" on an embedded resource: anti-join / semi-join.
  if (c.field.path.empty() && !t.column(c.field.name)) {
    if (const SelectItem* e = embed_named(items, c.field.name)) {
      if (c.op != Op::is || c.value != "null")
        throw ApiError(400, "PGRST100", "failed to parse filter (" + c.field.name + ")",
                       "an embedded resource can only be filtered with is.null or not.is.null");
      s += "(NOT ";
      s += embed_exists(t, a, *e, path);
      s += ")";
      return s;
    }
  }
  const Column& column = rest_column(t, c.field.name);
  bool json_path = !c.field.path.empty();
  bool decimal = !json_path && column.type == catalog::Type::decimal;
  Sql lhs = field_expr(t, a, c.field, true);
  auto value = [&](std::string_view text) -> db::Value {
    if (json_path) return std::string(text);
    return catalog::text_to_db(column, text);
  };
  s += "(";
  switch (c.op) {
    case Op::eq:
    case Op::neq:
    case Op::gt:
    case Op::gte:
    case Op::lt:
    case Op::lte: {
      static constexpr std::string_view sym[] = {" = ", " <> ", " > ", " >= ", " < ", " <= "};
      if (decimal) {
        // Stored decimals may be text; compare by numeric value.
        s += d_.decimal_order(lhs.text);
        s.params.insert(s.params.end(), lhs.params.begin(), lhs.params.end());
        s += sym[int(c.op) - int(Op::eq)];
        Sql rhs;
        rhs.bind(value(c.value));
        s += d_.decimal_order(rhs.text);
        s.params.insert(s.params.end(), rhs.params.begin(), rhs.params.end());
        break;
      }
      s += lhs;
      s += sym[int(c.op) - int(Op::eq)];
      s.bind(value(c.value));
      break;
    }
    case Op::like:
    case Op::ilike:
      s += c.op == Op::like ? d_.like(lhs.text, "?") : d_.ilike(lhs.text, "?");
      s.params.insert(s.params.end(), lhs.params.begin(), lhs.params.end());
      s.params.push_back(c.value);
      break;
    case Op::is:
      if (c.value == "null" || c.value == "unknown") {
        s += lhs;
        s += " IS NULL";
      } else {
        // Written so that NOT keeps two-valued logic: NOT (x IS TRUE) includes NULL rows.
        s += "(";
        s += lhs;
        s += " IS NOT NULL AND ";
        s += lhs;
        s += " = ";
        s.bind(c.value == "true");
        s += ")";
      }
      break;
    case Op::in:
      if (c.list.empty()) {
        s += "1=0";
        break;
      }
      if (decimal) {
        s += d_.decimal_order(lhs.text);
        s.params.insert(s.params.end(), lhs.params.begin(), lhs.params.end());
      } else {
        s += lhs;
      }
      s += " IN (";
      for (std::size_t i = 0; i < c.list.size(); ++i) {
        if (i) s += ",";
        if (!decimal) {
          s.bind(value(c.list[i]));
          continue;
        }
        Sql one;
        one.bind(value(c.list[i]));
        s += d_.decimal_order(one.text);
        s.params.insert(s.params.end(), one.params.begin(), one.params.end());
      }
      s += ")";
      break;
    case Op::cs:
    case Op::cd: {
      if (column.type != catalog::Type::json || json_path)
        throw ApiError(400, "42883",
                       "operator does not exist: " + std::string(catalog::type_name(column.type)) +
                           (c.op == Op::cs ? " @> " : " <@ ") + "unknown",
                       std::nullopt, "containment filters need a json column");
      std::error_code ec;
      auto parsed = json::parse(c.value, ec);
      if (ec) throw ApiError(400, "22P02", "invalid input syntax for type json", "The input string ended unexpectedly or is not valid JSON.");
      (void)parsed;
      if (c.op == Op::cs) {
        s += d_.json_contains(lhs.text, "?");
        s.params.insert(s.params.end(), lhs.params.begin(), lhs.params.end());
        s.params.push_back(c.value);
      } else {
        s += d_.json_contains("?", lhs.text);
        s.params.push_back(c.value);
        s.params.insert(s.params.end(), lhs.params.begin(), lhs.params.end());
      }
      break;
    }
    case Op::ov:
      throw ApiError(400, "42883",
                     "operator does not exist: " + std::string(catalog::type_name(column.type)) + " && unknown",
                     std::nullopt, "overlap filters are not supported on this column");
  }
  s += ")";
  return s;
}

Sql Planner::order_by(const Table& t, const std::string& a, const std::vector<OrderTerm>& order) {
  Sql s;
  for (std::size_t i = 0; i < order.size(); ++i) {
    s += i ? ", " : " ORDER BY ";
    Sql e = field_expr(t, a, order[i].field, false);
    const Column* plain = order[i].field.path.empty() ? &rest_column(t, order[i].field.name) : nullptr;
    if (plain && plain->type == catalog::Type::decimal) e.text = d_.decimal_order(e.text);
    if (plain && !plain->nullable && !order[i].nulls_first) {
      // Without NULLs the NULLS clause changes nothing, and leaving it out lets an index on the
      // column deliver the order (SQLite's default NULL placement differs from PostgreSQL's).
      s += e.text + (order[i].desc ? " DESC" : " ASC");
    } else {
      s += d_.order_term(e.text, order[i].desc, order[i].nulls_first);
    }
    s.params.insert(s.params.end(), e.params.begin(), e.params.end());
  }
  return s;
}

Sql Planner::paging(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  Sql s;
  if (!limit && !offset) return s;
  // Numbers in the text, not parameters: a plan prepared for "LIMIT $n" cannot know how few rows
  // are wanted and may scan the whole table. They are integers we format, never request text.
  s += " LIMIT " + std::to_string(limit ? *limit : std::numeric_limits<std::int64_t>::max());
  if (offset) s += " OFFSET " + std::to_string(*offset);
  return s;
}

Sql Planner::level_where(const Table& t, const std::string& a, const std::vector<SelectItem>& items,
                         const std::string& path, const Sql& join, const Sql& exists) {
  Sql w;
  w += " WHERE ";
  if (!join.empty()) {
    w += join;
    w += " AND ";
  }
  w += policy(t, a);
  if (const Scope* sc = scope(path))
    for (auto& c : sc->conditions) {
      w += " AND ";
      w += condition(t, a, c, &items, path, 0);
    }
  w += exists;
  return w;
}

Sql Planner::embed_exists(const Table& parent, const std::string& pa, const SelectItem& it, const std::string& path) {
  Relation r = relation(parent, it);
  std::string child_path = (path.empty() ? "" : path + ".") + (it.alias.empty() ? it.relation : it.alias);
  std::string a = alias();
  Sql join;
  join += link(*r.target, a, r, parent, pa);
  // Inner embeds of the child also restrict whether the child row counts.
  Sql child_exists;
  for (auto& c : it.children)
    if (c.kind == SelectItem::embed && c.inner) {
      child_exists += " AND ";
      child_exists += embed_exists(*r.target, a, c, child_path);
    }
  Sql s;
  s += "EXISTS (SELECT 1 FROM " + d_.ident(r.target->name) + " " + d_.ident(a);
  s += level_where(*r.target, a, it.children, child_path, join, child_exists);
  s += ")";
  return s;
}

Sql Planner::embed_value(const Table& parent, const std::string& pa, const SelectItem& it, const std::string& path,
                         Sql& exists_out) {
  Relation r = relation(parent, it);
  const Table& target = *r.target;
  std::string child_path = (path.empty() ? "" : path + ".") + (it.alias.empty() ? it.relation : it.alias);
  if (it.inner) {
    exists_out += " AND ";
    exists_out += embed_exists(parent, pa, it, path);
  }
  std::string a = alias();
  Sql join;
  join += link(target, a, r, parent, pa);
  Sql child_exists;
  Sql obj = object(target, a, it.children, child_path, child_exists);
  Sql where = level_where(target, a, it.children, child_path, join, child_exists);
  const Scope* sc = scope(child_path);
  std::string from = " FROM " + d_.ident(target.name) + " " + d_.ident(a);
  Sql s;
  if (r.kind == Relation::many_to_one) {
    s += "(SELECT ";
    s += obj;
    s += from;
    s += where;
    s += " LIMIT 1)";
    return s;
  }
  Sql tail;
  if (sc) {
    tail += order_by(target, a, sc->order);
    tail += paging(sc->limit, sc->offset);
  }
  // json_value/json_array_agg only wrap text; the parts with parameters go in between, in order.
  std::string head = d_.json_value("coalesce((SELECT " + d_.json_array_agg("_j", "") + " FROM (SELECT @@) _e), " +
                                   d_.json_empty_array() + ")");
  auto at = head.find("@@");
  s += head.substr(0, at);
  s += obj;
  s += " AS _j";
  s += from;
  s += where;
  s += tail;
  s += head.substr(at + 2);
  return s;
}

Sql Planner::object(const Table& t, const std::string& a, const std::vector<SelectItem>& items, const std::string& path,
                    Sql& exists_out) {
  // Each pair is (key, expression); parameters of the expressions are kept in order.
  std::vector<std::pair<std::string, std::string>> pairs;
  db::Params params;
  auto add = [&](const std::string& key, Sql e) {
    // A later item with the same key replaces the earlier one, as in a JSON object.
    for (auto& p : pairs)
      if (p.first == key) {
        throw ApiError(400, "PGRST100", "failed to parse select parameter", "duplicate key \"" + key + "\"");
      }
    pairs.emplace_back(key, std::move(e.text));
    params.insert(params.end(), e.params.begin(), e.params.end());
  };
  for (auto& it : items) {
    switch (it.kind) {
      case SelectItem::star:
        for (auto& c : t.columns)
          if (!c.hidden) {
            Sql e;
            e += catalog::column_json_expr(c, col(a, c), d_);
            add(c.name, std::move(e));
          }
        break;
      case SelectItem::column: {
        const Column& c = rest_column(t, it.field.name);
        std::string key = !it.alias.empty() ? it.alias : !it.field.path.empty() ? it.field.path.back().key : c.name;
        checked_key(key);
        Sql e;
        if (it.field.path.empty() && it.field.cast.empty()) {
          e += catalog::column_json_expr(c, col(a, c), d_);
        } else {
          Sql base = field_expr(t, a, it.field, false);
          bool as_text = !it.field.path.empty() && it.field.path.back().text;
          const std::string& cast = it.field.cast;
          if (cast.empty()) {
            if (!it.field.path.empty() && !as_text) {
              e += d_.json_value(base.text);
            } else {
              e += base.text;
            }
          } else if (cast == "text" || cast == "varchar") {
            e += "CAST(" + base.text + " AS TEXT)";
          } else if (cast == "int" || cast == "int4" || cast == "int8" || cast == "integer" || cast == "bigint") {
            e += "CAST(" + base.text + " AS INTEGER)";
          } else if ((cast == "json" || cast == "jsonb") && (c.type == catalog::Type::json || !it.field.path.empty())) {
            e += d_.json_value(base.text);
          } else {
            throw ApiError(400, "42846", "cannot cast to type " + cast, std::nullopt,
                           "supported casts: text, int, integer, bigint, json");
          }
          e.params = std::move(base.params);
        }
        add(key, std::move(e));
        break;
      }
      case SelectItem::embed: {
        if (it.spread) {
          Relation r = relation(t, it);
          if (r.kind != Relation::many_to_one)
            throw ApiError(400, "PGRST119",
                           "A spread operation on '" + it.relation + "' is not possible",
                           "'" + t.name + "' and '" + it.relation + "' do not form a many-to-one or one-to-one relationship");
          std::string child_path = (path.empty() ? "" : path + ".") + (it.alias.empty() ? it.relation : it.alias);
          std::vector<SelectItem> kids = it.children;
          for (auto& k : kids) {
            if (k.kind == SelectItem::embed)
              throw ApiError(400, "PGRST100", "failed to parse select parameter",
                             "embeds inside a spread are not supported");
            // One correlated subquery per spread column.
            std::vector<const Column*> cols;
            if (k.kind == SelectItem::star) {
              for (auto& c : r.target->columns)
                if (!c.hidden) cols.push_back(&c);
            } else {
              cols.push_back(&rest_column(*r.target, k.field.name));
            }
            for (auto* c : cols) {
              std::string a2 = alias();
              Sql join;
              join += link(*r.target, a2, r, t, a);
              Sql none;
              Sql e;
              e += "(SELECT " + catalog::column_json_expr(*c, col(a2, *c), d_) + " FROM " + d_.ident(r.target->name) +
                   " " + d_.ident(a2);
              e += level_where(*r.target, a2, it.children, child_path, join, none);
              e += " LIMIT 1)";
              std::string key = k.kind == SelectItem::column && !k.alias.empty() ? k.alias : c->name;
              add(checked_key(key), std::move(e));
            }
          }
          if (it.inner) {
            exists_out += " AND ";
            exists_out += embed_exists(t, a, it, path);
          }
          break;
        }
        std::string key = it.alias.empty() ? it.relation : it.alias;
        checked_key(key);
        add(key, embed_value(t, a, it, path, exists_out));
        break;
      }
    }
  }
  Sql s;
  s += d_.json_object(pairs);
  s.params = std::move(params);
  return s;
}

void Planner::check_scopes() const {
  for (auto& [path, sc] : q_.scopes) {
    (void)sc;
    if (path.empty() || used_scopes_.count(path)) continue;
    throw ApiError(400, "PGRST108", "'" + path + "' is not an embedded resource in this request", std::nullopt,
                   "Verify that '" + path + "' is included in the 'select' query parameter.");
  }
}

std::string Planner::row_key(const Table& t, std::string_view a) const {
  // The engine's own row locator where it is cheaper than the key (SQLite's rowid: index
  // entries carry it, so choosing a page by it reads no table row, and fetching by it skips a
  // search of the key's index). Not for views, nor where a column takes the name.
  std::string_view loc = d_.row_locator();
  if (!loc.empty() && !t.view && !t.column("rowid") && !t.column("_rowid_") && !t.column("oid"))
    return d_.ident(a) + "." + std::string(loc);
  if (t.primary_key.size() != 1) return {};
  return col(a, *t.column(t.primary_key[0]));
}

Sql Planner::read(const Table& t, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  next_alias_ = 0;
  used_scopes_.clear();
  std::string a = alias();
  const auto& items = top_select();
  Sql exists;
  Sql obj = object(t, a, items, "", exists);
  Sql none;
  const Scope* sc = scope("");
  Sql order;
  if (sc) order = order_by(t, a, sc->order);
  Sql page = paging(limit, offset);
  Sql s;
  s += "SELECT ";
  s += obj;
  s += " FROM " + d_.ident(t.name) + " " + d_.ident(a);
  std::string key = !order.empty() && !page.empty() ? row_key(t, a) : std::string();
  if (!key.empty()) {
    // Sorting needs every matching row; rendering does not. Pick the page's keys first and
    // build JSON (and embeds) only for those rows, in the same order.
    std::string b = alias();
    Sql inner_exists;
    if (has_inner_embed(items)) object(t, b, items, "", inner_exists);
    Sql inner_where = level_where(t, b, items, "", none, inner_exists);
    s += " WHERE " + key + " IN (SELECT " + row_key(t, b) + " FROM " + d_.ident(t.name) + " " + d_.ident(b);
    s += inner_where;
    s += order_by(t, b, sc->order);
    s += page;
    s += ")";
    s += order;
  } else {
    s += level_where(t, a, items, "", none, exists);
    s += order;
    s += page;
  }
  check_scopes();
  return s;
}

bool Planner::has_inner_embed(const std::vector<SelectItem>& items) {
  for (auto& it : items)
    if (it.kind == SelectItem::embed && it.inner) return true;
  return false;
}

Sql Planner::read_where(const Table& t, const Sql& where_in, const Sql& order) {
  next_alias_ = 0;
  used_scopes_.clear();
  std::string a = alias();
  const auto& items = top_select();
  Sql exists;
  Sql obj = object(t, a, items, "", exists);
  used_scopes_.insert("");
  Sql s;
  s += "SELECT ";
  s += obj;
  s += " FROM " + d_.ident(t.name) + " " + d_.ident(a) + " WHERE ";
  s += policy(t, a);
  s += " AND (";
  s += where_in;
  s += ")";
  s += exists;
  s += order;
  return s;
}

Sql Planner::count(const Table& t) {
  next_alias_ = 0;
  std::string a = alias();
  const auto& items = top_select();
  // Inner embeds restrict the count like the rows; render them through object() and drop the body.
  Sql exists;
  Sql obj = object(t, a, items, "", exists);
  Sql none;
  Sql s;
  s += "SELECT count(*) FROM " + d_.ident(t.name) + " " + d_.ident(a);
  s += level_where(t, a, items, "", none, exists);
  return s;
}

Sql Planner::filters(const Table& t, std::string_view alias_name) {
  std::string a(alias_name);
  Sql s;
  const Scope* sc = scope("");
  bool any = sc && !sc->conditions.empty();
  if (!any) s += "1=1";
  for (std::size_t i = 0; any && i < sc->conditions.size(); ++i) {
    if (i) s += " AND ";
    s += condition(t, a, sc->conditions[i], &top_select(), "", 0);
  }
  if (sc && (sc->limit || sc->offset)) {
    // A limited update/delete touches the first rows of the ordered, filtered set.
    if (t.primary_key.size() != 1)
      throw ApiError(400, "PGRST100", "limit on updates and deletes needs a single-column primary key");
    const Column& pk = *t.column(t.primary_key[0]);
    std::string b = alias();
    if (b == a) b = alias();
    s += " AND " + col(a, pk) + " IN (SELECT " + col(b, pk) + " FROM " + d_.ident(t.name) + " " + d_.ident(b) +
         " WHERE ";
    if (sc->conditions.empty()) s += "1=1";
    for (std::size_t i = 0; i < sc->conditions.size(); ++i) {
      if (i) s += " AND ";
      s += condition(t, b, sc->conditions[i], &top_select(), "", 0);
    }
    s += order_by(t, b, sc->order);
    s += paging(sc->limit, sc->offset);
    s += ")";
  }
  return s;
}

}  // namespace kt::rest
