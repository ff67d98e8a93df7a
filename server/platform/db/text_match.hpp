#pragma once
// Pattern matching and JSON containment with PostgreSQL semantics, usable by any engine that
// lacks them natively (SQLite registers them as SQL functions).
#include <boost/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kt::db {

// A LIKE pattern that PostgreSQL would refuse (ends with the escape character).
struct PatternError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Case-sensitive LIKE: `%` any run, `_` one character, backslash escapes the next character.
// Works on UTF-8 code points. Throws PatternError on a trailing backslash.
bool like_match(std::string_view value, std::string_view pattern);
// Case-insensitive LIKE with Unicode folding (Latin-1, Latin Extended-A, Greek, Cyrillic;
// ß and ẞ fold to "ss").
bool ilike_match(std::string_view value, std::string_view pattern);
// Lower-case folding of a UTF-8 string as used by ilike_match.
std::string fold_case(std::string_view text);

// jsonb @> : does `left` contain `right`?
bool json_contains(const boost::json::value& left, const boost::json::value& right);

}  // namespace kt::db
