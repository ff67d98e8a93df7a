/*
 * Signs a token and verifies it, then feeds jwt_verify forged and broken tokens and checks the
 * status each one gets. A swapped payload reaches the signature check and gets bad_signature.
 * Wrong algorithms, wrong part counts, padding and undecodable parts fail earlier and stay
 * malformed.
 */
#include "platform/auth/jwt.hpp"

#include <gtest/gtest.h>

#include "platform/auth/crypto.hpp"

namespace kt::auth {
namespace {

// A 32-byte key; the bad-signature case uses a different key of the same length.
const std::string kKey(32, 'k');

json::object claims(std::int64_t exp) {
  // iat is one hour before exp; only exp affects the status.
  return {{"sub", "u1"}, {"role", "authenticated"}, {"exp", exp}, {"iat", exp - 3600}};
}

// Encodes any JSON value as a token part, so that the tests can build headers and payloads
// jwt_sign would never produce.
std::string part(const json::value& v) { return base64url_encode(json::serialize(v)); }

TEST(Jwt, SignAndVerify) {
  std::string t = jwt_sign(claims(2000), kKey);
  auto r = jwt_verify(t, kKey, 1000);
  ASSERT_EQ(r.status, JwtCheck::ok);
  EXPECT_EQ(claim_string(r.claims, "sub"), "u1");
  EXPECT_EQ(claim_int(r.claims, "exp"), 2000);
  EXPECT_EQ(t.find('='), std::string::npos);
  // now equal to exp already gives expired.
  EXPECT_EQ(jwt_verify(t, kKey, 2000).status, JwtCheck::expired);
  EXPECT_EQ(jwt_verify(t, std::string(32, 'x'), 1000).status, JwtCheck::bad_signature);
}

TEST(Jwt, RefusesForgeries) {
  std::string good = jwt_sign(claims(2000), kKey);
  // The first and last dots split off the genuine header and signature, so they can be reattached
  // around a tampered payload.
  auto d1 = good.find('.'), d2 = good.rfind('.');
  std::string header = good.substr(0, d1), sig = good.substr(d2 + 1);
  json::object elevated = claims(2000);
  elevated["role"] = "service_role";
  std::string hs512 = part(json::object{{"alg", "HS512"}, {"typ", "JWT"}});
  std::string none = part(json::object{{"alg", "none"}, {"typ", "JWT"}});
  std::string none_lower = part(json::object{{"alg", "None"}});
  // "None" is refused as well because the alg comparison is case-sensitive.
  struct { const char* name; std::string token; JwtCheck::Status want; } cases[] = {
      {"payload swapped", header + "." + part(elevated) + "." + sig, JwtCheck::bad_signature},
      {"alg none, empty signature", none + "." + part(claims(2000)) + ".", JwtCheck::malformed},
      {"alg None with a signature", none_lower + "." + part(claims(2000)) + "." + sig, JwtCheck::malformed},
      {"alg HS512", hs512 + "." + part(claims(2000)) + "." + sig, JwtCheck::malformed},
      {"two parts", header + "." + part(claims(2000)), JwtCheck::malformed},
      {"four parts", good + ".x", JwtCheck::malformed},
      {"padded", good + "=", JwtCheck::malformed},
      {"garbage", "kein.gueltiges.token", JwtCheck::malformed},
      {"empty", "", JwtCheck::malformed},
  };
  for (auto& c : cases) EXPECT_EQ(jwt_verify(c.token, kKey, 1000).status, c.want) << c.name;
  // Signed correctly but without exp: refused.
  std::string no_exp = jwt_sign(json::object{{"sub", "u1"}}, kKey);
  EXPECT_EQ(jwt_verify(no_exp, kKey, 1000).status, JwtCheck::malformed);
}

}  // namespace
}  // namespace kt::auth
