/*
 * Drives functions::Service::handle end to end against a test database. The fixture registers the
 * access schema, a notes table keyed to user_id, the diagnostic functions and two local functions:
 * one inserts a note inside a write transaction, the other always throws a 403 ApiError. call()
 * builds each request with a bearer string, and identify() turns that string into a signed-in
 * caller, an anonymous caller or a 401 error. A subscriber on the change bus counts published
 * changes, so the tests can check that only committed writes reach the bus.
 */
#include "platform/functions/functions.hpp"

#include <gtest/gtest.h>

#include "platform/access/policies.hpp"
#include "platform/access/schema.hpp"
#include "platform/access/testing.hpp"

namespace kt::functions {
namespace {

namespace json = boost::json;

// Fixed caller id; call() sends it as "Bearer user:<id>" by default, and the tests compare
// returned user_id fields against it.
const std::string kUser = "aaaaaaaa-0000-4000-8000-000000000001";

class FunctionsTest : public ::testing::Test {
 protected:
  FunctionsTest()
      : db([](Registry& r) {
          using catalog::Column;
          using catalog::Type;
          access::register_schema(r);
          catalog::Table t;
          t.name = "fn_notes";
          t.module = "fn_test";
          t.columns = {Column{"id", Type::uuid, false, catalog::Default::gen_uuid()}, Column{"user_id", Type::uuid},
                       Column{"body", Type::text}};
          // Unique constraint on body, so a second note with the same text fails;
          // TransactionPublishesChangesAfterCommit relies on this to provoke a 409.
          t.uniques = {catalog::Unique{"fn_notes_body_key", {"body"}, ""}};
          // own_rows keys the table's access policy on user_id, which make-note fills from the
          // caller's id.
          t.policy = access::own_rows("user_id");
          r.table(std::move(t));
          r.migration(Migration{"fn_test", 1, "notes", [](const catalog::Catalog& c, const db::Dialect& d) {
                                  return std::vector<MigrationStep>{steps::create_table(c, d, "fn_notes", 1)};
                                }});
          register_diagnostics(r);
          // Reads the JSON body, inserts one fn_notes row inside a write transaction and answers
          // 201 with the inserted row, which is element 0 of insert's result.
          r.function(Function{"make-note", false, [](FunctionContext& ctx, const http::Request& req) {
                                auto body = FunctionContext::json_body(req);
                                auto row = ctx.transaction(true, [&](Context& c) -> json::value {
                                  return data::insert(c, *c.catalog.find("fn_notes"),
                                                      {json::object{{"user_id", c.caller.user_id}, {"body", body.at("body")}}})
                                      .at(0);
                                });
                                return json_response(201, row);
                              }});
          // Always throws a 403, to check that the service turns the ApiError message into the
          // {"error": ...} body with the same status.
          r.function(Function{"refuse", false, [](FunctionContext&, const http::Request&) -> http::Response {
                                throw ApiError(403, "42501", "Keine Berechtigung für diese Aktion.");
                              }});
        }),
        svc(*db.engine, db.reg, bus, identify, Options{64}) {
    // Counts changes, not deliveries: each published batch adds its size.
    bus.subscribe([this](const std::vector<changes::Change>& cs) { published += cs.size(); });
  }

  // "Bearer user:<id>" signs in that user; substr(12) skips the 12 characters of "Bearer user:".
  // "Bearer anon" or no header at all gives an empty Caller, and any other value throws 401 as an
  // expired token would.
  static access::Caller identify(const http::Request& req) {
    std::string_view auth = req.header("authorization");
    if (auth.starts_with("Bearer user:")) return testing::TestDb::user(std::string(auth.substr(12)));
    if (auth == "Bearer anon" || auth.empty()) return access::Caller{};
    throw ApiError(401, "PGRST301", "JWT expired");
  }

  // Builds a POST to /functions/v1/<name> with a JSON content type; an empty bearer sends no
  // Authorization header at all.
  http::Response call(std::string name, std::string body, std::string bearer = "user:" + kUser) {
    http::Request r;
    r.method = "POST";
    r.path = "/functions/v1/" + name;
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}};
    if (!bearer.empty()) r.headers.push_back({"Authorization", "Bearer " + bearer});
    return svc.handle(r);
  }
  // Compares names case-insensitively because the tests ask for lowercase names; returns an empty
  // string when the header is absent.
  static std::string header(const http::Response& r, std::string_view name) {
    for (auto& h : r.headers)
      if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) return h.value;
    return {};
  }

  testing::TestDb db;
  changes::Bus bus;
  // Constructed with Options{64}, so the 65-character body in CallerRulesAndErrorShapes exceeds
  // the limit by one byte. It is declared after db and bus because its constructor takes both, and
  // members are initialised in declaration order.
  Service svc;
  std::size_t published = 0;
};

// Every failure, whatever its cause, must come back with a JSON content type and exactly {"error":
// text}. An expired token on a function that needs sign-in answers 401 "Nicht angemeldet." rather
// than the token's own error.
TEST_F(FunctionsTest, CallerRulesAndErrorShapes) {
  struct Case { std::string name, body, bearer; int status; std::string error; };
  const Case cases[] = {
      {"diag-echo", "{}", "anon", 401, "Nicht angemeldet."},
      {"diag-echo", "{}", "", 401, "Nicht angemeldet."},
      {"diag-echo", "{}", "expired.jwt.x", 401, "Nicht angemeldet."},
      {"no-such-function", "{}", "user:" + kUser, 404, "Unbekannte Funktion."},
      {"../etc", "{}", "user:" + kUser, 404, "Unbekannte Funktion."},
      {"diag-echo", std::string(65, 'x'), "user:" + kUser, 413, "Die Anfrage ist zu groß."},
      {"diag-throw", "{}", "user:" + kUser, 500, "Interner Fehler."},  // the detail stays in the log
      {"refuse", "{}", "user:" + kUser, 403, "Keine Berechtigung für diese Aktion."},
      {"diag-respond", "not json", "anon", 400, "Ungültige Anfrage: JSON-Objekt erwartet."},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.body, c.bearer);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(header(r, "content-type").starts_with("application/json")) << c.name;
    EXPECT_EQ(r.body, json::serialize(json::object{{"error", c.error}})) << c.name;
  }
}

// diag-respond returns whatever status and body kind the caller asks for. A 502 of kind relay must
// still carry no x-relay-error header, which edge exposes to browsers.
TEST_F(FunctionsTest, AnswersCarryTheirContentTypeAndNeverARelayError) {
  auto echo = call("diag-echo", R"({"a":1})");
  ASSERT_EQ(echo.status, 200);
  EXPECT_EQ(json::parse(echo.body).at("user_id").as_string(), kUser);
  EXPECT_EQ(json::parse(echo.body).at("body").at("a"), 1);
  auto anon = call("diag-respond", R"({"status":200,"kind":"text","text":"hi"})", "anon");
  EXPECT_EQ(anon.status, 200);
  EXPECT_EQ(anon.body, "hi");
  EXPECT_TRUE(header(anon, "content-type").starts_with("text/plain"));
  auto relay = call("diag-respond", R"({"status":502,"kind":"relay"})", "anon");
  EXPECT_EQ(relay.status, 502);
  EXPECT_EQ(header(relay, "x-relay-error"), "");
}

// A committed insert publishes exactly one change. The duplicate insert fails with a unique
// violation (409) and publishes nothing, because changes reach the bus only after commit.
TEST_F(FunctionsTest, TransactionPublishesChangesAfterCommit) {
  auto r = call("make-note", R"({"body":"n1"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json::parse(r.body).at("user_id").as_string(), kUser);
  EXPECT_EQ(published, 1u);
  // A failing write publishes nothing.
  auto dup = call("make-note", R"({"body":"n1"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(published, 1u);
}

}  // namespace
}  // namespace kt::functions
