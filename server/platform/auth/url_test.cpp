/*
 * Unit tests for the URL helpers. They cover form decoding with '+' and percent escapes, query
 * parameter lookup, percent encoding, and the redirect check that keeps the wanted URL only when
 * its origin matches the public origin or an allowed one.
 */
#include "platform/auth/url.hpp"

#include <gtest/gtest.h>

namespace kt::auth {
namespace {

TEST(Url, FormDecodingAndQueryParams) {
  EXPECT_EQ(form_decode("a+b%20c%C3%BC"), "a b cü");
  // A '%' that is not followed by two hex digits makes the whole decode fail instead of passing
  // the text through.
  EXPECT_FALSE(form_decode("%"));
  EXPECT_FALSE(form_decode("%4"));
  EXPECT_FALSE(form_decode("%zz"));
  std::string q = "grant_type=password&redirect_to=https%3A%2F%2Fapp.example%2F%23%2Freset&flag";
  EXPECT_EQ(query_param(q, "grant_type"), "password");
  EXPECT_EQ(query_param(q, "redirect_to"), "https://app.example/#/reset");
  // A bare key with no '=' is present with an empty value, which differs from a missing key
  // (nullopt).
  EXPECT_EQ(query_param(q, "flag"), "");
  EXPECT_FALSE(query_param(q, "missing"));
  EXPECT_EQ(url_encode("a b/ü?&="), "a%20b%2F%C3%BC%3F%26%3D");
}

TEST(Url, SafeRedirect) {
  const std::string pub = "https://api.firma.de";
  const std::vector<std::string> allowed = {"http://localhost:5173"};
  // Each pair gives the requested target and the expected result. Any rejected target falls back
  // to the public origin without a trailing slash.
  struct { const char* wanted; const char* expect; } cases[] = {
      {"https://api.firma.de/", "https://api.firma.de/"},
      {"https://API.firma.de:443/app?x=1", "https://API.firma.de:443/app?x=1"},
      {"https://api.firma.de/#/reset", "https://api.firma.de/"},     // fragment dropped
      {"http://localhost:5173/", "http://localhost:5173/"},         // allowed origin
      {"https://boese.example/fang", "https://api.firma.de"},
      {"https://api.firma.de.boese.example/", "https://api.firma.de"},
      {"https://api.firma.de@boese.example/", "https://api.firma.de"},
      {"http://api.firma.de/", "https://api.firma.de"},             // other scheme = other origin
      {"https://api.firma.de:8443/", "https://api.firma.de"},
      {"javascript:alert(1)", "https://api.firma.de"},
      {"//boese.example/", "https://api.firma.de"},
      {"https:\\\\boese.example", "https://api.firma.de"},
      {"https://api.firma.de\r\nX: y", "https://api.firma.de"},
      {"", "https://api.firma.de"},
  };
  // Streaming c.wanted names the failing case in the test output.
  for (auto& c : cases) EXPECT_EQ(safe_redirect(c.wanted, pub, allowed), c.expect) << c.wanted;
}

}  // namespace
}  // namespace kt::auth
