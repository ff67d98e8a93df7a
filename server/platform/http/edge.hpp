#pragma once
// What every request passes through regardless of the socket: target splitting, CORS,
// routing and turning escaped exceptions into the protocol's error body. Kept free of the
// transport so that it can be tested without a listener.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/http/types.hpp"

namespace kt::http {

// Request headers a browser page may send (the wildcard would not cover Authorization).
inline constexpr std::string_view kCorsAllowHeaders =
    "authorization, apikey, x-client-info, content-type, accept, accept-profile, content-profile, "
    "prefer, x-supabase-api-version, x-retry-count, x-upsert, cache-control, x-metadata, "
    "content-encoding, x-region, traceparent, tracestate, baggage, range, range-unit";
inline constexpr std::string_view kCorsAllowMethods = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";
// Response headers the client reads and the browser would otherwise hide.
inline constexpr std::string_view kCorsExposeHeaders =
    "Content-Range, X-Supabase-Api-Version, Retry-After, x-relay-error, Content-Disposition, Content-Location, "
    "Location, Preference-Applied";

struct CorsPolicy {
  std::vector<std::string> allowed_origins;  // empty: every origin ("*")

  // Value for Access-Control-Allow-Origin, or nullopt when the origin is not allowed.
  std::optional<std::string> allow_origin(std::string_view request_origin) const;
};

// Adds Allow-Origin (and Vary), Expose-Headers to a normal response.
void apply_cors(Response& res, const Request& req, const CorsPolicy& cors);
// The answer to an OPTIONS request.
Response preflight(const Request& req, const CorsPolicy& cors);

// {"code","message","details","hint"} with the error's status.
Response error_response(const ApiError& e);
Response error_response(int status, std::string_view code, std::string_view message);

// Percent-decodes a path ("+" stays "+"). Returns nullopt on a malformed escape or a NUL byte.
std::optional<std::string> decode_path(std::string_view raw);

// Fills target, raw_path, path and query from the request target. Throws ApiError(400) when
// the path cannot be decoded.
void split_target(Request& req, std::string target);

// Routes the request (OPTIONS → preflight), runs the handler and maps escaped exceptions to
// error bodies; CORS headers are applied to whatever comes back. Never throws.
Response dispatch(const Router& router, const Request& req, const CorsPolicy& cors);

}  // namespace kt::http
