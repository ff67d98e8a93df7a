/*
 * Implements the lookup and construction logic behind the plain request, response and router
 * types. Header names are compared ASCII case-insensitively, both when reading request headers and
 * when replacing response headers. The router keeps its routes in insertion order and scans all of
 * them on every lookup. Each match is scored by prefix length first and method second.
 */
#include "platform/http/types.hpp"

#include <algorithm>
#include <cctype>

namespace kt::http {

namespace {

// Casting to unsigned char before tolower keeps bytes above 0x7f well defined. The size check runs
// first, so std::equal never reads past the end of b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "/auth/v1" covers "/auth/v1" and "/auth/v1/…", never "/auth/v1x".
bool prefix_matches(std::string_view prefix, std::string_view path) {
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  // An empty prefix matches every path.
  if (path.size() == prefix.size() || prefix.empty()) return true;
  // The match must end on a segment boundary. With prefix "/storage/v1/object/", the path
  // "/storage/v1/object/a" matches because the prefix ends in a slash. "/rest/v1x" fails against
  // "/rest/v1" because the next character is 'x'.
  return prefix.back() == '/' || path[prefix.size()] == '/';
}

}  // namespace

std::string_view Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return {};
}

bool Request::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); });
}

void Response::set_header(std::string name, std::string value) {
  for (auto& h : headers) {
    if (iequals(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  return r;
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", std::move(content_type)});
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

void Router::add(std::string method, std::string prefix, Handler h) {
  routes_.push_back({std::move(method), std::move(prefix), std::move(h)});
}

const Handler* Router::find(std::string_view method, std::string_view path) const {
  const Route* best = nullptr;
  int best_rank = -1;
  for (const auto& r : routes_) {
    if (!prefix_matches(r.prefix, path)) continue;
    // An exact method beats "*"; a HEAD request may use a GET route.
    int method_rank;
    if (r.method == method) method_rank = 2;
    else if (r.method == "*") method_rank = 1;
    else if (method == "HEAD" && r.method == "GET") method_rank = 0;
    else continue;
    // Multiplying the prefix length by 4 means the method rank, at most 2, can never outweigh one
    // extra prefix character. POST /auth/v1/token scores 14*4+2=58 on its own route, beating the
    // "*" route /auth/v1 at 8*4+1=33. The strict > keeps the earliest added route on a tie.
    int rank = static_cast<int>(r.prefix.size()) * 4 + method_rank;
    if (rank > best_rank) {
      best_rank = rank;
      best = &r;
    }
  }
  // The pointer points into routes_, so a later add may reallocate the vector and leave it
  // dangling.
  return best ? &best->handler : nullptr;
}

}  // namespace kt::http
