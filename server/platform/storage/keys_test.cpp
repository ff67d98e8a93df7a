/*
 * Tests the key rules, token signing and checking, multipart parsing, the download header, query
 * decoding and the base64url codec. Each case runs the real functions on literal inputs, so every
 * expected string also serves as a worked example of its format.
 */
#include "platform/storage/keys.hpp"

#include <gtest/gtest.h>

#include "platform/storage/crypto.hpp"

namespace kt::storage {
namespace {

TEST(StorageKeys, RefusesUnsafeKeys) {
  struct Case { std::string key; bool ok; };
  // Keys paired with whether key_problem should accept them. The first three show that spaces,
  // parentheses, non-ASCII letters and '+' pass. The NUL case is built with an explicit length of
  // 7 because a plain literal would end at the NUL.
  const Case cases[] = {
      {"ws1/a.pdf", true},
      {"ws1/sub/Rechnung März (1).pdf", true},
      {"ws1/a+b.pdf", true},
      {"", false},
      {"a.pdf", false},                 // no workspace segment
      {"/ws1/a.pdf", false},            // absolute
      {"ws1/../ws2/a.pdf", false},
      {"ws1/..", false},
      {"../a.pdf", false},
      {"ws1/./a.pdf", false},
      {"ws1//a.pdf", false},            // empty segment
      {"ws1/a.pdf/", false},
      {"ws1\\a.pdf", false},
      {std::string("ws1/a\0b", 7), false},
      {"ws1/a\nb", false},
      {"ws1/a?b", false},
      {"ws1/a#b", false},
      {"ws1/" + std::string(1100, 'x'), false},
  };
  // The key is streamed with each failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(!key_problem(c.key).has_value(), c.ok) << c.key;
}

TEST(StorageKeys, WorkspaceAndFileName) {
  EXPECT_EQ(key_workspace("w-1/x/y.pdf"), "w-1");
  EXPECT_EQ(key_file_name("w-1/x/y.pdf"), "y.pdf");
}

TEST(StorageTokens, SignedTokenChecksPathExpiryAndSignature) {
  const std::string secret(32, 'k');
  std::string t = sign_token(secret, "documents", "ws1/a b.pdf", 1000);
  // The token goes into a query string unescaped, so only letters, digits, '-', '_' and '.' may
  // appear in it.
  for (char c : t) EXPECT_TRUE(std::isalnum((unsigned char)c) || c == '-' || c == '_' || c == '.') << t;
  EXPECT_EQ(check_token(secret, "documents", "ws1/a b.pdf", t, 999), TokenCheck::ok);
  EXPECT_EQ(check_token(secret, "documents", "ws1/a b.pdf", t, 1000), TokenCheck::expired);
  // Changing the key, the bucket or the secret changes the HMAC input, so each gives bad_signature
  // rather than expired or malformed.
  EXPECT_EQ(check_token(secret, "documents", "ws1/other.pdf", t, 999), TokenCheck::bad_signature);
  EXPECT_EQ(check_token(secret, "messenger-media", "ws1/a b.pdf", t, 999), TokenCheck::bad_signature);
  EXPECT_EQ(check_token(std::string(32, 'x'), "documents", "ws1/a b.pdf", t, 999), TokenCheck::bad_signature);
  // Moving the expiry forward invalidates the signature.
  // Every other spelling of the last character is refused.
  for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")) {
    // The 32-byte MAC is 256 bits: 42 characters carry 252 of them, and the 43rd carries the last
    // 4 plus 2 zero bits. Any other last character either changes those 4 bits (bad_signature) or
    // sets a zero bit (malformed), never ok.
    if (c == t.back()) continue;
    std::string other = t;
    other.back() = c;
    EXPECT_NE(check_token(secret, "documents", "ws1/a b.pdf", other, 999), TokenCheck::ok) << other;
  }
  // "9999" replaces the expiry but keeps the MAC, so the signed message no longer matches.
  std::string later = "9999" + t.substr(t.find('.'));
  EXPECT_EQ(check_token(secret, "documents", "ws1/a b.pdf", later, 999), TokenCheck::bad_signature);
  // Each fails before any HMAC is computed: no dot, a dot first, invalid base64url, a non-digit
  // expiry.
  for (std::string bad : {"", "abc", ".xyz", "12.%%%", "x1.abc"})
    EXPECT_EQ(check_token(secret, "documents", "ws1/a b.pdf", bad, 0), TokenCheck::malformed) << bad;
}

TEST(StorageMultipart, TakesThePartWithEmptyFieldName) {
  // The second part has an empty name and must win over the cacheControl field; its data holds a
  // "--not-a-boundary" line that must not end it.
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"cacheControl\"\r\n\r\n3600\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"\"; filename=\"a.pdf\"\r\nContent-Type: application/pdf\r\n\r\n"
      "%PDF\r\n--not-a-boundary\r\nbytes\r\n"
      "--XyZ--\r\n";
  auto part = parse_multipart("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->content_type, "application/pdf");
  EXPECT_EQ(part->data, "%PDF\r\n--not-a-boundary\r\nbytes");
}

TEST(StorageMultipart, QuotedBoundaryDefaultTypeAndBrokenBodies) {
  // The boundary contains a space, so the header quotes it; the part has no Content-Type of its
  // own.
  std::string body = "--b 1\r\nContent-Disposition: form-data; name=\"\"; filename=\"blob\"\r\n\r\nhi\r\n--b 1--";
  auto part = parse_multipart("multipart/form-data; boundary=\"b 1\"", body);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->content_type, "application/octet-stream");
  EXPECT_EQ(part->data, "hi");
  // A missing boundary parameter, a wrong boundary, and a part that is never terminated each give
  // nullopt.
  EXPECT_FALSE(parse_multipart("multipart/form-data", body));
  EXPECT_FALSE(parse_multipart("multipart/form-data; boundary=zz", body));
  EXPECT_FALSE(parse_multipart("multipart/form-data; boundary=\"b 1\"", "--b 1\r\nContent-Disposition: x\r\n\r\nno end"));
}

TEST(StorageDownload, ContentDispositionKeepsUtf8NameAndEscapesQuotes) {
  // "ä" is two UTF-8 bytes: two underscores in the fallback and %C3%A4 in filename*.
  EXPECT_EQ(content_disposition(true, "Rechnung März.pdf"),
            "attachment; filename=\"Rechnung M__rz.pdf\"; filename*=UTF-8''Rechnung%20M%C3%A4rz.pdf");
  // The quote, CR and LF become underscores in the fallback and escapes in filename*.
  EXPECT_EQ(content_disposition(false, "a\"b\r\n.pdf"), "inline; filename=\"a_b__.pdf\"; filename*=UTF-8''a%22b%0D%0A.pdf");
}

TEST(StorageQuery, FormDecodedParameters) {
  // An empty value differs from an absent one, and '+' decodes to a space.
  EXPECT_EQ(query_param("token=1.ab&download=", "download"), "");
  EXPECT_EQ(query_param("token=1.ab&download=R%C3%A4+1.pdf", "download"), "Rä 1.pdf");
  EXPECT_EQ(query_param("token=1.ab", "download"), std::nullopt);
  EXPECT_EQ(query_param("download", "download"), "");
}

TEST(StorageCrypto, Base64UrlRoundTrip) {
  // Lengths 0 to 4 cover full groups and both tails; the last input adds high bytes and a NUL.
  for (const std::string& s : std::initializer_list<std::string>{"", "a", "ab", "abc", "abcd", std::string("\xff\xfe\x00\x01", 4)}) {
    EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
  }
  // 0xFB 0xFF is 11111011 11111111; as 6-bit groups that is 111110, 111111 and 1111 padded to
  // 111100, that is 62, 63 and 60, giving '-', '_' and '8'.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_FALSE(base64url_decode("a+b/"));
  // '9' is 61, or 111101; its 2 low bits are padding and must be zero, so this spelling is
  // refused.
  EXPECT_FALSE(base64url_decode("-_9"));  // same bytes as "-_8", non-canonical spelling
}

}  // namespace
}  // namespace kt::storage
