#pragma once
// Object keys, signed-link tokens and upload bodies: the pure parts of the storage service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt::storage {

// Why a key is refused, or nullopt when it is usable. Keys are "<workspace id>/…": relative,
// '/'-separated, without empty, "." or ".." segments, backslashes, control characters, '?' or
// '#' (the client could not build a link to them).
std::optional<std::string> key_problem(std::string_view key);

// First path segment (the workspace id).
std::string_view key_workspace(std::string_view key);
// Last path segment (the file name shown in downloads).
std::string_view key_file_name(std::string_view key);

// Token of a signed link: "<expiry unix seconds>.<base64url HMAC-SHA256 over bucket, key, expiry>".
std::string sign_token(std::string_view secret, std::string_view bucket, std::string_view key, std::int64_t expires_at);
enum class TokenCheck { ok, malformed, bad_signature, expired };
TokenCheck check_token(std::string_view secret, std::string_view bucket, std::string_view key,
                       std::string_view token, std::int64_t now);

// The file part of a multipart/form-data upload (the one with an empty field name, or else the
// first part carrying a filename).
struct UploadPart {
  std::string content_type;
  std::string data;
};
// nullopt when the body is not well-formed multipart for that boundary.
std::optional<UploadPart> parse_multipart(std::string_view content_type_header, std::string_view body);

// Content-Disposition for a download: attachment (or inline) with an ASCII fallback name and the
// UTF-8 name in RFC 5987 form.
std::string content_disposition(bool attachment, std::string_view file_name);

// Decodes one application/x-www-form-urlencoded value ("+" is a space); nullopt on bad escapes.
std::optional<std::string> form_decode(std::string_view s);
// Value of a query parameter (form-decoded); nullopt when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace kt::storage
