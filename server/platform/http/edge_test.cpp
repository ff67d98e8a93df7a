/*
 * Tests the request edge without a socket. make() builds each Request with a method, a path and an
 * optional Origin, and the tests pass it straight to preflight, apply_cors, dispatch or
 * split_target. The cases pin the CORS header values a browser client depends on. They also pin
 * how thrown exceptions map to the {"code","message","details","hint"} body, with internal text
 * kept out. Finally they check how targets are split, decoded or rejected with 400.
 */
#include "platform/http/edge.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/http/log.hpp"

namespace kt::http {
namespace {

namespace json = boost::json;

// Copies the response headers into a throwaway Request to reuse its case-insensitive header(); an
// absent header reads as an empty string.
std::string header(const Response& r, std::string_view name) {
  Request probe;  // reuse the case-insensitive lookup
  for (auto& h : r.headers) probe.headers.push_back(h);
  return std::string(probe.header(name));
}

// Sets path and raw_path to the same undecoded string without going through split_target; an empty
// origin adds no Origin header.
Request make(std::string method, std::string path, std::string origin = {}) {
  Request q;
  q.method = std::move(method);
  q.path = q.raw_path = std::move(path);
  if (!origin.empty()) q.headers.push_back({"Origin", std::move(origin)});
  return q;
}

// Allow-Headers must name each header the client sends and must contain no '*', because a wildcard
// would not cover Authorization.
TEST(Cors, PreflightListsEverythingTheClientSends) {
  Response r = preflight(make("OPTIONS", "/rest/v1/contacts", "http://localhost:5173"), CorsPolicy{});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header(r, "Access-Control-Allow-Methods"), "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(header(r, "Access-Control-Max-Age"), "86400");
  std::string allowed = header(r, "Access-Control-Allow-Headers");
  for (const char* h : {"authorization", "apikey", "x-client-info", "content-type", "accept", "accept-profile",
                        "content-profile", "prefer", "x-supabase-api-version", "x-retry-count", "x-upsert",
                        "cache-control", "x-metadata", "content-encoding", "x-region", "traceparent",
                        "tracestate", "baggage"})
    EXPECT_NE(allowed.find(h), std::string::npos) << h;
  EXPECT_EQ(allowed.find('*'), std::string::npos);
}

// With a configured list, allowed origins are echoed back, while unknown or missing origins get no
// Allow-Origin (read as ""), and Vary: Origin is set in every case. The open policy answers "*"
// and sets no Vary.
TEST(Cors, AllowOriginFollowsTheConfiguredList) {
  CorsPolicy listed{{"https://app.example.de", "kontorra://app"}};
  struct Case { std::string origin; std::string expected; };
  const Case cases[] = {
      {"https://app.example.de", "https://app.example.de"},
      {"kontorra://app", "kontorra://app"},
      {"https://evil.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Response pre = preflight(make("OPTIONS", "/auth/v1/token", c.origin), listed);
    EXPECT_EQ(header(pre, "Access-Control-Allow-Origin"), c.expected) << c.origin;
    Response normal = Response::json(200, "{}");
    apply_cors(normal, make("GET", "/x", c.origin), listed);
    EXPECT_EQ(header(normal, "Access-Control-Allow-Origin"), c.expected) << c.origin;
    EXPECT_EQ(header(normal, "Vary"), "Origin");
  }
  Response open = Response::json(200, "{}");
  apply_cors(open, make("GET", "/x", "https://anything"), CorsPolicy{});
  EXPECT_EQ(header(open, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header(open, "Vary"), "");
}

// Expose-Headers must appear both on a handled response and on the router's 404.
TEST(Cors, EveryResponseExposesTheHeadersTheClientReads) {
  Router router;
  router.add("GET", "/x", [](const Request&) { return Response::json(200, "[]"); });
  for (const char* path : {"/x", "/missing"}) {
    Response r = dispatch(router, make("GET", path), CorsPolicy{});
    std::string exposed = header(r, "Access-Control-Expose-Headers");
    for (const char* h : {"Content-Range", "X-Supabase-Api-Version", "Retry-After", "x-relay-error",
                          "Content-Disposition"})
      EXPECT_NE(exposed.find(h), std::string::npos) << path << " " << h;
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
  }
}

json::object body_of(const Response& r) { return json::parse(r.body).as_object(); }

// Logging is switched off so the 500 cases write nothing to stderr, and it is set back to info at
// the end.
TEST(Dispatch, MapsEscapedExceptionsToErrorBodies) {
  log::set_level(log::Level::off);
  Router router;
  router.add("GET", "/api", [](const Request&) -> Response {
    throw ApiError(409, "23505", "duplicate key value violates unique constraint \"x\"", "Key (a)=(1) exists.");
  });
  router.add("GET", "/hinted", [](const Request&) -> Response {
    throw ApiError(400, "PGRST100", "bad", std::nullopt, std::string("try this"));
  });
  // The runtime_error text must not leak; every body is checked for "secret".
  router.add("GET", "/boom", [](const Request&) -> Response { throw std::runtime_error("secret SQL text"); });
  // Throws a non-std exception to reach the catch-all branch.
  router.add("GET", "/weird", [](const Request&) -> Response { throw 42; });

  struct Case { const char* path; int status; const char* code; const char* message; };
  const Case cases[] = {
      {"/api", 409, "23505", "duplicate key value violates unique constraint \"x\""},
      {"/hinted", 400, "PGRST100", "bad"},
      {"/boom", 500, "XX000", "internal error"},
      {"/weird", 500, "XX000", "internal error"},
      {"/nowhere", 404, "PGRST125", "Invalid path specified in request URL"},
  };
  for (const auto& c : cases) {
    Response r = dispatch(router, make("GET", c.path), CorsPolicy{});
    EXPECT_EQ(r.status, c.status) << c.path;
    auto o = body_of(r);
    EXPECT_EQ(o.at("code").as_string(), c.code) << c.path;
    EXPECT_EQ(o.at("message").as_string(), c.message) << c.path;
    EXPECT_TRUE(o.contains("details") && o.contains("hint")) << c.path;
    EXPECT_EQ(header(r, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  auto api = body_of(dispatch(router, make("GET", "/api"), CorsPolicy{}));
  EXPECT_EQ(api.at("details").as_string(), "Key (a)=(1) exists.");
  EXPECT_TRUE(api.at("hint").is_null());
  auto hinted = body_of(dispatch(router, make("GET", "/hinted"), CorsPolicy{}));
  EXPECT_TRUE(hinted.at("details").is_null());
  EXPECT_EQ(hinted.at("hint").as_string(), "try this");
  log::set_level(log::Level::info);
}

// calls stays 0 because dispatch returns the preflight before it looks up any route.
TEST(Dispatch, OptionsIsAnsweredWithoutCallingTheHandler) {
  Router router;
  int calls = 0;
  router.add("*", "/rest/v1", [&](const Request&) { ++calls; return Response::json(200, "[]"); });
  Response r = dispatch(router, make("OPTIONS", "/rest/v1/contacts"), CorsPolicy{});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(calls, 0);
}

// The query keeps its escapes and '+' verbatim. "%2F" decodes to '/' in path but stays escaped in
// raw_path. A trailing '?' gives an empty query. A fragment is dropped from path and query, while
// target keeps it.
TEST(Target, DecodesPathAndKeepsRawPieces) {
  struct Case { const char* target; const char* path; const char* raw_path; const char* query; };
  const Case cases[] = {
      {"/rest/v1/contacts?select=*&name=eq.M%C3%BC+ller", "/rest/v1/contacts", "/rest/v1/contacts",
       "select=*&name=eq.M%C3%BC+ller"},
      {"/storage/v1/object/b/ws%2Fa%20b.pdf", "/storage/v1/object/b/ws/a b.pdf", "/storage/v1/object/b/ws%2Fa%20b.pdf", ""},
      {"/functions/v1/x+y?", "/functions/v1/x+y", "/functions/v1/x+y", ""},
      {"/a/%C3%A4?q=1#frag", "/a/\xC3\xA4", "/a/%C3%A4", "q=1"},
  };
  for (const auto& c : cases) {
    Request q;
    split_target(q, c.target);
    EXPECT_EQ(q.target, c.target);
    EXPECT_EQ(q.path, c.path) << c.target;
    EXPECT_EQ(q.raw_path, c.raw_path) << c.target;
    EXPECT_EQ(q.query, c.query) << c.target;
  }
}

// Covers a truncated escape, a non-hex escape, an escaped NUL, and targets that are not absolute
// paths, including the empty one.
TEST(Target, RejectsMalformedTargetsWith400) {
  for (const char* t : {"/a%2", "/a%zz", "/a%00b", "*", "http://host/x", ""}) {
    Request q;
    try {
      split_target(q, t);
      ADD_FAILURE() << "accepted " << t;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status, 400) << t;
      EXPECT_EQ(e.code, "PGRST100") << t;
    }
  }
}

}  // namespace
}  // namespace kt::http
