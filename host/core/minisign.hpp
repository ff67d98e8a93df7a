// Verification of detached minisign signatures (Ed25519, plain or BLAKE2b-512 prehashed).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kt::host {

inline constexpr const char* kErrWrongKey = "The signature was created with a different key than the one provided";
inline constexpr const char* kErrBadSignature = "The signature verification failed";

// public_key: the key file text ("untrusted comment: ...\n<base64>"), its base64 (as the build
// setting holds it) or the bare key line. signature: the .minisig text or its base64.
// Returns nullopt when data is signed by that key, otherwise the error text.
std::optional<std::string> minisign_verify(std::string_view public_key, std::string_view signature,
                                           std::string_view data);

std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kt::host
