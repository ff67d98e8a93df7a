/*
 * Shared defaults behind the engine interface: single-value accessors on Result, a row-by-row JSON
 * assembler on Connection built on query(), and the identifier and literal quoting that Dialect
 * falls back on when an engine does not override it. Both quoting functions wrap the text in the
 * quote character and double each occurrence of that character inside.
 */
#include "platform/db/engine.hpp"

#include <charconv>
#include <cstdio>

namespace kt::db {

// Renders the first column of the first row as text: strings as they are, integers in decimal,
// bools as "true"/"false", and doubles in the shortest form to_chars gives that reads back to the
// same value. NULL or no row gives nullopt.
std::optional<std::string> Result::scalar_text() const {
  if (rows.empty() || rows[0].values.empty()) return std::nullopt;
  const Value& v = rows[0][0];
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto b = std::get_if<bool>(&v)) return std::string(*b ? "true" : "false");
  if (auto d = std::get_if<double>(&v)) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, r.ptr);
  }
  return std::nullopt;
}

// Converts the first value to an integer: bool to 1/0, a double truncated toward zero, and a
// string only when all of it parses as a decimal integer. For example "42" gives 42, but "42x" or
// " 42" give nullopt.
std::optional<std::int64_t> Result::scalar_int() const {
  if (rows.empty() || rows[0].values.empty()) return std::nullopt;
  const Value& v = rows[0][0];
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (auto s = std::get_if<std::string>(&v)) {
    std::int64_t out = 0;
    auto r = std::from_chars(s->data(), s->data() + s->size(), out);
    if (r.ec == std::errc() && r.ptr == s->data() + s->size()) return out;
  }
  return std::nullopt;
}

// Any non-string value, NULL included, appends "null", and a row without columns makes at() throw
// std::out_of_range. Example: rows holding the text {"a":1} and then NULL append {"a":1},null and
// return 2.
std::int64_t Connection::append_json_rows(std::string_view sql, const Params& params, std::string& out) {
  Result r = query(sql, params);
  std::int64_t n = 0;
  for (const auto& row : r.rows) {
    // n++ is zero only for the first row, so commas go between rows and never before the first.
    if (n++) out += ',';
    const Value& v = row.values.at(0);
    if (auto s = std::get_if<std::string>(&v)) out += *s;
    else out += "null";
  }
  return n;
}

// Example: my"col becomes "my""col".
std::string Dialect::ident(std::string_view name) const {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Only strings remain after the earlier cases, so std::get below cannot throw. Example: O'Brien
// becomes 'O''Brien'.
std::string Dialect::literal(const Value& v) const {
  if (is_null(v)) return "NULL";
  if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto b = std::get_if<bool>(&v)) return *b ? "TRUE" : "FALSE";
  if (auto d = std::get_if<double>(&v)) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, r.ptr);
  }
  std::string out = "'";
  for (char c : std::get<std::string>(v)) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace kt::db
