// The update manifest (latest.json): per-platform form or top-level url/signature.
#pragma once
#include <string>
#include <string_view>
#include <variant>

namespace kt::host {

struct UpdateOffer {
  std::string version;
  std::string body;  // "notes"
  std::string date;  // "pub_date" as given, empty when absent
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

struct ManifestError {
  std::string message;
};

std::variant<UpdateOffer, ManifestError> parse_manifest(std::string_view json, std::string_view platform_key);
// RFC 3339 date-time, e.g. "2026-07-26T17:22:34.180Z" or "...+02:00".
bool is_rfc3339(std::string_view text);

}  // namespace kt::host
