#pragma once
// Small crypto helpers for tokens: base64url, SHA-256, HMAC-SHA256, random tokens.
#include <optional>
#include <string>
#include <string_view>

namespace kt::auth {

std::string base64url_encode(std::string_view bytes);  // unpadded
// Strict decoding: rejects padding, non-alphabet characters and impossible lengths.
std::optional<std::string> base64url_decode(std::string_view text);

std::string sha256(std::string_view data);      // raw 32 bytes
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
bool constant_time_equal(std::string_view a, std::string_view b);

std::string random_bytes(std::size_t n);
// n random bytes as unpadded base64url: a URL-safe opaque token.
std::string random_token(std::size_t n = 32);

}  // namespace kt::auth
