#pragma once
// Turns a parsed REST query into one SQL statement that renders the whole JSON body, embeds
// included. Every name is resolved against the catalog (never pasted from the request), every
// value is a bound parameter, and the select policy of every table involved is ANDed in.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/access/caller.hpp"
#include "platform/catalog/catalog.hpp"
#include "platform/db/engine.hpp"
#include "platform/rest/grammar.hpp"

namespace kt::rest {

// SQL text with its parameters in placeholder order.
struct Sql {
  std::string text;
  db::Params params;

  Sql& operator+=(std::string_view s) {
    text += s;
    return *this;
  }
  Sql& operator+=(const Sql& o) {
    text += o.text;
    params.insert(params.end(), o.params.begin(), o.params.end());
    return *this;
  }
  void bind(db::Value v) {
    text += '?';
    params.push_back(std::move(v));
  }
  bool empty() const { return text.empty(); }
};

// The table behind /rest/v1/<name>, or 404 PGRST205 (server-only tables count as unknown).
const catalog::Table& rest_table(const catalog::Catalog& cat, std::string_view name);

// A visible column of `t`, or 400 42703.
const catalog::Column& rest_column(const catalog::Table& t, std::string_view name);

class Planner {
 public:
  Planner(const catalog::Catalog& cat, const db::Dialect& d, const access::Caller& caller, const Query& q)
      : cat_(cat), d_(d), caller_(caller), q_(q) {}

  // SELECT <json object text> per row for the request, in response order: select, top-level
  // filters, order and paging (limit/offset given explicitly, they override the query's).
  Sql read(const catalog::Table& t, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);

  // Same, but for rows chosen by `where` (alias given by where_alias()), ordered by `order`
  // (may be empty); the query's top-level filters and paging are not applied. Used to return
  // written rows.
  Sql read_where(const catalog::Table& t, const Sql& where, const Sql& order);
  static constexpr std::string_view where_alias() { return "t0"; }

  // SELECT count(*) of the rows the read would return without paging.
  Sql count(const catalog::Table& t);

  // The query's top-level filters as a condition on `alias` (for updates and deletes; the
  // data layer adds the policy). "1=1" when there is none.
  Sql filters(const catalog::Table& t, std::string_view alias);

  // Selected items of the top level ("*" when the query names none).
  const std::vector<SelectItem>& top_select() const;

 private:
  const catalog::Catalog& cat_;
  const db::Dialect& d_;
  const access::Caller& caller_;
  const Query& q_;
  int next_alias_ = 0;
  std::set<std::string> used_scopes_;

  std::string alias();
  const Scope* scope(const std::string& path);
  std::string col(std::string_view alias, const catalog::Column& c) const;
  // Expression naming one row of `t` under `alias` for choosing a page by key; empty if none.
  std::string row_key(const catalog::Table& t, std::string_view alias) const;
  std::string link(const catalog::Table& target, const std::string& a, const catalog::Relation& r,
                   const catalog::Table& parent, const std::string& pa) const;

  Sql object(const catalog::Table& t, const std::string& a, const std::vector<SelectItem>& items,
             const std::string& path, Sql& exists_out);
  Sql embed_value(const catalog::Table& parent, const std::string& pa, const SelectItem& it, const std::string& path,
                  Sql& exists_out);
  Sql embed_exists(const catalog::Table& parent, const std::string& pa, const SelectItem& it,
                   const std::string& path);
  // join + policy + scope conditions + inner embeds of one level
  Sql level_where(const catalog::Table& t, const std::string& a, const std::vector<SelectItem>& items,
                  const std::string& path, const Sql& join, const Sql& exists);
  Sql condition(const catalog::Table& t, const std::string& a, const Condition& c,
                const std::vector<SelectItem>* items, const std::string& path, int depth);
  Sql field_expr(const catalog::Table& t, const std::string& a, const Field& f, bool text_result);
  Sql order_by(const catalog::Table& t, const std::string& a, const std::vector<OrderTerm>& order);
  Sql paging(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
  Sql policy(const catalog::Table& t, const std::string& a) const;
  catalog::Relation relation(const catalog::Table& from, const SelectItem& it) const;
  const SelectItem* embed_named(const std::vector<SelectItem>* items, std::string_view name) const;
  void check_scopes() const;
  static bool has_inner_embed(const std::vector<SelectItem>& items);
};

}  // namespace kt::rest
