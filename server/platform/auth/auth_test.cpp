/*
 * Exercises AuthService end to end, both through handle() with hand-built requests and through its
 * direct calls for accounts, one-time tokens and callers. Each test gets a fresh temporary data
 * directory with its own SQLite database, mail outbox and secrets. The service's clock is the
 * fixture's base plus offset, so a test moves time by changing offset instead of sleeping. Replies
 * are parsed as JSON and checked for the status, code, error_code and message fields the client
 * reads. Mailed links are read back from the outbox and replayed against the verify endpoint.
 */
#include "platform/auth/auth.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/auth/crypto.hpp"
#include "platform/auth/jwt.hpp"
#include "platform/auth/url.hpp"
#include "platform/core/migrate.hpp"

namespace kt::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Base URL without a trailing slash. start() appends one for public_url, yet tests expect links
// built as kPublic + "/auth/v1/verify?" and fallback redirects as kPublic + "#access_token=", so
// the service trims that slash.
const std::string kPublic = "https://api.firma.de";

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus a static counter keeps directories apart when tests run in one process
    // or in several at once; remove_all clears anything a crashed earlier run left behind.
    static std::atomic<int> n{0};
    dir = fs::temp_directory_path() / ("kt-auth-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The schema and the hook go into the registry before migrate, which builds the tables from
    // it.
    register_schema(reg);
    // Records which address the hook can read for the new id, and throws when fail_hook is set so
    // CreateUserRules can check that the account is rolled back.
    reg.on_account_created([this](Context& ctx, const json::object& user) {
      // Runs inside the creating transaction: the account row is already visible here.
      auto r = ctx.tx.query("SELECT email FROM auth_users WHERE id = ?", {std::string(user.at("id").as_string())});
      hook_saw.push_back(r.rows.empty() ? "" : std::get<std::string>(r.rows[0][0]));
      if (fail_hook) throw ApiError(400, "hook_failed", "hook refused");
    });
    engine = db::open_sqlite(dir / "kontorra.db");
    migrate(*engine, reg);
    // Only an outbox directory and a sender address are given; tests read sent mail back through
    // list_outbox.
    mailer = std::make_unique<mail::Mailer>(mail::Mailer::Config{dir / "outbox", "", "", "", "", "noreply@firma.de"});
    start();
  }
  void TearDown() override {
    // The service is destroyed before the engine is closed, because it was built on a reference to
    // that engine.
    auth.reset();
    engine->close();
    fs::remove_all(dir);
  }

  // Kept apart from SetUp so the restart test can build a second service over the same directory,
  // database and secrets.
  void start() {
    AuthConfig cfg;
    cfg.data_dir = dir;
    cfg.public_url = kPublic + "/";
    cfg.allowed_redirect_origins = {"http://localhost:5173"};
    // Minimal Argon2id limits keep each create_user and sign-in fast.
    cfg.pwhash_opslimit = crypto_pwhash_OPSLIMIT_MIN;
    cfg.pwhash_memlimit = crypto_pwhash_MEMLIMIT_MIN;
    // The lambda reads offset at every call, so a later offset += 301s is seen by the running
    // service at once.
    cfg.clock = [this] { return base + offset; };
    auth = std::make_unique<AuthService>(*engine, reg, bus, *mailer, cfg);
  }

  // Splits target at the first '?' into path and query, with raw_path equal to path. The apikey
  // header always holds the public key, and the bearer falls back to it, as an anonymous client
  // sends. apikey is pushed first and Authorization second, and CallerFromRequestHeaders relies on
  // those indices.
  http::Request request(std::string method, std::string target, std::string body = "", std::string bearer = "") {
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    r.raw_path = r.path;
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.body = std::move(body);
    // Taken from the fixture so the rate-limit test can switch the client address between calls.
    r.remote_addr = remote;
    r.headers.push_back({"apikey", auth->anon_key()});
    r.headers.push_back({"Authorization", "Bearer " + (bearer.empty() ? auth->anon_key() : bearer)});
    r.headers.push_back({"Content-Type", "application/json;charset=UTF-8"});
    return r;
  }

  // Keeps the raw response beside the parsed body, for headers and for exact body text such as
  // "{}" or an empty 204 body.
  struct Reply {
    int status;
    json::value body;
    http::Response raw;
    std::string header(std::string_view name) const {
      for (auto& h : raw.headers)
        if (h.name == name) return h.value;
      return {};
    }
  };

  Reply call(std::string method, std::string target, std::string body = "", std::string bearer = "") {
    http::Response res = auth->handle(request(std::move(method), std::move(target), std::move(body), std::move(bearer)));
    boost::system::error_code ec;
    // An empty body becomes a null value; a body that is not JSON fails the test through ec.
    json::value v = res.body.empty() ? json::value() : json::parse(res.body, ec);
    EXPECT_FALSE(ec) << res.body;
    Reply out{res.status, v, res};
    // Every response, errors and redirects included, must carry the API version header.
    EXPECT_EQ(out.header("X-Supabase-Api-Version"), "2024-01-01");
    return out;
  }

  Reply sign_in(const std::string& email, const std::string& password) {
    // Sends the empty gotrue_meta_security object the client adds, so the endpoint must accept
    // that extra field.
    return call("POST", "/auth/v1/token?grant_type=password",
                json::serialize(json::object{{"email", email}, {"password", password}, {"gotrue_meta_security", json::object{}}}));
  }
  Reply refresh(const std::string& token) {
    return call("POST", "/auth/v1/token?grant_type=refresh_token", json::serialize(json::object{{"refresh_token", token}}));
  }
  static std::string str(const json::value& v, std::string_view k) { return std::string(v.at(k).as_string()); }

  // Requires both code and error_code, and both must equal the same value.
  void expect_error(const Reply& r, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(r.status, status) << json::serialize(r.body);
    ASSERT_TRUE(r.body.is_object()) << r.raw.body;
    EXPECT_EQ(str(r.body, "code"), code);
    EXPECT_EQ(str(r.body, "error_code"), code);
    EXPECT_EQ(str(r.body, "message"), message);
  }

  std::vector<mail::OutboxEntry> outbox() { return mailer->list_outbox(); }

  fs::path dir;
  Registry reg;
  std::unique_ptr<db::Engine> engine;
  changes::Bus bus;
  std::unique_ptr<mail::Mailer> mailer;
  std::unique_ptr<AuthService> auth;
  std::chrono::system_clock::time_point base = std::chrono::system_clock::now();
  std::chrono::seconds offset{0};
  std::string remote = "10.0.0.1";
  std::vector<std::string> hook_saw;
  bool fail_hook = false;
};

TEST_F(AuthTest, PasswordSignInGivesSessionWithUserAndClaims) {
  // The address is given with spaces and mixed case; the hook must see it trimmed and lower-cased,
  // which shows the hook ran after the insert in the same transaction.
  std::string id = auth->create_user("  Anna@Firma.DE ", "geheim-123", true, "Anna Alt");
  ASSERT_EQ(hook_saw, std::vector<std::string>{"anna@firma.de"});
  auto r = sign_in("anna@firma.de", "geheim-123");
  ASSERT_EQ(r.status, 200) << r.raw.body;
  const auto& s = r.body.as_object();
  EXPECT_EQ(str(r.body, "token_type"), "bearer");
  EXPECT_EQ(s.at("expires_in").as_int64(), 3600);
  // expires_at is the service clock in whole seconds plus access_ttl_seconds; a clock at 1000 s
  // gives 4600.
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>((base + offset).time_since_epoch()).count();
  EXPECT_EQ(s.at("expires_at").as_int64(), now + 3600);
  EXPECT_FALSE(str(r.body, "refresh_token").empty());
  const auto& user = s.at("user").as_object();
  EXPECT_EQ(user.at("id").as_string(), id);
  EXPECT_EQ(user.at("email").as_string(), "anna@firma.de");
  EXPECT_EQ(user.at("aud").as_string(), "authenticated");
  EXPECT_TRUE(user.at("identities").is_array());
  EXPECT_FALSE(user.at("last_sign_in_at").is_null());
  EXPECT_EQ(user.at("user_metadata").at("full_name").as_string(), "Anna Alt");
  EXPECT_TRUE(user.at("app_metadata").at("instance_owner").as_bool());

  std::string token = str(r.body, "access_token");
  // The payload is the middle segment between the first and the last dot of the JWT; it is decoded
  // here without checking the signature.
  auto d1 = token.find('.');
  auto payload = base64url_decode(token.substr(d1 + 1, token.rfind('.') - d1 - 1));
  ASSERT_TRUE(payload);
  json::object c = json::parse(*payload).as_object();
  EXPECT_EQ(c.at("sub").as_string(), id);
  EXPECT_EQ(c.at("role").as_string(), "authenticated");
  EXPECT_EQ(c.at("aud").as_string(), "authenticated");
  EXPECT_EQ(c.at("aal").as_string(), "aal1");
  EXPECT_EQ(*claim_int(c, "exp"), s.at("expires_at").as_int64());
  EXPECT_FALSE(claim_string(c, "session_id").empty());

  // The same token given as a bearer header must yield the same user, session and owner flag as
  // the sign-in reply.
  access::Caller caller = auth->caller_for(request("GET", "/rest/v1/x", "", token));
  EXPECT_EQ(caller.kind, access::Caller::user);
  EXPECT_EQ(caller.user_id, id);
  EXPECT_EQ(caller.session_id, claim_string(c, "session_id"));
  EXPECT_EQ(caller.email, "anna@firma.de");
  EXPECT_TRUE(caller.instance_owner);
}

TEST_F(AuthTest, ErrorBodiesAndTexts) {
  auth->create_user("anna@firma.de", "geheim-123", false);
  std::string invited = auth->create_user("neu@firma.de", std::nullopt, false);
  auth->set_password(invited, "geheim-456");
  // A wrong password, an unknown address, an upper-cased address and an empty password all get the
  // same status and text, so the reply does not tell whether an account exists.
  expect_error(sign_in("anna@firma.de", "falsch-123"), 400, "invalid_credentials", "Invalid login credentials");
  expect_error(sign_in("niemand@firma.de", "falsch-123"), 400, "invalid_credentials", "Invalid login credentials");
  expect_error(sign_in("ANNA@firma.de", "falsch-123"), 400, "invalid_credentials", "Invalid login credentials");
  expect_error(sign_in("anna@firma.de", ""), 400, "invalid_credentials", "Invalid login credentials");
  // This account was created without a password and only then given one with set_password; the
  // right password is still refused as unconfirmed, since set_password does not confirm the
  // address.
  expect_error(sign_in("neu@firma.de", "falsch-123"), 400, "invalid_credentials", "Invalid login credentials");
  expect_error(sign_in("neu@firma.de", "geheim-456"), 400, "email_not_confirmed", "Email not confirmed");
  expect_error(call("POST", "/auth/v1/signup", R"({"email":"x@firma.de","password":"geheim-123"})"), 422,
               "signup_disabled", "Signups not allowed for this instance");
  expect_error(refresh("gibtsnicht0123456789"), 400, "refresh_token_not_found",
               "Invalid Refresh Token: Refresh Token Not Found");
  // Unknown path gives 404, a body that is malformed or not an object gives 400, an unknown
  // grant_type gives 400, and a known path with the wrong method gives 405.
  auto nf = call("GET", "/auth/v1/settings");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(str(nf.body, "code"), "not_found");
  EXPECT_EQ(call("POST", "/auth/v1/token?grant_type=password", "{kaputt").status, 400);
  EXPECT_EQ(call("POST", "/auth/v1/token?grant_type=password", "[1,2]").status, 400);
  EXPECT_EQ(call("POST", "/auth/v1/token?grant_type=magic", "{}").status, 400);
  EXPECT_EQ(call("DELETE", "/auth/v1/user").status, 405);
  // Sign-up did not create an account.
  EXPECT_FALSE(auth->user_id_by_email("x@firma.de"));
}

TEST_F(AuthTest, FailedSignInsAreRateLimitedPerAddressAndAccount) {
  auth->create_user("anna@firma.de", "geheim-123", false);
  auth->create_user("bernd@firma.de", "geheim-123", false);
  // Ten failures reach login_failure_limit (default 10). From here the account is locked from
  // every address and this address is locked for every account.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sign_in("anna@firma.de", "falsch-" + std::to_string(i)).status, 400);
  // Even the right password is refused now, from this address and from another one.
  expect_error(sign_in("anna@firma.de", "geheim-123"), 429, "over_request_rate_limit", "Request rate limit reached");
  remote = "10.0.0.2";
  EXPECT_EQ(sign_in("anna@firma.de", "geheim-123").status, 429);
  EXPECT_EQ(sign_in("bernd@firma.de", "geheim-123").status, 200) << "other accounts from other addresses are unaffected";
  remote = "10.0.0.1";
  EXPECT_EQ(sign_in("bernd@firma.de", "geheim-123").status, 429) << "the noisy address is limited for every account";
  // The failures happened at offset 0; 301 s later they lie outside the 300 s window, so the count
  // starts afresh.
  offset += 301s;
  EXPECT_EQ(sign_in("anna@firma.de", "geheim-123").status, 200);
}

TEST_F(AuthTest, RefreshRotatesAndToleratesTheJustRotatedParent) {
  auth->create_user("anna@firma.de", "geheim-123", false);
  auto s0 = sign_in("anna@firma.de", "geheim-123");
  std::string t0 = str(s0.body, "refresh_token");
  // Rotation happens at t = 10 s; the parent is presented again at t = 15 s, 5 s after rotation
  // and inside the 60 s grace, so the active token t1 comes back instead of a new one.
  offset += 10s;
  auto s1 = refresh(t0);
  ASSERT_EQ(s1.status, 200) << s1.raw.body;
  std::string t1 = str(s1.body, "refresh_token");
  EXPECT_NE(t1, t0);
  EXPECT_TRUE(s1.body.at("user").is_object());
  EXPECT_EQ(str(s1.body, "token_type"), "bearer");

  // A second tab still holding t0 gets the active pair back, not an error.
  offset += 5s;
  auto race = refresh(t0);
  ASSERT_EQ(race.status, 200) << race.raw.body;
  EXPECT_EQ(str(race.body, "refresh_token"), t1);
  EXPECT_EQ(auth->caller_for_token(str(race.body, "access_token")).user_id, str(s0.body.at("user"), "id"));

  // After t1 is rotated to t2, t0 is two rotations old, which counts as reuse: the session is
  // revoked, so t2 and the still unexpired access token are refused too. Access tokens are
  // therefore checked against the session row, not only by signature.
  auto s2 = refresh(t1);
  ASSERT_EQ(s2.status, 200);
  std::string t2 = str(s2.body, "refresh_token");
  // t0 is now two rotations old: reuse. The whole session ends.
  expect_error(refresh(t0), 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
  EXPECT_EQ(refresh(t2).status, 400);
  EXPECT_THROW(auth->caller_for_token(str(s2.body, "access_token")), ApiError);
  auto me = call("GET", "/auth/v1/user", "", str(s2.body, "access_token"));
  expect_error(me, 403, "session_not_found", "Session from session_id claim in JWT does not exist");
}

TEST_F(AuthTest, ParentPresentedAfterTheGraceWindowRevokesTheSession) {
  auth->create_user("anna@firma.de", "geheim-123", false);
  auto s0 = sign_in("anna@firma.de", "geheim-123");
  auto s1 = refresh(str(s0.body, "refresh_token"));
  ASSERT_EQ(s1.status, 200);
  // 120 s is past the 60 s grace, so presenting the parent revokes the session and its active
  // child t1 is refused as well.
  offset += 120s;
  EXPECT_EQ(refresh(str(s0.body, "refresh_token")).status, 400);
  EXPECT_EQ(refresh(str(s1.body, "refresh_token")).status, 400) << "the stolen-token case ends the session";
}

TEST_F(AuthTest, UserEndpointAuthentication) {
  auth->create_user("anna@firma.de", "geheim-123", false);
  auto s = sign_in("anna@firma.de", "geheim-123");
  std::string token = str(s.body, "access_token");
  auto ok = call("GET", "/auth/v1/user", "", token);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(str(ok.body, "email"), "anna@firma.de");
  EXPECT_EQ(str(ok.body, "role"), "authenticated");

  // Changes the last four signature characters, picking BBBB when they already read AAAA, so the
  // signature always differs.
  std::string tampered = token.substr(0, token.size() - 4) + (token.substr(token.size() - 4) == "AAAA" ? "BBBB" : "AAAA");
  // The public key as bearer gives 401 no_authorization, while a malformed or badly signed token
  // gives 403 bad_jwt.
  struct { const char* name; std::string bearer; int status; const char* code; } cases[] = {
      {"public key", auth->anon_key(), 401, "no_authorization"},
      {"garbage", "kein.gueltiges.token", 403, "bad_jwt"},
      {"tampered signature", tampered, 403, "bad_jwt"},
  };
  for (auto& c : cases) {
    auto r = call("GET", "/auth/v1/user", "", c.bearer);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(str(r.body, "code"), c.code) << c.name;
  }
  // 3601 s passes the 3600 s lifetime. The endpoint reports expiry as 403 bad_jwt, but
  // caller_for_token reports it as 401 PGRST301 with the text "JWT expired".
  offset += 3601s;
  auto expired = call("GET", "/auth/v1/user", "", token);
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(str(expired.body, "code"), "bad_jwt");
  try {
    auth->caller_for_token(token);
    ADD_FAILURE() << "expired token accepted";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(e.code, "PGRST301");
    EXPECT_STREQ(e.what(), "JWT expired");
  }
}

TEST_F(AuthTest, PasswordChange) {
  auth->create_user("anna@firma.de", "geheim-123", false);
  auto s = sign_in("anna@firma.de", "geheim-123");
  std::string token = str(s.body, "access_token");
  // Setting the current password again is refused; the extra code_challenge field is accepted.
  expect_error(call("PUT", "/auth/v1/user", R"({"password":"geheim-123","code_challenge":null})", token), 422,
               "same_password", "New password should be different from the old password.");
  auto weak = call("PUT", "/auth/v1/user", R"({"password":"abc"})", token);
  expect_error(weak, 422, "weak_password", "Password should be at least 6 characters.");
  EXPECT_EQ(json::serialize(weak.body.at("weak_password").at("reasons")), R"(["length"])");
  // Six characters counted as characters, not bytes.
  EXPECT_EQ(call("PUT", "/auth/v1/user", R"({"password":"äöü"})", token).status, 422);

  // The data object is stored as user_metadata, and the reply carries the updated user.
  auto ok = call("PUT", "/auth/v1/user", R"({"password":"neu-geheim-1","data":{"full_name":"Anna Neu","lang":"de"}})", token);
  ASSERT_EQ(ok.status, 200) << ok.raw.body;
  EXPECT_EQ(str(ok.body, "email"), "anna@firma.de");
  EXPECT_EQ(ok.body.at("user_metadata").at("full_name").as_string(), "Anna Neu");
  EXPECT_EQ(ok.body.at("user_metadata").at("lang").as_string(), "de");
  // A password change keeps the current session and its refresh token alive; only sign-in with the
  // old password stops working.
  EXPECT_EQ(call("GET", "/auth/v1/user", "", token).status, 200) << "the session stays valid";
  EXPECT_EQ(refresh(str(s.body, "refresh_token")).status, 200);
  EXPECT_EQ(sign_in("anna@firma.de", "geheim-123").status, 400);
  EXPECT_EQ(sign_in("anna@firma.de", "neu-geheim-1").status, 200);
}

TEST_F(AuthTest, RecoverMailsAOneTimeLinkThatRedirectsWithASession) {
  auth->create_user("anna@firma.de", "geheim-123", false, "Anna");
  // Stderr is captured during the request so the test can check that neither the token nor the
  // address is logged.
  testing::internal::CaptureStderr();
  // The address is sent with an upper-case letter and still reaches the lower-cased account.
  auto r = call("POST", "/auth/v1/recover?redirect_to=" + url_encode("http://localhost:5173/"),
                R"({"email":"Anna@firma.de","code_challenge":null,"gotrue_meta_security":{}})");
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.raw.body, "{}");
  auto mails = outbox();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, "anna@firma.de");
  EXPECT_EQ(mails[0].subject, "Passwort zurücksetzen");
  struct stat st{};
  ::stat(mails[0].file.c_str(), &st);
  // The mail file must be readable by its owner only, since it holds a live link.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto at = mails[0].text_body.find(kPublic + "/auth/v1/verify?");
  ASSERT_NE(at, std::string::npos) << mails[0].text_body;
  // The link runs from the verify URL to the end of its line in the text body.
  std::string link = mails[0].text_body.substr(at, mails[0].text_body.find('\n', at) - at);
  std::string query = link.substr(link.find('?') + 1);
  std::string token = *query_param(query, "token");
  EXPECT_EQ(query_param(query, "type"), "recovery");
  EXPECT_EQ(query_param(query, "redirect_to"), "http://localhost:5173/");
  EXPECT_EQ(log.find(token), std::string::npos) << "the token reached the log";
  EXPECT_EQ(log.find("anna@firma.de"), std::string::npos);

  // A valid link gives a 303 to the allowed redirect, with the session in the URL fragment and
  // type=recovery.
  auto landing = call("GET", "/auth/v1/verify?" + query);
  ASSERT_EQ(landing.status, 303);
  std::string loc = landing.header("Location");
  ASSERT_EQ(loc.rfind("http://localhost:5173/#access_token=", 0), 0u) << loc;
  std::string frag = loc.substr(loc.find('#') + 1);
  for (const char* k : {"access_token", "expires_at", "expires_in", "refresh_token"})
    EXPECT_TRUE(query_param(frag, k) && !query_param(frag, k)->empty()) << k;
  EXPECT_EQ(query_param(frag, "token_type"), "bearer");
  EXPECT_EQ(query_param(frag, "type"), "recovery");
  std::string access = *query_param(frag, "access_token");
  // The access token from the fragment is enough to set a new password.
  EXPECT_EQ(call("PUT", "/auth/v1/user", R"({"password":"neu-geheim-1"})", access).status, 200);
  EXPECT_EQ(sign_in("anna@firma.de", "neu-geheim-1").status, 200);

  // Used once: the second visit lands with an error and no session.
  auto again = call("GET", "/auth/v1/verify?" + query);
  ASSERT_EQ(again.status, 303);
  std::string loc2 = again.header("Location");
  EXPECT_EQ(loc2.find("access_token"), std::string::npos);
  EXPECT_NE(loc2.find("#error=access_denied&error_code=otp_expired&error_description="), std::string::npos) << loc2;
}

TEST_F(AuthTest, RecoverNeverRevealsAccountsNorRedirectsAbroad) {
  auth->create_user("anna@firma.de", "geheim-123", false);
  // Unknown, malformed and missing addresses all get 200 and "{}", the same reply a real account
  // gets, and nothing is mailed.
  for (const char* body : {R"({"email":"niemand@firma.de"})", R"({"email":"kaputt"})", R"({})"}) {
    auto r = call("POST", "/auth/v1/recover", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.raw.body, "{}");
  }
  EXPECT_TRUE(outbox().empty());

  // The redirect target is on no allowed origin, so the mail must not contain it.
  call("POST", "/auth/v1/recover?redirect_to=" + url_encode("https://boese.example/fang"), R"({"email":"anna@firma.de"})");
  auto mails = outbox();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].text_body.find("boese"), std::string::npos);
  auto at = mails[0].text_body.find(kPublic + "/auth/v1/verify?");
  std::string link = mails[0].text_body.substr(at, mails[0].text_body.find('\n', at) - at);
  std::string token = *query_param(link.substr(link.find('?') + 1), "token");
  // A forged redirect_to in the link does not carry the session abroad either.
  auto landing = call("GET", "/auth/v1/verify?token=" + token + "&type=recovery&redirect_to=" +
                                 url_encode("https://boese.example/fang"));
  std::string loc = landing.header("Location");
  EXPECT_EQ(loc.rfind(kPublic + "#access_token=", 0), 0u) << loc;
}

TEST_F(AuthTest, RecoverMailsAreLimitedPerAccount) {
  auth->create_user("anna@firma.de", "geheim-123", false);
  // Eight requests all answer 200, but recover_mails_per_hour (default 5) lets only five mails
  // out.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(call("POST", "/auth/v1/recover", R"({"email":"anna@firma.de"})").status, 200);
  EXPECT_EQ(outbox().size(), 5u);
}

TEST_F(AuthTest, VerifyPostWithTokenHash) {
  std::string id = auth->create_user("gast@firma.de", std::nullopt, false);
  std::string token = auth->issue_one_time_token(id, "magiclink", 600);
  // Asking with the wrong type is refused as otp_expired, and the token is not consumed, since the
  // right type succeeds next.
  expect_error(call("POST", "/auth/v1/verify", json::serialize(json::object{{"token_hash", token}, {"type", "recovery"}})),
               403, "otp_expired", "Email link is invalid or has expired");
  auto r = call("POST", "/auth/v1/verify", json::serialize(json::object{{"token_hash", token}, {"type", "magiclink"}}));
  ASSERT_EQ(r.status, 200) << r.raw.body;
  EXPECT_EQ(str(r.body.at("user"), "email"), "gast@firma.de");
  EXPECT_FALSE(r.body.at("user").at("email_confirmed_at").is_null()) << "the link proved the address";
  // Second use is refused.
  EXPECT_EQ(call("POST", "/auth/v1/verify", json::serialize(json::object{{"token_hash", token}, {"type", "magiclink"}})).status, 403);
  // Empty, unknown or missing token_hash and an unknown type must give a client error, never a
  // server error.
  for (const char* body : {R"({"token_hash":"","type":"magiclink"})", R"({"token_hash":"x","type":"magiclink"})",
                           R"({"token_hash":"x","type":"bogus"})", R"({"type":"magiclink"})"}) {
    auto bad = call("POST", "/auth/v1/verify", body);
    EXPECT_GE(bad.status, 400) << body;
    EXPECT_LT(bad.status, 500) << body;
  }
}

TEST_F(AuthTest, OneTimeTokensExpireAndAreSingleUse) {
  std::string id = auth->create_user("anna@firma.de", "geheim-123", false);
  std::string t = auth->issue_one_time_token(id, "invite", 60);
  EXPECT_FALSE(auth->consume_one_time_token(t, "recovery")) << "type must match";
  // 61 s passes the 60 s lifetime. The offset is then restored so the next token is issued at the
  // original time.
  offset += 61s;
  EXPECT_FALSE(auth->consume_one_time_token(t, "invite")) << "expired";
  offset -= 61s;
  std::string u = auth->issue_one_time_token(id, "invite", 60, "https://boese.example/");
  auto use = auth->consume_one_time_token(u, "invite");
  ASSERT_TRUE(use);
  EXPECT_EQ(use->user_id, id);
  // A foreign redirect_to stored with the token comes back as the public URL without its trailing
  // slash.
  EXPECT_EQ(use->redirect_to, kPublic) << "foreign redirect replaced";
  EXPECT_FALSE(auth->consume_one_time_token(u, "invite"));
  // The database holds only the digest.
  auto c = engine->acquire();
  // Looks the token up both raw and as sha256_hex: only the hex digest is stored.
  EXPECT_TRUE(c->query("SELECT 1 FROM auth_one_time_tokens WHERE token_hash = ?", {u}).rows.empty());
  EXPECT_FALSE(c->query("SELECT 1 FROM auth_one_time_tokens WHERE token_hash = ?", {sha256_hex(u)}).rows.empty());
}

TEST_F(AuthTest, LogoutScopes) {
  auth->create_user("anna@firma.de", "geheim-123", false);
  auto a = sign_in("anna@firma.de", "geheim-123");
  auto b = sign_in("anna@firma.de", "geheim-123");
  auto c = sign_in("anna@firma.de", "geheim-123");
  auto alive = [&](const Reply& s) { return call("GET", "/auth/v1/user", "", str(s.body, "access_token")).status == 200; };

  // scope=others ends every session of the user but the caller's and answers 204 with no body.
  auto others = call("POST", "/auth/v1/logout?scope=others", "", str(a.body, "access_token"));
  EXPECT_EQ(others.status, 204);
  EXPECT_TRUE(others.raw.body.empty());
  EXPECT_TRUE(alive(a));
  EXPECT_FALSE(alive(b));
  EXPECT_FALSE(alive(c));
  EXPECT_THROW(auth->caller_for_token(str(b.body, "access_token")), ApiError);
  EXPECT_EQ(refresh(str(b.body, "refresh_token")).status, 400);

  auto d = sign_in("anna@firma.de", "geheim-123");
  // scope=local ends only the caller's session; scope=global then ends the rest, the refresh token
  // included.
  EXPECT_EQ(call("POST", "/auth/v1/logout?scope=local", "", str(a.body, "access_token")).status, 204);
  EXPECT_FALSE(alive(a));
  EXPECT_TRUE(alive(d));
  EXPECT_EQ(call("POST", "/auth/v1/logout?scope=global", "", str(d.body, "access_token")).status, 204);
  EXPECT_FALSE(alive(d));
  EXPECT_EQ(refresh(str(d.body, "refresh_token")).status, 400);
  // Without a user token the client still signs out locally (401).
  EXPECT_EQ(call("POST", "/auth/v1/logout?scope=global").status, 401);
}

TEST_F(AuthTest, CallerFromRequestHeaders) {
  auto anon = auth->caller_for(request("GET", "/rest/v1/x"));
  EXPECT_EQ(anon.kind, access::Caller::anonymous);

  http::Request only_key = request("GET", "/rest/v1/x");
  // Index 1 is Authorization, as request() pushes apikey first; an apikey alone gives an anonymous
  // caller.
  only_key.headers.erase(only_key.headers.begin() + 1);  // no Authorization
  EXPECT_EQ(auth->caller_for(only_key).kind, access::Caller::anonymous);

  http::Request nothing = request("GET", "/rest/v1/x");
  nothing.headers.clear();
  EXPECT_THROW(auth->caller_for(nothing), ApiError);

  http::Request bad_key = request("GET", "/rest/v1/x");
  // A wrong apikey is refused even though the bearer is the public key.
  bad_key.headers[0].value = "falsch";
  EXPECT_THROW(auth->caller_for(bad_key), ApiError);

  // A token signed with another instance's secret is refused.
  json::object forged{{"sub", "x"}, {"role", "authenticated"}, {"session_id", "s"}, {"exp", 4102444800LL}};
  // The claims have the expected fields, but the token is signed with a secret that is not this
  // instance's.
  EXPECT_THROW(auth->caller_for_token(jwt_sign(forged, std::string(64, 'z'))), ApiError);
}

TEST_F(AuthTest, SecretPersistsAcrossRestartsAndStaysPrivate) {
  auth->create_user("anna@firma.de", "geheim-123", false);
  auto s = sign_in("anna@firma.de", "geheim-123");
  std::string key = auth->anon_key();
  struct stat st{};
  ::stat((dir / "secrets" / "jwt_secret").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat((dir / "secrets").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auth.reset();
  // After a restart over the same directory, the anon key and an earlier access token must still
  // be valid, so the secret is read back from disk rather than made anew.
  start();
  EXPECT_EQ(auth->anon_key(), key);
  EXPECT_EQ(auth->caller_for_token(str(s.body, "access_token")).kind, access::Caller::user);
}

TEST_F(AuthTest, CreateUserRules) {
  auth->create_user("anna@firma.de", "geheim-123", false);
  try {
    // Duplicates are found regardless of case and reported as 422 email_exists.
    auth->create_user("ANNA@firma.de", std::nullopt, false);
    ADD_FAILURE() << "duplicate accepted";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 422);
    EXPECT_EQ(e.code, "email_exists");
  }
  // An address without '@' and a password shorter than six characters are both refused.
  EXPECT_THROW(auth->create_user("kein-at", std::nullopt, false), ApiError);
  EXPECT_THROW(auth->create_user("kurz@firma.de", std::string("abc"), false), ApiError);
  // A failing hook rolls the account back.
  fail_hook = true;
  // The hook's error reaches the caller, and the insert it saw is rolled back.
  EXPECT_THROW(auth->create_user("bernd@firma.de", std::string("geheim-123"), false), ApiError);
  EXPECT_FALSE(auth->user_id_by_email("bernd@firma.de"));
  // The owner's first link.
  fail_hook = false;
  auth->create_user("chef@firma.de", std::nullopt, true);
  // An account without a password still gets a recovery link on the public URL; an unknown address
  // throws.
  std::string link = auth->password_link("chef@firma.de", kPublic + "/");
  EXPECT_EQ(link.rfind(kPublic + "/auth/v1/verify?token=", 0), 0u) << link;
  EXPECT_THROW(auth->password_link("niemand@firma.de", ""), ApiError);
}

}  // namespace
}  // namespace kt::auth
