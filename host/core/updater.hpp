// Update check, download with signature check, and atomic replacement of the executable.
#pragma once
#include "core/manifest.hpp"

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace kt::host {

struct Fetched {
  std::string body;
};
struct FetchError {
  std::string message;
};
using Fetch = std::function<std::variant<Fetched, FetchError>(const std::string& url)>;

// Blocking HTTP GET through libcurl (verified TLS, redirects followed, non-2xx is an error).
std::variant<Fetched, FetchError> curl_fetch(const std::string& url);

struct CheckResult {
  std::optional<UpdateOffer> offer;  // none: the program is current
  std::string error;                 // non-empty: the check failed
};
CheckResult check_for_update(const Fetch& fetch, const std::string& endpoint, const std::string& platform_key,
                             const std::string& current_version);

struct Download {
  std::string package;
  std::string error;
};
// Downloads the offered package and verifies it against public_key before handing it out.
Download download_update(const Fetch& fetch, const UpdateOffer& offer, const std::string& public_key);

// Writes package next to target, flushes it, verifies the written bytes and renames it over
// target. On any failure target is untouched and the temporary file removed.
std::optional<std::string> install_executable(const std::string& target, const std::string& package,
                                              const std::string& signature, const std::string& public_key);

}  // namespace kt::host
