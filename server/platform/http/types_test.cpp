/*
 * Checks router selection and header handling through small tables of cases. Each route gets a
 * handler that answers with a fixed tag. A lookup is verified by calling the handler it found and
 * comparing the response body.
 */
#include "platform/http/types.hpp"

#include <gtest/gtest.h>

namespace kt::http {
namespace {

Handler tagged(std::string tag) {
  // The tag is captured by value, so the handler keeps its own copy.
  return [tag](const Request&) { return Response::text(200, tag); };
}

std::string route(const Router& r, std::string_view method, std::string_view path) {
  const Handler* h = r.find(method, path);
  return h ? (*h)(Request{}).body : std::string("<none>");
}

TEST(Router, MatchesLongestPrefixOnSegmentBoundaries) {
  Router r;
  r.add("*", "/rest/v1", tagged("rest"));
  r.add("*", "/auth/v1", tagged("auth"));
  r.add("POST", "/auth/v1/token", tagged("token-post"));
  r.add("GET", "/health", tagged("health"));
  r.add("*", "/storage/v1/object/", tagged("objects"));
  r.add("*", "/storage/v1", tagged("storage"));

  struct Case { const char* method; const char* path; const char* expected; };
  // The cases cover segment boundaries ("/rest/v1x", "/healthz") and a prefix ending in a slash
  // ("/storage/v1/object/"). They also cover the HEAD-to-GET fallback and a method with no route
  // and no wildcard ("POST /health").
  const Case cases[] = {
      {"GET", "/rest/v1/contacts", "rest"},
      {"PATCH", "/rest/v1", "rest"},
      {"GET", "/rest/v1x", "<none>"},
      {"GET", "/rest", "<none>"},
      {"POST", "/auth/v1/token", "token-post"},
      {"GET", "/auth/v1/token", "auth"},        // other method falls back to the shorter "*" route
      {"POST", "/auth/v1/tokenx", "auth"},
      {"GET", "/health", "health"},
      {"HEAD", "/health", "health"},             // HEAD may use a GET route
      {"POST", "/health", "<none>"},
      {"GET", "/healthz", "<none>"},
      {"GET", "/storage/v1/object/sign/a", "objects"},
      {"GET", "/storage/v1/bucket", "storage"},
      {"GET", "/", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(route(r, c.method, c.path), c.expected) << c.method << " " << c.path;
}

TEST(Router, ExactMethodBeatsWildcardOnSamePrefix) {
  Router r;
  r.add("*", "/x", tagged("any"));
  r.add("DELETE", "/x", tagged("delete"));
  EXPECT_EQ(route(r, "DELETE", "/x/1"), "delete");
  EXPECT_EQ(route(r, "GET", "/x/1"), "any");
}

TEST(Request, HeaderLookupIsCaseInsensitiveAndTakesTheFirst) {
  Request q;
  // Two names differ only in case, and the first one in vector order wins.
  q.headers = {{"Content-Type", "application/json"}, {"apikey", "k1"}, {"APIKEY", "k2"}};
  EXPECT_EQ(q.header("content-type"), "application/json");
  EXPECT_EQ(q.header("ApiKey"), "k1");
  EXPECT_TRUE(q.has_header("CONTENT-TYPE"));
  EXPECT_FALSE(q.has_header("authorization"));
  EXPECT_EQ(q.header("authorization"), "");
}

TEST(Response, SetHeaderReplacesCaseInsensitively) {
  Response r = Response::json(201, "{}");
  // Replaces the Content-Type added by json in place, keeping its original spelling and position
  // 0. "Content-Range" is new and gets appended, hence the size of 2.
  r.set_header("content-type", "application/vnd.pgrst.object+json");
  r.set_header("Content-Range", "0-0/1");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].value, "application/vnd.pgrst.object+json");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(Response::empty(204).body, "");
  EXPECT_TRUE(Response::empty(204).headers.empty());
  EXPECT_EQ(Response::text(200, "x").headers[0].value, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace kt::http
