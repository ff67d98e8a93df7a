/*
 * Runs the "einladung" server function end to end through the real /functions/v1 dispatch, with a
 * fresh Env (SQLite database, accounts, mailer, registry) per test. Tests insert invitations rows
 * directly, send them as the workspace owner, then read the mailed link back out of the mailer's
 * outbox to recover the raw token, because the database holds only its hash. Accepting and signing
 * in go through the same HTTP handlers the page uses, so the assertions cover status codes, exact
 * German error bodies and the rows left in invitations, workspace_members, profiles and
 * auth_users. The pure helpers invitation_mail and invitation_base are also checked directly.
 */
#include "modules/workspace/functions/einladung.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <regex>
#include <thread>

#include "modules/modules.hpp"
#include "platform/access/memberships.hpp"
#include "platform/access/schema.hpp"
#include "platform/access/testing.hpp"
#include "platform/auth/crypto.hpp"
#include "platform/functions/functions.hpp"

namespace kt::modules::workspace {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Env sets public_url to this origin plus a trailing slash, and invitation_base is expected to
// hand it back without the slash.
const std::string kPublic = "https://kontorra.firma.de";
// The only allowed redirect origin, so an app_url on this origin is kept as the link target.
const std::string kPage = "http://localhost:5173";

// The real pieces: SQLite database, accounts, system mailer (outbox), registry and the
// /functions/v1 dispatch.
struct Env {
  // With the default empty smtp_url the tests read sent mails back through list_outbox; a
  // non-empty URL is passed only to make sending fail. opt goes unchanged to register_einladung.
  explicit Env(std::string smtp_url = "", EinladungOptions opt = {})
      : db([](Registry& r) {
          access::register_schema(r);
          auth::register_schema(r);
          modules::register_all(r);
        }) {
    // The outbox sits in this Env's own database directory, so a test sees only its own mails.
    mailer = std::make_unique<mail::Mailer>(
        mail::Mailer::Config{db.dir / "outbox", smtp_url, "", "", "", "noreply@firma.de", 5});
    auth::AuthConfig cfg;
    cfg.data_dir = db.dir;
    cfg.public_url = kPublic + "/";
    cfg.allowed_redirect_origins = {kPage};
    // Minimal libsodium hashing cost keeps create_user, accept and sign-in fast; the concurrency
    // test hashes several passwords per run.
    cfg.pwhash_opslimit = crypto_pwhash_OPSLIMIT_MIN;
    cfg.pwhash_memlimit = crypto_pwhash_MEMLIMIT_MIN;
    auth = std::make_unique<auth::AuthService>(*db.engine, db.reg, bus, *mailer, cfg);
    // Registered only after the schema, the accounts and the mailer exist, because the function is
    // given both services.
    register_einladung(db.reg, *auth, *mailer, opt);
    // The caller of each request comes from auth->caller_for, so the bearer token alone decides
    // whether a request is anonymous or a signed-in member.
    fns = std::make_unique<functions::Service>(*db.engine, db.reg, bus,
                                               [this](const http::Request& r) { return auth->caller_for(r); });
    // The owner's display name is what the first test expects to see in the mail body as the
    // inviter.
    owner = auth->create_user("chefin@firma.de", "chefin-passwort", false, "Clara Chefin");
    ws = db.add_workspace("Agentur Nord");
    db.add_member(ws, owner, access::kOwnerRoleId);
  }

  struct Reply {
    int status;
    json::value body;
  };
  // call serialises a JSON value; call_raw takes the body as text so that malformed JSON can also
  // be sent.
  Reply call(const json::value& body, const std::string& bearer = "") { return call_raw(json::serialize(body), bearer); }
  Reply call_raw(std::string body, const std::string& bearer = "") {
    http::Request r;
    r.method = "POST";
    r.path = r.raw_path = r.target = "/functions/v1/einladung";
    r.body = std::move(body);
    r.headers = {{"apikey", auth->anon_key()}, {"Content-Type", "application/json"}};
    // Without a session token the bearer falls back to the anon key, which makes the request
    // anonymous, as the invitation page is before sign-in.
    r.headers.push_back({"Authorization", "Bearer " + (bearer.empty() ? auth->anon_key() : bearer)});
    auto res = fns->handle(r);
    boost::system::error_code ec;
    json::value v = json::parse(res.body, ec);
    // Every reply, errors included, must parse as JSON; a parse failure fails the test but the
    // status is still returned.
    EXPECT_FALSE(ec) << res.body;
    return {res.status, v};
  }

  // Starts a real session and returns its access token, for use as the bearer of send.
  std::string token_of(const std::string& user_id) {
    return std::string(auth->start_session(user_id).at("access_token").as_string());
  }
  // Password is derived from the email; the membership goes into ws unless another workspace is
  // named.
  std::string user(const std::string& email, std::string_view role_id, const std::string& workspace = "") {
    std::string id = auth->create_user(email, "passwort-" + email, false, "");
    db.add_member(workspace.empty() ? ws : workspace, id, role_id);
    return id;
  }
  // Inserts the row with no token_hash; only a successful send sets one, which the permission test
  // relies on when it counts hashed rows.
  std::string invite(const std::string& email, std::string_view role = access::kMemberRoleId) {
    return std::string(
        db.add("invitations", {{"workspace_id", ws}, {"email", email}, {"role_id", std::string(role)}}).at("id").as_string());
  }
  // Posts as the owner with account_id null and, by default, an app_url on kPage with a trailing
  // slash.
  Reply send(const std::string& invitation, const std::string& app_url = kPage + "/") {
    return call(json::object{{"action", "senden"}, {"invitation_id", invitation}, {"account_id", nullptr}, {"app_url", app_url}},
                token_of(owner));
  }
  // The link of the newest invitation mail to `email`.
  std::string link_to(const std::string& email) {
    auto mails = mailer->list_outbox();
    // Walks the outbox newest first, so after a resend the latest link is the one returned.
    for (auto it = mails.rbegin(); it != mails.rend(); ++it) {
      if (it->to != email) continue;
      std::smatch m;
      // Matches the whole non-space run that ends in ?einladung= followed by letters, digits, '_'
      // or '-', i.e. the full link.
      static const std::regex re(R"(\S*\?einladung=[A-Za-z0-9_-]+)");
      if (std::regex_search(it->text_body, m, re)) return m.str();
    }
    ADD_FAILURE() << "no invitation mail to " << email;
    return {};
  }
  std::string sent_token(const std::string& email) {
    std::string link = link_to(email);
    return link.substr(link.find("einladung=") + 10);
  }
  Reply info(const std::string& token) { return call(json::object{{"action", "info"}, {"token", token}}); }
  Reply accept(const std::string& token, const std::string& pw, const std::string& name) {
    return call(json::object{{"action", "annehmen"}, {"token", token}, {"passwort", pw}, {"name", name}});
  }
  // Sends a password grant straight to the auth handler; only status 200 counts as a successful
  // sign-in.
  bool can_sign_in(const std::string& email, const std::string& pw) {
    http::Request r;
    r.method = "POST";
    r.target = "/auth/v1/token?grant_type=password";
    r.path = r.raw_path = "/auth/v1/token";
    r.query = "grant_type=password";
    r.headers = {{"apikey", auth->anon_key()}, {"Content-Type", "application/json"}};
    r.body = json::serialize(json::object{{"email", email}, {"password", pw}});
    return auth->handle(r).status == 200;
  }
  // Counts active memberships in ws matching both the address and the role, so a member holding a
  // different role gives 0.
  std::int64_t members(const std::string& email, std::string_view role) {
    return db.count(
        "SELECT count(*) FROM workspace_members m JOIN auth_users u ON u.id = m.user_id "
        "WHERE m.workspace_id = ? AND u.email = ? AND m.role_id = ? AND m.status = 'active'",
        {ws, email, std::string(role)});
  }

  // Members are destroyed in reverse order, so fns, auth and mailer go before the database they
  // were built on.
  testing::TestDb db;
  changes::Bus bus;
  std::unique_ptr<mail::Mailer> mailer;
  std::unique_ptr<auth::AuthService> auth;
  std::unique_ptr<functions::Service> fns;
  std::string owner, ws;
};

// The {"error": text} shape the failure replies are compared against.
json::value error_body(std::string_view text) { return json::object{{"error", text}}; }

TEST(Einladung, NewAddressSendInfoAccept) {
  Env e;
  // Surrounding spaces and capitals must be gone by the time the mail is addressed, as the check
  // on mails[0].to shows.
  std::string id = e.invite("  Nina.Neu@Firma.de ");
  auto sent = e.send(id);
  ASSERT_EQ(sent.status, 200) << json::serialize(sent.body);
  // A successful send answers with an empty object.
  EXPECT_EQ(sent.body, json::value(json::object{}));

  auto mails = e.mailer->list_outbox();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, "nina.neu@firma.de");
  EXPECT_EQ(mails[0].subject, "Einladung in „Agentur Nord\"");
  EXPECT_NE(mails[0].text_body.find("Clara Chefin"), std::string::npos);
  std::string link = e.link_to("nina.neu@firma.de");
  // rfind(prefix, 0) == 0 is a starts-with test; the link is on kPage because send passed kPage +
  // "/" as app_url.
  EXPECT_EQ(link.rfind(kPage + "/?einladung=", 0), 0u) << link;
  std::string token = e.sent_token("nina.neu@firma.de");
  EXPECT_GE(token.size(), 43u);

  // Only the hash is kept, with a fresh expiry about a week ahead.
  EXPECT_EQ(e.db.count("SELECT count(*) FROM invitations WHERE id = ? AND token_hash = ?", {id, auth::sha256_hex(token)}), 1);
  // The raw token itself appears nowhere in token_hash.
  EXPECT_EQ(e.db.count("SELECT count(*) FROM invitations WHERE token_hash = ?", {token}), 0);
  auto expires = e.db.engine->acquire()->query("SELECT expires_at FROM invitations WHERE id = ?", {id}).scalar_text();
  // Compares the stored expiry as text against today's date (first 10 characters of the
  // timestamp); a week ahead sorts later.
  EXPECT_GT(*expires, catalog::now_timestamp().substr(0, 10));

  auto in = e.info(token);
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body, json::parse(R"({"valid":true,"email":"nina.neu@firma.de","workspace_name":"Agentur Nord",
                                    "hat_konto":false,"accepted":false,"expired":false})"));

  // The name arrives with surrounding spaces and is expected in profiles as "Nina Neu".
  auto ok = e.accept(token, "sicheres-passwort", "  Nina Neu ");
  ASSERT_EQ(ok.status, 200) << json::serialize(ok.body);
  EXPECT_EQ(ok.body, json::parse(R"({"email":"nina.neu@firma.de","hatte_konto":false})"));
  EXPECT_TRUE(e.can_sign_in("nina.neu@firma.de", "sicheres-passwort"));
  EXPECT_EQ(e.members("nina.neu@firma.de", access::kMemberRoleId), 1);
  EXPECT_EQ(e.db.count("SELECT count(*) FROM profiles WHERE email = 'nina.neu@firma.de' AND full_name = 'Nina Neu'"), 1);
  EXPECT_EQ(e.db.count("SELECT count(*) FROM invitations WHERE id = ? AND accepted_at IS NOT NULL", {id}), 1);

  // Single use.
  auto again = e.accept(token, "noch-ein-passwort", "Jemand");
  // A second accept is refused with 410 and leaves the first password in place.
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.body, error_body(kEinladungAngenommen));
  EXPECT_FALSE(e.can_sign_in("nina.neu@firma.de", "noch-ein-passwort"));
  auto used = e.info(token);
  EXPECT_EQ(used.body.at("valid"), json::value(false));
  EXPECT_EQ(used.body.at("accepted"), json::value(true));
  // Once accepted the address has an account, so info now reports hat_konto true.
  EXPECT_EQ(used.body.at("hat_konto"), json::value(true));
  // Sending an accepted invitation again is refused.
  EXPECT_EQ(e.send(id).status, 410);
}

TEST(Einladung, ExistingAccountIsAdmittedWithoutTouchingItsPassword) {
  Env e;
  e.auth->create_user("bert@firma.de", "bert-altes-passwort", false, "Bert Bestand");
  std::string id = e.invite("bert@firma.de", access::kAdminRoleId);
  ASSERT_EQ(e.send(id).status, 200);
  std::string token = e.sent_token("bert@firma.de");
  EXPECT_EQ(e.info(token).body.at("hat_konto"), json::value(true));

  // The page sends empty fields; a password sent anyway is ignored.
  auto ok = e.accept(token, "fremdes-passwort", "Anderer Name");
  ASSERT_EQ(ok.status, 200) << json::serialize(ok.body);
  EXPECT_EQ(ok.body, json::parse(R"({"email":"bert@firma.de","hatte_konto":true})"));
  // The existing password still works and the one sent with the accept does not.
  EXPECT_TRUE(e.can_sign_in("bert@firma.de", "bert-altes-passwort"));
  EXPECT_FALSE(e.can_sign_in("bert@firma.de", "fremdes-passwort"));
  EXPECT_EQ(e.members("bert@firma.de", access::kAdminRoleId), 1);
  EXPECT_EQ(e.db.count("SELECT count(*) FROM profiles WHERE email = 'bert@firma.de' AND full_name = 'Bert Bestand'"), 1);
  // Even with empty fields the answer is the already-accepted text.
  EXPECT_EQ(e.accept(token, "", "").body, error_body(kEinladungAngenommen));
}

TEST(Einladung, AMemberKeepsTheRoleTheyHave) {
  Env e;
  std::string anna = e.user("anna@firma.de", access::kAdminRoleId);
  std::string id = e.invite("anna@firma.de", access::kGuestRoleId);
  ASSERT_EQ(e.send(id).status, 200);
  // Invited as guest while already admin: the admin role stays and no second membership row
  // appears.
  ASSERT_EQ(e.accept(e.sent_token("anna@firma.de"), "", "").status, 200);
  EXPECT_EQ(e.members("anna@firma.de", access::kAdminRoleId), 1);
  EXPECT_EQ(e.db.count("SELECT count(*) FROM workspace_members WHERE user_id = ?", {anna}), 1);
}

TEST(Einladung, ExpiredLinks) {
  Env e;
  std::string id = e.invite("spaet@firma.de");
  ASSERT_EQ(e.send(id).status, 200);
  std::string token = e.sent_token("spaet@firma.de");
  // Moves the expiry into the past through a server-side transaction.
  e.db.as_server([&](Context& ctx) {
    ctx.tx.query("UPDATE invitations SET expires_at = '2020-01-01T00:00:00.000000+00:00' WHERE id = ?", {id});
  });
  auto in = e.info(token);
  EXPECT_EQ(in.body.at("valid"), json::value(false));
  EXPECT_EQ(in.body.at("expired"), json::value(true));
  EXPECT_EQ(in.body.at("accepted"), json::value(false));
  auto r = e.accept(token, "langes-passwort", "Sam Spät");
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.body, error_body(kEinladungAbgelaufen));
  // A refused accept creates no account.
  EXPECT_FALSE(e.auth->user_id_by_email("spaet@firma.de"));

  // Sending again renews the invitation with a new link; the old one is dead.
  ASSERT_EQ(e.send(id).status, 200);
  std::string fresh = e.sent_token("spaet@firma.de");
  EXPECT_NE(fresh, token);
  // The old token no longer matches any row, so info gives only {"valid":false} without details
  // and accept gives the invalid-link text, not the expired one.
  EXPECT_EQ(e.info(token).body, json::parse(R"({"valid":false})"));
  EXPECT_EQ(e.accept(token, "langes-passwort", "Sam Spät").body, error_body(kEinladungUngueltig));
  EXPECT_EQ(e.accept(fresh, "langes-passwort", "Sam Spät").status, 200);
}

TEST(Einladung, ValidityIsASetting) {
  Env e("", EinladungOptions{48h});
  std::string id = e.invite("kurz@firma.de");
  ASSERT_EQ(e.send(id).status, 200);
  auto expires = *e.db.engine->acquire()->query("SELECT expires_at FROM invitations WHERE id = ?", {id}).scalar_text();
  // Formats the UTC date some hours from now as yyyy-mm-dd, matching the date prefix of the stored
  // +00:00 timestamp.
  auto in = [](std::chrono::hours h) {
    auto t = std::chrono::system_clock::now() + h;
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  // 47h covers a midnight passing between send and this check: sent 23:59:59 on day D, expiry
  // falls on D+2, but checked at 00:00:01 on D+1, now+48h is D+3 while now+47h is still D+2.
  EXPECT_TRUE(expires.starts_with(in(48h)) || expires.starts_with(in(47h))) << expires;
}

TEST(Einladung, BadRequestsGetGermanErrors) {
  Env e;
  std::string id = e.invite("neu@firma.de");
  ASSERT_EQ(e.send(id).status, 200);
  std::string token = e.sent_token("neu@firma.de");
  // Raw bodies sent anonymously: bad JSON or a non-object gives 400, an unknown or missing action
  // 400, info with a missing, non-text or unknown token 200 with valid false, annehmen with an
  // unknown or missing token 404, a blank or missing name 400, a non-text password or one under
  // eight characters 400, and senden without sign-in 401.
  struct Case {
    std::string body;
    int status;
    json::value answer;
  } cases[] = {
      {"{kaputt", 400, error_body("Die Anfrage ist kein gültiges JSON-Objekt.")},
      {"[1]", 400, error_body("Die Anfrage ist kein gültiges JSON-Objekt.")},
      {R"({"action":"loeschen"})", 400, error_body("Unbekannte Aktion. Erlaubt sind \"senden\", \"info\" und \"annehmen\".")},
      {R"({"token":"x"})", 400, error_body("Unbekannte Aktion. Erlaubt sind \"senden\", \"info\" und \"annehmen\".")},
      {R"({"action":"info"})", 200, json::parse(R"({"valid":false})")},
      {R"({"action":"info","token":42})", 200, json::parse(R"({"valid":false})")},
      {R"({"action":"info","token":"gibt-es-nicht"})", 200, json::parse(R"({"valid":false})")},
      {R"({"action":"annehmen","token":"gibt-es-nicht","passwort":"langes-passwort","name":"X"})", 404,
       error_body(kEinladungUngueltig)},
      {R"({"action":"annehmen"})", 404, error_body(kEinladungUngueltig)},
      {R"({"action":"annehmen","token":")" + token + R"(","passwort":"langes-passwort","name":"   "})", 400,
       error_body("Bitte gib deinen Namen ein.")},
      {R"({"action":"annehmen","token":")" + token + R"(","passwort":"langes-passwort"})", 400,
       error_body("Bitte gib deinen Namen ein.")},
      {R"({"action":"annehmen","token":")" + token + R"(","passwort":"1234567","name":"Nina"})", 400,
       error_body("Das Passwort muss mindestens 8 Zeichen lang sein.")},
      // Seven characters, fourteen bytes: characters count.
      {R"({"action":"annehmen","token":")" + token + R"(","passwort":"äöüäöüä","name":"Nina"})", 400,
       error_body("Das Passwort muss mindestens 8 Zeichen lang sein.")},
      {R"({"action":"annehmen","token":")" + token + R"(","passwort":12345678,"name":"Nina"})", 400,
       error_body("Das Passwort muss mindestens 8 Zeichen lang sein.")},
      {R"({"action":"senden","invitation_id":")" + id + R"("})", 401, error_body("Nicht angemeldet.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = e.call_raw(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // None of that used the invitation up.
  EXPECT_FALSE(e.auth->user_id_by_email("neu@firma.de"));
  EXPECT_EQ(e.info(token).body.at("valid"), json::value(true));
  // Eight umlauts are sixteen bytes but eight characters, so this password passes the length rule.
  EXPECT_EQ(e.accept(token, "äöüäöüäö", "Nina").status, 200);
}

TEST(Einladung, OnlyThoseWhoMayInviteSend) {
  Env e;
  std::string admin = e.user("admin@firma.de", access::kAdminRoleId);
  std::string member = e.user("mitarbeiter@firma.de", access::kMemberRoleId);
  std::string guest = e.user("gast@firma.de", access::kGuestRoleId);
  std::string other_ws = e.db.add_workspace("Anderswo");
  std::string stranger = e.user("fremd@firma.de", access::kOwnerRoleId, other_ws);
  std::string id = e.invite("neu@firma.de");
  auto send_as = [&](const std::string& who, json::object body) {
    body["action"] = "senden";
    return e.call(body, e.token_of(who));
  };
  // Members and guests get 403; the owner of another workspace gets 404, as do unknown or
  // malformed ids; a missing or non-text invitation_id is 400.
  struct Case {
    std::string who;
    json::object body;
    int status;
  } cases[] = {
      {member, {{"invitation_id", id}, {"app_url", kPage}}, 403},
      {guest, {{"invitation_id", id}, {"app_url", kPage}}, 403},
      {stranger, {{"invitation_id", id}, {"app_url", kPage}}, 404},
      {admin, {{"invitation_id", "00000000-0000-4000-8000-00000000dead"}, {"app_url", kPage}}, 404},
      {admin, {{"invitation_id", "kein-uuid"}}, 404},
      {admin, {{"app_url", kPage}}, 400},
      {admin, {{"invitation_id", 17}}, 400},
  };
  for (const auto& c : cases) {
    auto r = send_as(c.who, c.body);
    EXPECT_EQ(r.status, c.status) << json::serialize(c.body) << " → " << json::serialize(r.body);
    EXPECT_TRUE(r.body.at("error").is_string());
  }
  // Refused sends mailed nothing and stored no token hash.
  EXPECT_TRUE(e.mailer->list_outbox().empty());
  EXPECT_EQ(e.db.count("SELECT count(*) FROM invitations WHERE token_hash IS NOT NULL"), 0);
  auto ok = send_as(admin, {{"invitation_id", id}, {"app_url", kPage}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(e.mailer->list_outbox().size(), 1u);
}

TEST(Einladung, LinksLeadOnlyToKnownOrigins) {
  struct Case {
    // Path, query and fragment are dropped from an allowed origin; differing case with the default
    // port maps to the public origin; a host that merely starts with the public host, one carrying
    // it as user info, a scheme-relative URL, a non-http scheme and an empty string all fall back
    // to kPublic.
    std::string app_url, base;
  } cases[] = {
      {kPage + "/", kPage},
      {kPage + "/irgendwo?x=1#y", kPage},
      {"https://KONTORRA.firma.de:443/", kPublic},
      {"https://boese.example/", kPublic},
      {"https://kontorra.firma.de.boese.example", kPublic},
      {"https://kontorra.firma.de@boese.example/", kPublic},
      {"//boese.example", kPublic},
      {"javascript:alert(1)", kPublic},
      {"", kPublic},
  };
  for (const auto& c : cases)
    EXPECT_EQ(invitation_base(c.app_url, kPublic + "/", {kPage}), c.base) << c.app_url;

  Env e;
  std::string id = e.invite("neu@firma.de");
  // Through the full send path an unknown app_url also yields a link on the public URL.
  ASSERT_EQ(e.send(id, "https://boese.example").status, 200);
  EXPECT_EQ(e.link_to("neu@firma.de").rfind(kPublic + "/?einladung=", 0), 0u);
}

TEST(Einladung, MailFailureIsReportedAndLeavesTheInvitationOpen) {
  // An SMTP URL the mailer cannot deliver through, so sending fails.
  Env e("smtp://127.0.0.1:1");
  std::string id = e.invite("neu@firma.de");
  auto r = e.send(id);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, error_body("Die E-Mail mit der Einladung konnte nicht verschickt werden."));
  // The failed send leaves the invitation unaccepted.
  EXPECT_EQ(e.db.count("SELECT count(*) FROM invitations WHERE id = ? AND accepted_at IS NULL", {id}), 1);
}

TEST(Einladung, MailText) {
  // Each of CR and LF in the workspace name becomes a space in the subject ("Büro  Bcc…", two
  // spaces), so the name cannot start a new header line; an empty inviter still yields a full
  // text.
  auto m = invitation_mail("a@b.de", "Büro\r\nBcc: x@y.de", "", "https://k.de/?einladung=T", "01.02.2030");
  EXPECT_EQ(m.subject, "Einladung in „Büro  Bcc: x@y.de\"");
  EXPECT_NE(m.text_body.find("Du wurdest in den Bereich"), std::string::npos);
  EXPECT_NE(m.text_body.find("\nhttps://k.de/?einladung=T\n"), std::string::npos);
  EXPECT_NE(m.text_body.find("gilt bis 01.02.2030"), std::string::npos);
}

// Several tabs (or a double click) accepting at once: exactly one wins, the rest are told it is
// already accepted, and nothing is created twice.
TEST(Einladung, ConcurrentAcceptsHaveOneWinner) {
  // Runs once for a new address and once for an address that already has an account.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing account" : "new account");
    Env e;
    const std::string email = "schnell@firma.de";
    if (existing) e.auth->create_user(email, "schon-da-passwort", false, "Schnell");
    ASSERT_EQ(e.send(e.invite(email)).status, 200);
    std::string token = e.sent_token(email);
    constexpr int kTabs = 6;
    // Pre-sized so each thread writes only its own slot and no lock is needed.
    std::vector<Env::Reply> replies(kTabs);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kTabs; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < kTabs) std::this_thread::yield();
        replies[i] = e.accept(token, "passwort-" + std::to_string(i), "Tab " + std::to_string(i));
      });
    for (auto& t : threads) t.join();
    int won = 0, winner = -1;
    for (int i = 0; i < kTabs; ++i) {
      if (replies[i].status == 200) {
        ++won;
        winner = i;
        EXPECT_EQ(replies[i].body.at("hatte_konto"), json::value(existing));
      } else {
        EXPECT_EQ(replies[i].status, 410);
        EXPECT_EQ(replies[i].body, error_body(kEinladungAngenommen));
      }
    }
    // Exactly one accept may succeed; every other must get 410 with the already-accepted text.
    ASSERT_EQ(won, 1);
    // Only one account exists for the address, whichever tab won.
    EXPECT_EQ(e.db.count("SELECT count(*) FROM auth_users WHERE email = ?", {email}), 1);
    EXPECT_EQ(e.members(email, access::kMemberRoleId), 1);
    if (!existing) {
      // The account carries the winner's password and name, nobody else's.
      EXPECT_TRUE(e.can_sign_in(email, "passwort-" + std::to_string(winner)));
      EXPECT_EQ(e.db.count("SELECT count(*) FROM profiles WHERE email = ? AND full_name = ?",
                           {email, "Tab " + std::to_string(winner)}),
                1);
    } else {
      EXPECT_TRUE(e.can_sign_in(email, "schon-da-passwort"));
    }
  }
}

TEST(Einladung, RegisteredForThePublicKey) {
  Env e;
  const Function* f = e.db.reg.find_function("einladung");
  ASSERT_NE(f, nullptr);
  // allow_anonymous lets info and annehmen run with the public key alone.
  EXPECT_TRUE(f->allow_anonymous);
}

}  // namespace
}  // namespace kt::modules::workspace
