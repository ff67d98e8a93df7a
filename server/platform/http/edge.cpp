/*
 * Implements the request edge without any transport. split_target breaks the raw target into raw
 * path, query and percent-decoded path. dispatch then answers OPTIONS itself through preflight,
 * calls the matched handler otherwise, and turns any exception into a JSON error body. Preflight
 * and normal answers both take their Access-Control-Allow-Origin from CorsPolicy::allow_origin via
 * set_allow_origin, so the origin rule lives in one place. apply_cors runs last in dispatch, so
 * error responses carry CORS headers too.
 */
#include "platform/http/edge.hpp"

#include <boost/json.hpp>
#include <exception>

#include "platform/http/log.hpp"

namespace kt::http {

namespace json = boost::json;

std::optional<std::string> CorsPolicy::allow_origin(std::string_view request_origin) const {
  if (allowed_origins.empty()) return std::string("*");
  for (const auto& o : allowed_origins) {
    if (o == "*") return std::string("*");
    if (!request_origin.empty() && o == request_origin) return std::string(request_origin);
  }
  return std::nullopt;
}

namespace {

void set_allow_origin(Response& res, const Request& req, const CorsPolicy& cors) {
  auto origin = cors.allow_origin(req.header("Origin"));
  if (origin) res.set_header("Access-Control-Allow-Origin", *origin);
  // A per-origin answer must not be reused by a cache for another origin.
  if (!cors.allowed_origins.empty()) res.set_header("Vary", "Origin");
}

}  // namespace

void apply_cors(Response& res, const Request& req, const CorsPolicy& cors) {
  set_allow_origin(res, req, cors);
  res.set_header("Access-Control-Expose-Headers", std::string(kCorsExposeHeaders));
}

Response preflight(const Request& req, const CorsPolicy& cors) {
  Response res = Response::empty(204);
  set_allow_origin(res, req, cors);
  res.set_header("Access-Control-Allow-Methods", std::string(kCorsAllowMethods));
  res.set_header("Access-Control-Allow-Headers", std::string(kCorsAllowHeaders));
  // Browsers may cache the preflight for 86400 seconds, one day.
  res.set_header("Access-Control-Max-Age", "86400");
  res.set_header("Access-Control-Expose-Headers", std::string(kCorsExposeHeaders));
  return res;
}

Response error_response(int status, std::string_view code, std::string_view message) {
  json::object o;
  o["code"] = code;
  o["message"] = message;
  o["details"] = nullptr;
  o["hint"] = nullptr;
  return Response::json(status, json::serialize(o));
}

Response error_response(const ApiError& e) {
  json::object o;
  o["code"] = e.code;
  o["message"] = e.what();
  o["details"] = e.details ? json::value(*e.details) : json::value(nullptr);
  o["hint"] = e.hint ? json::value(*e.hint) : json::value(nullptr);
  // A status outside 400–599, for example 0 or 200, becomes 500, so an ApiError always answers as
  // a failure.
  int status = (e.status >= 400 && e.status <= 599) ? e.status : 500;
  return Response::json(status, json::serialize(o));
}

namespace {
// Value of one hex digit in either case, or -1 for any other character.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> decode_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Needs two characters after the '%'. For "/a%2" (size 4) at i = 2, i + 2 = 4 is not below
      // the size, so the escape is rejected.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%C3" this gives 12*16+3 = 195, the byte 0xC3; decoded bytes are not checked as UTF-8.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Rejects a NUL byte whether it was literal or came from "%00".
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

void split_target(Request& req, std::string target) {
  req.target = std::move(target);
  std::string_view t = req.target;
  // A fragment is never sent by a conforming client; drop it if one arrives.
  if (auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  auto q = t.find('?');
  // raw_path keeps the escapes as sent; when q is npos, substr takes the rest of the string. query
  // is everything after the first '?' and is empty when there is no '?' or the target ends with
  // one.
  req.raw_path = std::string(t.substr(0, q));
  req.query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  if (req.raw_path.empty() || req.raw_path.front() != '/')
    throw ApiError(400, "PGRST100", "request target must be an absolute path");
  auto decoded = decode_path(req.raw_path);
  if (!decoded) throw ApiError(400, "PGRST100", "malformed percent-encoding in request path");
  req.path = std::move(*decoded);
}

Response dispatch(const Router& router, const Request& req, const CorsPolicy& cors) {
  Response res;
  // OPTIONS is answered before the router is consulted, so no handler runs for a preflight.
  if (req.method == "OPTIONS") return preflight(req, cors);
  try {
    const Handler* h = router.find(req.method, req.path);
    if (!h) {
      res = error_response(404, "PGRST125", "Invalid path specified in request URL");
    } else {
      res = (*h)(req);
    }
  } catch (const ApiError& e) {
    res = error_response(e);
    // Only 5xx errors are logged; 4xx ApiErrors go back without a log line.
    if (res.status >= 500)
      log::error(std::string("request ") + req.method + " " + req.raw_path + " failed: " + e.code + " " + e.what());
  } catch (const std::exception& e) {
    // The text may come from deep inside (SQL, files); it goes to the operator's log, not the client.
    log::error(std::string("request ") + req.method + " " + req.raw_path + " failed: " + e.what());
    res = error_response(500, "XX000", "internal error");
  } catch (...) {
    log::error(std::string("request ") + req.method + " " + req.raw_path + " failed with an unknown exception");
    res = error_response(500, "XX000", "internal error");
  }
  // Applied after the try, so 404s and mapped exceptions also get CORS headers; without them a
  // browser page could not read the error.
  apply_cors(res, req, cors);
  return res;
}

}  // namespace kt::http
