#pragma once
// Pattern matching and JSON containment with PostgreSQL semantics, usable by any engine that
// lacks them natively (SQLite registers them as SQL functions).
#include <boost/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kt::db {

// A LIKE pattern that PostgreSQL would refuse (ends with the escape character).
struct PatternError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A LIKE pattern compiled once and matched against many values.
class LikePattern {
 public:
  // Throws PatternError on a trailing backslash.
  LikePattern(std::string_view pattern, bool case_insensitive);
  bool matches(std::string_view value) const;

 private:
  struct Tok {
    enum Kind { lit, one, many } kind;
    char32_t c = 0;
  };
  std::vector<Tok> toks_;
  bool ci_;
  static bool match(const std::u32string& s, const std::vector<Tok>& p);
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
