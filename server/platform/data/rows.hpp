#pragma once
// Reading and writing rows of catalog tables with the caller's policy applied, defaults filled,
// write hooks run and one change event recorded per written row. REST and procedures both go
// through here, so every path enforces the same rules.
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.hpp"

namespace kt::data {

namespace json = boost::json;

enum class Conflict { none, merge, ignore };

struct InsertOptions {
  // When set (bulk insert with ?columns=), only these keys are taken; a key missing in a row
  // becomes NULL unless missing_default is true.
  std::optional<std::vector<std::string>> columns;
  bool missing_default = false;
  Conflict conflict = Conflict::none;
  std::vector<std::string> on_conflict;  // conflict target columns; empty = primary key
};

// All rows the caller may read that satisfy `where` (alias "t"), as typed JSON objects.
std::vector<json::object> select(Context& ctx, const catalog::Table& t, const catalog::Predicate& where);

// Inserts (or upserts). Returns the written rows (for ignore-duplicates: only rows actually
// inserted). Checks the insert policy on every new row (42501) and the update policy on merged rows.
std::vector<json::object> insert(Context& ctx, const catalog::Table& t, std::vector<json::object> rows,
                                 const InsertOptions& opts = {});

// Updates every row the caller may update that matches `where` (alias "t"). Returns new rows.
std::vector<json::object> update(Context& ctx, const catalog::Table& t, const catalog::Predicate& where,
                                 const json::object& patch);

// Deletes every row the caller may delete that matches `where` (alias "t"). Returns old rows.
std::vector<json::object> remove(Context& ctx, const catalog::Table& t, const catalog::Predicate& where);

// Predicate "t.<pk> = ?" for one row given by its JSON object (single-column primary keys and
// composite ones alike).
catalog::Predicate by_primary_key(const catalog::Table& t, const json::object& row, std::string_view alias = "t");

}  // namespace kt::data
