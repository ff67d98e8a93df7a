#pragma once
// Small cryptographic helpers shared by storage links and the realtime token check.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kt::storage {

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
// Standard alphabet with padding, as PostgreSQL's decode(…, 'base64') reads it. Decoding skips
// line breaks, which encode(…, 'base64') inserts.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
std::string hmac_sha256(std::string_view key, std::string_view message);  // raw 32 bytes
std::string sha256_hex(std::string_view data);
std::string random_bytes(std::size_t n);
bool equal_constant_time(std::string_view a, std::string_view b);

// Reads the key file, or creates it with `n` random bytes (file 0600, folder 0700). The
// content never leaves this process.
std::string load_or_create_secret(const std::filesystem::path& file, std::size_t n = 32);

}  // namespace kt::storage
