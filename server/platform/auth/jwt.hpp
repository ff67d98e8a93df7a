#pragma once
// HS256 JSON Web Tokens: the only algorithm accepted; the header's "alg" must say so.
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kt::auth {

namespace json = boost::json;

std::string jwt_sign(const json::object& claims, std::string_view key);

struct JwtCheck {
  enum Status { ok, malformed, bad_signature, expired } status = malformed;
  json::object claims;  // filled when the signature is good (also for expired tokens)
};

// Verifies structure, algorithm and signature (constant time), then `exp` against `now`
// (a token without a numeric exp is malformed).
JwtCheck jwt_verify(std::string_view token, std::string_view key, std::int64_t now);

// Integer claim, accepting the JSON number kinds a parser may produce.
std::optional<std::int64_t> claim_int(const json::object& claims, std::string_view name);
std::string claim_string(const json::object& claims, std::string_view name);

}  // namespace kt::auth
