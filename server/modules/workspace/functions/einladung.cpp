/*
 * Serves the "einladung" function with three actions on invitations, each answering in German.
 * senden makes a fresh random token, stores only its hash with a new expiry and mails a link. info
 * reports what a token refers to. annehmen accepts the invitation: a conditional update claims it
 * and a membership is added in the same transaction, so a second request for the same token has
 * nothing left to claim. When the invitee has no account, create_user runs the account-created
 * hook, which finds the pending acceptance through a thread_local pointer and claims inside the
 * new account's transaction.
 */
#include "modules/workspace/functions/einladung.hpp"

#include <cstdio>
#include <ctime>
#include <memory>

#include "modules/workspace/workspace.hpp"
#include "platform/access/memberships.hpp"
#include "platform/auth/crypto.hpp"
#include "platform/auth/url.hpp"
#include "platform/catalog/catalog.hpp"
#include "platform/data/rows.hpp"
#include "platform/functions/functions.hpp"
#include "platform/http/log.hpp"

namespace kt::modules::workspace {

namespace json = boost::json;
using functions::error;
using functions::json_response;

namespace {

// Any value not holding a std::string becomes "", which is why an empty accepted_at is read as not
// accepted.
std::string text_of(const db::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

// A string field of the body; absent, null or of another type → "".
std::string field(const json::object& b, std::string_view key) {
  auto* v = b.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Strips only space, tab, CR and LF from both ends; other whitespace characters stay.
std::string trim(std::string s) {
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  return s.substr(i);
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx); e.g. "Grüße" has 7 bytes but
// length 5.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Uses gmtime_r so concurrent requests don't share the static buffer of gmtime.
std::tm utc(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

// Canonical stored form (text order = time order).
std::string timestamp(std::chrono::system_clock::time_point t) {
  // Splits t into whole seconds and the microsecond remainder; e.g. 12:00:05.250000 gives secs
  // 12:00:05 and micros 250000, printed as ".250000".
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::tm tm = utc(secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

// Formats the day in UTC as DD.MM.YYYY, so near midnight it can differ from the recipient's local
// date.
std::string german_date(std::chrono::system_clock::time_point t) {
  std::tm tm = utc(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return buf;
}

struct Invitation {
  std::string id, workspace_id, email, role_id, token_hash, expires_at, accepted_at, workspace_name;
};

// Only the first row is used. where is spliced into the SQL text, so callers pass fixed clauses
// and put values in params. The inner join means an invitation without its workspace row is not
// found.
std::optional<Invitation> load(db::Connection& c, std::string_view where, const db::Params& params) {
  auto r = c.query(
      "SELECT i.id, i.workspace_id, i.email, i.role_id, i.token_hash, i.expires_at, i.accepted_at, w.name "
      "FROM invitations i JOIN workspaces w ON w.id = i.workspace_id WHERE " +
          std::string(where),
      params);
  if (r.rows.empty()) return std::nullopt;
  const auto& row = r.rows[0];
  return Invitation{text_of(row[0]), text_of(row[1]), text_of(row[2]), text_of(row[3]),
                    text_of(row[4]), text_of(row[5]), text_of(row[6]), text_of(row[7])};
}

// Looks up by the SHA-256 hex of the token, since senden stores only that hash; an empty token
// never reaches the query.
std::optional<Invitation> by_token(db::Connection& c, std::string_view token) {
  if (token.empty()) return std::nullopt;
  return load(c, "i.token_hash = ?", {auth::sha256_hex(token)});
}

// Compares as text, which matches time order only when both sides use the same fixed-width form;
// expires_at equal to now already counts as expired.
bool expired(const Invitation& inv, const std::string& now) { return inv.expires_at <= now; }

// Why an invitation cannot be accepted (or nullopt when it can).
std::optional<http::Response> refusal(const std::optional<Invitation>& inv, const std::string& now) {
  if (!inv) return error(404, kEinladungUngueltig);
  if (!inv->accepted_at.empty()) return error(410, kEinladungAngenommen);
  if (expired(*inv, now)) return error(410, kEinladungAbgelaufen);
  return std::nullopt;
}

// Thrown inside the accepting transaction to roll it back and answer with `response`.
struct Refused {
  http::Response response;
};

// Marks the invitation accepted, unless another request did so first or it ran out meanwhile.
void claim(Context& sctx, const Invitation& inv, const std::string& now) {
  const auto& table = *sctx.catalog.find("invitations");
  auto rows = data::update(sctx, table,
                           {"t.id = ? AND t.token_hash = ? AND t.accepted_at IS NULL AND t.expires_at > ?",
                            {inv.id, inv.token_hash, now}},
                           json::object{{"accepted_at", now}});
  // Exactly one updated row means this request won the claim.
  if (rows.size() == 1) return;
  // Reloads to tell why the conditional update missed: accepted by another request, expired
  // meanwhile, or gone. A row that still passes refusal is answered as invalid.
  auto current = load(sctx.tx, "i.id = ? AND i.token_hash = ?", {inv.id, inv.token_hash});
  auto why = refusal(current, now);
  // Throwing unwinds the surrounding transaction, so its writes, including an account being
  // created in it, are not kept.
  throw Refused{why ? *why : error(404, kEinladungUngueltig)};
}

// An active membership with the invited role; an existing active membership stays as it is (an
// invitation never changes the role of someone already working in the workspace).
void admit(Context& sctx, const Invitation& inv, const std::string& user_id, const std::string& email) {
  data::InsertOptions ignore;
  ignore.conflict = data::Conflict::ignore;
  // The profile insert ignores a conflict, so an existing profile keeps its name and email.
  data::insert(sctx, *sctx.catalog.find("profiles"), {json::object{{"id", user_id}, {"email", email}}}, ignore);
  const auto& members = *sctx.catalog.find("workspace_members");
  auto r = sctx.tx.query("SELECT status FROM workspace_members WHERE workspace_id = ? AND user_id = ?",
                         {inv.workspace_id, user_id});
  if (r.rows.empty()) {
    data::insert(sctx, members,
                 {json::object{{"workspace_id", inv.workspace_id},
                               {"user_id", user_id},
                               {"role_id", inv.role_id},
                               {"status", "active"}}});
  } else if (text_of(r.rows[0][0]) != "active") {
    data::update(sctx, members, {"t.workspace_id = ? AND t.user_id = ?", {inv.workspace_id, user_id}},
                 json::object{{"status", "active"}, {"role_id", inv.role_id}});
  }
}

// The acceptance whose account is being created on this thread. create_user runs the
// account-created hooks inside its own transaction; the hook below claims the invitation and adds
// the membership there, so a lost race rolls the new account back with it.
struct PendingAccept {
  const Invitation* inv;
  std::string now;
};
// Non-null only while annehmen runs create_user on this thread; any other account creation sees
// null and the hook does nothing.
thread_local PendingAccept* tl_pending = nullptr;

// The destructor clears the pointer even when create_user throws, so a later account creation on
// this thread cannot pick up a stale acceptance.
struct PendingScope {
  explicit PendingScope(PendingAccept* p) { tl_pending = p; }
  ~PendingScope() { tl_pending = nullptr; }
};

class Einladung {
 public:
  Einladung(auth::AuthService& accounts, mail::Mailer& mailer, EinladungOptions opt)
      : accounts_(accounts), mailer_(mailer), opt_(opt) {}

  // A body that isn't a JSON object gets 400; actions are matched by exact string.
  http::Response handle(FunctionContext& ctx, const http::Request& req) {
    json::object body;
    try {
      body = FunctionContext::json_body(req);
    } catch (const ApiError&) {
      return error(400, "Die Anfrage ist kein gültiges JSON-Objekt.");
    }
    std::string action = field(body, "action");
    if (action == "info") return info(ctx, body);
    if (action == "annehmen") return annehmen(ctx, body);
    if (action == "senden") return senden(ctx, body);
    return error(400, "Unbekannte Aktion. Erlaubt sind \"senden\", \"info\" und \"annehmen\".");
  }

  // Acts only when an acceptance is pending and the new account's email equals the invited one
  // byte for byte. claim and admit run as server in the hook's transaction; a Refused thrown by
  // claim leaves through create_user and is caught in annehmen.
  void on_account_created(Context& ctx, const json::object& user) {
    PendingAccept* p = tl_pending;
    if (!p) return;
    auto* email = user.if_contains("email");
    if (!email || !email->is_string() || email->as_string() != p->inv->email) return;
    auto server = access::Caller::server_caller();
    Context sctx{server, ctx.tx, ctx.catalog, ctx.changes};
    claim(sctx, *p->inv, p->now);
    admit(sctx, *p->inv, std::string(user.at("id").as_string()), p->inv->email);
  }

 private:
  // Answers 200 even for an unknown token, with valid false. A token both accepted and past expiry
  // reports expired false, because acceptance is checked first.
  http::Response info(FunctionContext& ctx, const json::object& body) {
    std::optional<Invitation> inv;
    {
      // The connection is held only for the lookup and released at the end of the block.
      auto conn = ctx.engine.acquire();
      inv = by_token(*conn, field(body, "token"));
    }
    if (!inv) return json_response(200, json::object{{"valid", false}});
    bool accepted = !inv->accepted_at.empty();
    bool is_expired = !accepted && expired(*inv, catalog::now_timestamp());
    return json_response(200, json::object{{"valid", !accepted && !is_expired},
                                           {"email", inv->email},
                                           {"workspace_name", inv->workspace_name},
                                           {"hat_konto", accounts_.user_id_by_email(inv->email).has_value()},
                                           {"accepted", accepted},
                                           {"expired", is_expired}});
  }

  http::Response annehmen(FunctionContext& ctx, const json::object& body) {
    // One now serves refusal, claim and the stored accepted_at, so all three agree.
    std::string now = catalog::now_timestamp();
    std::optional<Invitation> inv;
    {
      auto conn = ctx.engine.acquire();
      inv = by_token(*conn, field(body, "token"));
    }
    if (auto why = refusal(inv, now)) return *why;

    // No account yet: create_user's hook claims and admits inside its transaction, so a normal
    // return here means the invitation is already accepted.
    if (!accounts_.user_id_by_email(inv->email)) {
      std::string name = trim(field(body, "name"));
      std::string password = field(body, "passwort");
      if (name.empty()) return error(400, "Bitte gib deinen Namen ein.");
      // The minimum counts code points, not bytes; e.g. "äöüäöüä" is 14 bytes but 7 characters and
      // is refused.
      if (utf8_length(password) < 8) return error(400, "Das Passwort muss mindestens 8 Zeichen lang sein.");
      PendingAccept pending{&*inv, now};
      try {
        PendingScope scope(&pending);
        accounts_.create_user(inv->email, password, false, name);
        return json_response(200, json::object{{"email", inv->email}, {"hatte_konto", false}});
      } catch (const Refused& r) {
        return r.response;
      } catch (const ApiError& e) {
        // weak_password is read as too long, because too-short passwords were refused above.
        if (e.code == "weak_password") return error(400, "Das Passwort ist zu lang.");
        if (e.code == "validation_failed") return error(400, "Die eingeladene E-Mail-Adresse ist ungültig.");
        // email_exists: the account came into being meanwhile; admit it like any existing one.
        if (e.code != "email_exists") throw;
      }
    }

    // Reached by an existing account and after email_exists; both go through the transaction
    // below.
    auto user_id = accounts_.user_id_by_email(inv->email);
    if (!user_id) return error(404, kEinladungUngueltig);
    try {
      // claim and admit run as a server caller rather than the request's caller, which may be
      // anonymous.
      ctx.transaction(true, [&](Context& c) -> json::value {
        auto server = access::Caller::server_caller();
        Context sctx{server, c.tx, c.catalog, c.changes};
        claim(sctx, *inv, now);
        admit(sctx, *inv, *user_id, inv->email);
        return nullptr;
      });
    } catch (const Refused& r) {
      return r.response;
    }
    return json_response(200, json::object{{"email", inv->email}, {"hatte_konto", true}});
  }

  // Needs a signed-in user. The token is made before the transaction and only its hash is stored,
  // so the plain token exists only in the mailed link.
  http::Response senden(FunctionContext& ctx, const json::object& body) {
    if (!ctx.caller.is_user()) return error(401, "Nicht angemeldet.");
    std::string id = field(body, "invitation_id");
    if (id.empty()) return error(400, "Es fehlt die Einladung (invitation_id).");
    std::string app_url = field(body, "app_url");

    std::string token = auth::random_token(32);
    // The same until becomes the stored expires_at and the date printed in the mail.
    auto until = std::chrono::system_clock::now() + opt_.validity;
    struct Prepared {
      Invitation inv;
      std::string inviter;
    };
    std::optional<Prepared> prepared;
    std::optional<http::Response> refused;
    ctx.transaction(true, [&](Context& c) -> json::value {
      auto inv = load(c.tx, "i.id = ?", {id});
      // Someone outside the workspace learns nothing about its invitations.
      if (!inv || !c.caller.membership(inv->workspace_id)) {
        refused = error(404, "Diese Einladung gibt es nicht (mehr).");
        return nullptr;
      }
      // Inviting needs the create right on settings in that workspace.
      if (!c.caller.can(inv->workspace_id, "settings", "create")) {
        refused = error(403, "Du darfst in diesem Bereich niemanden einladen.");
        return nullptr;
      }
      // An expired but unaccepted invitation may be sent again; only accepted ones are refused.
      if (!inv->accepted_at.empty()) {
        refused = error(410, "Diese Einladung wurde bereits angenommen.");
        return nullptr;
      }
      auto server = access::Caller::server_caller();
      Context sctx{server, c.tx, c.catalog, c.changes};
      // The new token_hash replaces the old one, so any earlier link for this invitation stops
      // matching.
      data::update(sctx, *c.catalog.find("invitations"), {"t.id = ?", {inv->id}},
                   json::object{{"token_hash", auth::sha256_hex(token)}, {"expires_at", timestamp(until)}});
      std::string inviter;
      auto p = c.tx.query("SELECT full_name, email FROM profiles WHERE id = ?", {c.caller.user_id});
      // The inviter is the trimmed full name, or the email when the name is blank; with no profile
      // it stays empty and the mail uses the passive wording.
      if (!p.rows.empty()) inviter = trim(text_of(p.rows[0][0])).empty() ? text_of(p.rows[0][1]) : trim(text_of(p.rows[0][0]));
      prepared = Prepared{*inv, inviter};
      return nullptr;
    });
    // refused is set only on the early returns, so past this point prepared holds a value.
    if (refused) return *refused;

    const auto& cfg = accounts_.config();
    std::string link = invitation_base(app_url, cfg.public_url, cfg.allowed_redirect_origins) +
                       "/?einladung=" + auth::url_encode(token);
    // The mail goes out after the transaction has committed, so a failed send leaves the new hash
    // and expiry stored.
    try {
      mailer_.send(invitation_mail(prepared->inv.email, prepared->inv.workspace_name, prepared->inviter, link,
                                   german_date(until)));
    } catch (const std::exception& e) {
      // The stored hash belongs to a link nobody received; sending again replaces it.
      log::warn("einladung: mail for invitation " + prepared->inv.id + " not sent: " + e.what());
      return error(502, "Die E-Mail mit der Einladung konnte nicht verschickt werden.");
    }
    return json_response(200, json::object{});
  }

  auth::AuthService& accounts_;
  mail::Mailer& mailer_;
  EinladungOptions opt_;
};

// Header lines must stay on one line whatever a workspace is called.
std::string one_line(std::string s) {
  for (auto& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return s;
}

}  // namespace

// Uses app_url's origin only when it equals the origin of public_url or of an allowed origin, else
// public_url. Trailing slashes are removed so appending "/?einladung=" never gives a doubled
// slash.
std::string invitation_base(std::string_view app_url, std::string_view public_url,
                            const std::vector<std::string>& allowed_origins) {
  std::string base(public_url);
  if (auto origin = auth::url_origin(app_url)) {
    bool ok = origin == auth::url_origin(public_url);
    for (const auto& a : allowed_origins) ok = ok || origin == auth::url_origin(a);
    if (ok) base = *origin;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

mail::Message invitation_mail(const std::string& to, const std::string& workspace_name, const std::string& inviter,
                              const std::string& link, const std::string& valid_until) {
  mail::Message m;
  m.to = to;
  m.subject = one_line("Einladung in „" + workspace_name + "\"");
  // Without an inviter name the sentence switches to the passive "Du wurdest".
  std::string who = inviter.empty() ? "Du wurdest" : inviter + " hat dich";
  m.text_body = "Hallo,\n\n" + who + " in den Bereich „" + workspace_name + "\" bei Kontorra eingeladen.\n\nÜber diesen Link nimmst du die Einladung an:\n" + link + "\n\nDer Link gilt bis " + valid_until +
                " und lässt sich nur einmal verwenden. Falls du mit dieser Einladung nichts anfangen kannst, "
                "ignoriere diese E-Mail einfach.\n";
  return m;
}

// One shared Einladung serves both the function and the account-created hook, so the hook uses the
// same accounts_ and options.
void register_einladung(Registry& reg, auth::AuthService& accounts, mail::Mailer& mailer, EinladungOptions opt) {
  auto impl = std::make_shared<Einladung>(accounts, mailer, opt);
  // Anonymous calls are let through here; senden checks for a signed-in user itself, while info
  // and annehmen work from the token alone.
  reg.function(Function{"einladung", /*allow_anonymous=*/true,
                        [impl](FunctionContext& ctx, const http::Request& req) { return impl->handle(ctx, req); }});
  reg.on_account_created([impl](Context& ctx, const json::object& user) { impl->on_account_created(ctx, user); });
}

}  // namespace kt::modules::workspace
