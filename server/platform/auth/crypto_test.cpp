/*
 * Checks the token helpers against fixed vectors: base64url encoding and strict decoding, SHA-256
 * and HMAC-SHA256 digests, comparison of equal and unequal strings, and the length and alphabet of
 * random tokens.
 */
#include "platform/auth/crypto.hpp"

#include <gtest/gtest.h>

namespace kt::auth {
namespace {

// Turns raw digest bytes into lower-case hex, two digits per byte with the high nibble first, so
// that HMAC output can be compared with a published hex vector.
std::string hex(std::string_view raw) {
  static const char* h = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) { out += h[c >> 4]; out += h[c & 15]; }
  return out;
}

TEST(Base64Url, KnownVectorsAndRoundTrip) {
  // Inputs of 0 to 4 bytes cover every tail: one leftover byte gives two characters, two give
  // three, and a full group gives four, with no padding in any case.
  struct { std::string raw, enc; } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.raw), c.enc);
    EXPECT_EQ(base64url_decode(c.enc), c.raw);
  }
  std::string all;
  // All 256 byte values round-trip, which reaches every alphabet character, including '-' and '_'.
  for (int i = 0; i < 256; ++i) all += char(i);
  EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
}

TEST(Base64Url, StrictDecoding) {
  for (const char* bad : {"Zg==", "Zm9v+", "Zm/v", "Z", "Zh", "a b"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Digests, Sha256AndHmacVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

TEST(RandomToken, UrlSafeAndDistinct) {
  std::string a = random_token(32), b = random_token(32);
  // 32 bytes give ceil(32*8/6) = 43 unpadded characters.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

}  // namespace
}  // namespace kt::auth
