#pragma once
// Per-instance secrets in DATA/secrets (folder 0700, files 0600). Values never reach a log.
#include <filesystem>
#include <string>

namespace kt::auth {

// Reads DATA/secrets/<name>, or creates it with `bytes` random bytes on first start.
// The file holds the bytes base64url-encoded; the raw bytes are returned.
// Throws std::runtime_error when the file is unreadable or holds fewer than 32 bytes.
std::string load_or_create_secret(const std::filesystem::path& data_dir, const std::string& name,
                                  std::size_t bytes = 64);

}  // namespace kt::auth
