/*
 * Builds and checks compact HS256 tokens made of three base64url parts joined by dots. jwt_sign
 * appends an HMAC-SHA256 over the fixed header and the serialized claims. jwt_verify splits the
 * token, decodes every part, refuses any header whose alg is not exactly HS256, and compares
 * signatures in constant time. Only then does it parse the payload and judge exp against the
 * caller's clock. claim_int and claim_string read single claims from the resulting object.
 */
#include "platform/auth/jwt.hpp"

#include <cmath>

#include "platform/auth/crypto.hpp"

namespace kt::auth {

namespace {
// The header never changes, so it is encoded once on first use and the same string is reused after
// that.
const std::string& header_b64() {
  static const std::string h = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  return h;
}
}  // namespace

std::string jwt_sign(const json::object& claims, std::string_view key) {
  // The signing input is exactly the text before the second dot, which jwt_verify recomputes from
  // the received token.
  std::string signing_input = header_b64() + "." + base64url_encode(json::serialize(claims));
  return signing_input + "." + base64url_encode(hmac_sha256(key, signing_input));
}

std::optional<std::int64_t> claim_int(const json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  const auto& v = it->value();
  if (v.is_int64()) return v.as_int64();
  // Unsigned values above INT64_MAX would wrap when cast, so they are refused.
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.as_uint64());
  // Doubles are truncated toward zero, so 1700000000.7 becomes 1700000000; below 9e15 the cast
  // cannot overflow and whole numbers are exact.
  if (v.is_double() && std::isfinite(v.as_double()) && std::fabs(v.as_double()) < 9.0e15)
    return static_cast<std::int64_t>(v.as_double());
  return std::nullopt;
}

std::string claim_string(const json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  // A missing claim and a non-string claim both give an empty string, which looks the same as an
  // empty value.
  if (it == claims.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

JwtCheck jwt_verify(std::string_view token, std::string_view key, std::int64_t now) {
  JwtCheck out;
  // Oversized tokens are refused before any decoding; out.status is still malformed.
  if (token.size() > 16384) return out;
  auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return out;
  auto d2 = token.find('.', d1 + 1);
  // Exactly two dots are required, so "a.b" and "a.b.c.d" are both malformed.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return out;

  auto header = base64url_decode(token.substr(0, d1));
  auto payload = base64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = base64url_decode(token.substr(d2 + 1));
  if (!header || !payload || !sig) return out;

  boost::system::error_code ec;
  json::value h = json::parse(*header, ec);
  if (ec || !h.is_object()) return out;
  // Only HS256: "none" and every other algorithm are refused before any signature check.
  auto alg = h.as_object().find("alg");
  if (alg == h.as_object().end() || !alg->value().is_string() || alg->value().as_string() != "HS256") return out;

  // The HMAC covers the received bytes, not a re-serialization, so any change to the header or
  // payload text changes the expected signature.
  std::string expected = hmac_sha256(key, token.substr(0, d2));
  if (!constant_time_equal(expected, *sig)) {
    out.status = JwtCheck::bad_signature;
    return out;
  }
  json::value p = json::parse(*payload, ec);
  if (ec || !p.is_object()) return out;
  out.claims = std::move(p.as_object());
  auto exp = claim_int(out.claims, "exp");
  if (!exp) {
    out.status = JwtCheck::malformed;
    return out;
  }
  // An exp equal to now already counts as expired: exp 2000 is ok at 1999 and expired at 2000. The
  // claims stay filled in both cases.
  out.status = *exp <= now ? JwtCheck::expired : JwtCheck::ok;
  return out;
}

}  // namespace kt::auth
