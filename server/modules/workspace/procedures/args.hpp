/*
 * Helpers procedures use to check the caller and read rpc arguments, turning missing sign-in or
 * wrongly typed input into an ApiError with an HTTP status.
 */
#pragma once
// Reading rpc arguments with clear errors.
#include <boost/json.hpp>
#include <optional>
#include <string>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace kt::modules::workspace::args {

namespace json = boost::json;

inline void require_user(const Context& ctx) {
  // Anonymous callers are refused with 401 and code 42501.
  if (!ctx.caller.is_user()) throw ApiError(401, "42501", "permission denied: sign-in required");
}

// A text argument; absent or null → nullopt; anything else than text → 400.
inline std::optional<std::string> text(const json::object& a, std::string_view name) {
  auto it = a.find(name);
  if (it == a.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string())
    throw ApiError(400, "22023", "Parameter " + std::string(name) + " muss ein Text sein.");
  return std::string(it->value().as_string());
}

// Strips only space, tab, LF and CR from both ends, e.g. "  Nina Neu " becomes "Nina Neu"; other
// whitespace stays.
inline std::string trim(std::string s) {
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  return s.substr(i);
}

}  // namespace kt::modules::workspace::args
