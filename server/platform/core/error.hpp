#pragma once
// One error type crosses every layer; the HTTP edge turns it into the protocol's error body.
#include <optional>
#include <stdexcept>
#include <string>

namespace kt {

struct ApiError : std::runtime_error {
  int status;                      // HTTP status to answer with
  std::string code;                // PostgREST / SQLSTATE style code: "23505", "PGRST116", "42501" …
  std::optional<std::string> details;
  std::optional<std::string> hint;

  ApiError(int status_, std::string code_, const std::string& message,
           std::optional<std::string> details_ = std::nullopt,
           std::optional<std::string> hint_ = std::nullopt)
      : std::runtime_error(message), status(status_), code(std::move(code_)),
        details(std::move(details_)), hint(std::move(hint_)) {}
};

// Shorthands for the common cases.
inline ApiError bad_request(const std::string& msg, std::optional<std::string> details = std::nullopt) {
  return ApiError(400, "PGRST100", msg, std::move(details));
}
inline ApiError forbidden(const std::string& msg = "permission denied") {
  return ApiError(403, "42501", msg);
}

}  // namespace kt
