/*
 * Serves the /auth/v1 endpoints (password and refresh-token grants, user read and update, password
 * recovery, link and token verification, logout) and turns bearer tokens into access callers for
 * the rest of the server. AuthService forwards to Impl, which holds the engine, the signing key,
 * the refresh-token key derived from it, the rate limiters and an in-memory set of revoked session
 * ids. Sessions, refresh tokens and one-time tokens live in the auth_* tables; only hashes of
 * tokens are stored. handle() catches every AuthError, ApiError or other exception and turns it
 * into a JSON error response, while caller_for() throws ApiError for the data API.
 */
#include "platform/auth/auth.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "platform/auth/crypto.hpp"
#include "platform/auth/jwt.hpp"
#include "platform/auth/password.hpp"
#include "platform/auth/rate_limit.hpp"
#include "platform/auth/secrets.hpp"
#include "platform/auth/url.hpp"
#include "platform/core/context.hpp"
#include "platform/http/log.hpp"

namespace kt::auth {

namespace {

constexpr const char* kIssuer = "kontorra";
constexpr std::int64_t kAnonIat = 1735689600;                   // 2025-01-01: fixed so the key is stable
// The anonymous key stays valid for 100 × 365 × 86400 = 3,153,600,000 seconds after its fixed
// issue time.
constexpr std::int64_t kAnonExp = kAnonIat + 100LL * 365 * 86400;
// This limits the serialized user_metadata to 16 × 1024 = 16384 bytes. The password limit is in
// bytes too, and is checked separately from the 6-character minimum.
constexpr std::size_t kMaxMetadataBytes = 16 * 1024;
constexpr std::size_t kMaxPasswordBytes = 1024;

// An auth failure as the client expects it: status, error code, message (+ extra body fields).
struct AuthError {
  int status;
  std::string code;
  std::string message;
  json::object extra;
};

AuthError invalid_credentials() { return {400, "invalid_credentials", "Invalid login credentials", {}}; }
AuthError rate_limited() { return {429, "over_request_rate_limit", "Request rate limit reached", {}}; }
AuthError validation(std::string msg) { return {400, "validation_failed", std::move(msg), {}}; }
AuthError otp_invalid() { return {403, "otp_expired", "Email link is invalid or has expired", {}}; }
// The body carries a weak_password object with reasons and message alongside the usual code
// fields.
AuthError weak_password() {
  json::object wp{{"reasons", json::array{"length"}}, {"message", "Password should be at least 6 characters."}};
  return {422, "weak_password", "Password should be at least 6 characters.", {{"weak_password", wp}}};
}

// Every auth response gets these headers, including errors, 303 redirects and the bodiless 204
// from logout; no-store keeps tokens out of caches.
void add_common_headers(http::Response& r) {
  r.headers.push_back({"X-Supabase-Api-Version", "2024-01-01"});
  r.headers.push_back({"Cache-Control", "no-store"});
}

http::Response json_response(int status, const json::value& body) {
  http::Response r;
  r.status = status;
  r.body = json::serialize(body);
  r.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  add_common_headers(r);
  return r;
}

// The code is sent under both "code" and "error_code". Extra fields go in first, so a colliding
// key in extra is overwritten by these three.
http::Response error_response(const AuthError& e) {
  json::object body = e.extra;
  body["code"] = e.code;
  body["error_code"] = e.code;
  body["message"] = e.message;
  return json_response(e.status, body);
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string normalize_email(std::string_view e) { return lower_ascii(trim(e)); }

bool valid_email(std::string_view e) {
  try {
    mail::check_address(e);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// This counts code points by skipping UTF-8 continuation bytes (10xxxxxx). For example, "äöüäöü"
// is 12 bytes but counts as 6, so it meets the 6-character minimum.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The header name is compared case-insensitively, and the first match wins. The returned view
// points into the request, so it must not outlive it.
std::string_view header_of(const http::Request& req, std::string_view name) {
  for (const auto& h : req.headers) {
    if (h.name.size() != name.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; i < name.size() && eq; ++i)
      eq = std::tolower(static_cast<unsigned char>(h.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (eq) return h.value;
  }
  return {};
}

std::string bearer_of(const http::Request& req) {
  std::string v = trim(header_of(req, "authorization"));
  // The "Bearer " prefix is matched case-insensitively, and a header of any other form yields an
  // empty token, which callers treat as absent.
  if (v.size() < 7 || lower_ascii(v.substr(0, 7)) != "bearer ") return {};
  return trim(std::string_view(v).substr(7));
}

// NULL and any other variant become an empty string. Callers rely on this: a NULL redirect_to or
// revoked_at reads as "".
std::string text(const db::Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return {};
}

json::value nullable_text(const db::Value& v) {
  if (db::is_null(v)) return nullptr;
  return json::value(text(v));
}

bool truthy(const db::Value& v) {
  if (auto b = std::get_if<bool>(&v)) return *b;
  if (auto i = std::get_if<std::int64_t>(&v)) return *i != 0;
  // String forms are accepted as well, because a boolean column may come back as "t", "true" or
  // "1".
  if (auto s = std::get_if<std::string>(&v)) return *s == "t" || *s == "true" || *s == "1";
  return false;
}

std::string new_id() {
  std::string b = random_bytes(16);
  // These two lines set the version nibble to 4 and the variant bits to 10, then format the 16
  // bytes as 8-4-4-4-12 lowercase hex with dashes.
  b[6] = char((b[6] & 0x0F) | 0x40);
  b[8] = char((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[std::uint8_t(b[i]) >> 4];
    out += hex[std::uint8_t(b[i]) & 15];
  }
  return out;
}

std::string format_ts(std::chrono::system_clock::time_point tp) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count();
  // Floor division keeps the fraction non-negative for times before the epoch. For example, us =
  // -1 gives secs = -1 and frac = 999999.
  long long secs = us >= 0 ? us / 1000000 : (us - 999999) / 1000000;
  long long frac = us - secs * 1000000;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[80];
  // The output always has the same width and uses UTC (YYYY-MM-DDTHH:MM:SS.ffffff+00:00). That is
  // why the SQL comparisons on expires_at and revoked_at, and the grace check in refresh_grant,
  // can compare the text directly.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

// Bad JSON or a non-object in user_metadata reads as an empty object instead of failing the load.
json::object parse_object_or_empty(const std::string& s) {
  boost::system::error_code ec;
  json::value v = json::parse(s, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

std::string body_string(const json::object& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// The stored type a verification type may consume.
std::optional<std::string> stored_type_for(std::string_view type) {
  if (type == "recovery") return "recovery";
  if (type == "magiclink" || type == "email") return "magiclink";
  if (type == "invite" || type == "signup") return "invite";
  return std::nullopt;
}

struct UserRow {
  std::string id, email, password_hash;
  bool owner = false;
  db::Value confirmed_at, created_at, updated_at, last_sign_in_at, full_name;
  json::object metadata;
};

constexpr const char* kUserColumns =
    "SELECT id, email, password_hash, is_instance_owner, email_confirmed_at, created_at, updated_at, "
    "last_sign_in_at, full_name, user_metadata FROM auth_users WHERE ";

// where_column is pasted into the SQL, so callers pass only the literal column names "id" or
// "email"; the value itself is bound.
std::optional<UserRow> load_user(db::Connection& c, std::string_view where_column, const std::string& value) {
  std::string sql = std::string(kUserColumns) + std::string(where_column) + " = ?";
  auto r = c.query(sql, {value});
  if (r.rows.empty()) return std::nullopt;
  const auto& row = r.rows[0];
  UserRow u;
  u.id = text(row[0]);
  u.email = text(row[1]);
  u.password_hash = text(row[2]);
  u.owner = truthy(row[3]);
  u.confirmed_at = row[4];
  u.created_at = row[5];
  u.updated_at = row[6];
  u.last_sign_in_at = row[7];
  u.full_name = row[8];
  u.metadata = parse_object_or_empty(text(row[9]));
  return u;
}

json::object app_metadata(const UserRow& u) {
  json::object m{{"provider", "email"}, {"providers", json::array{"email"}}};
  // instance_owner is only added when true. caller_for_token reads it back from the signed claims
  // to grant instance-owner rights.
  if (u.owner) m["instance_owner"] = true;
  return m;
}

json::object user_metadata(const UserRow& u) {
  json::object m = u.metadata;
  // The full_name column overrides any full_name key inside the stored metadata, but only when it
  // is non-empty.
  if (!db::is_null(u.full_name) && !text(u.full_name).empty()) m["full_name"] = text(u.full_name);
  return m;
}

json::object user_json(const UserRow& u) {
  return json::object{
      {"id", u.id},
      {"aud", "authenticated"},
      {"role", "authenticated"},
      {"email", u.email},
      {"phone", ""},
      {"email_confirmed_at", nullable_text(u.confirmed_at)},
      {"confirmed_at", nullable_text(u.confirmed_at)},
      {"last_sign_in_at", nullable_text(u.last_sign_in_at)},
      {"app_metadata", app_metadata(u)},
      {"user_metadata", user_metadata(u)},
      {"identities", json::array{}},
      {"created_at", nullable_text(u.created_at)},
      {"updated_at", nullable_text(u.updated_at)},
      {"is_anonymous", false},
  };
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct AuthService::Impl {
  db::Engine& engine;
  const Registry& reg;
  changes::Bus& bus;
  mail::Mailer& mailer;
  // cfg is a copy that the constructor normalises: trailing slashes are stripped from public_url
  // so link_for can append paths.
  AuthConfig cfg;
  std::string jwt_key;
  std::string refresh_key;
  // anon holds the signed anonymous key, built once from the fixed timestamps so it is the same on
  // every start with the same secret.
  std::string anon;
  PasswordHasher hasher;
  // Login failures are counted both per remote address and per email. Recovery is limited per
  // address for requests and per email for mails sent, both over 3600-second windows.
  RateLimiter login_ip, login_account, recover_ip, recover_account;

  mutable std::mutex revoked_mu;
  // The stored value is when this process remembered the revocation. remember_revoked uses it only
  // to prune old entries.
  std::unordered_map<std::string, std::int64_t> revoked;  // session id → revocation time

  Impl(db::Engine& e, const Registry& r, changes::Bus& b, mail::Mailer& m, AuthConfig c)
      : engine(e), reg(r), bus(b), mailer(m), cfg(std::move(c)),
        hasher(cfg.pwhash_opslimit, cfg.pwhash_memlimit, 2),
        login_ip(cfg.login_failure_limit, cfg.login_failure_window_seconds),
        login_account(cfg.login_failure_limit, cfg.login_failure_window_seconds),
        recover_ip(cfg.recover_requests_per_hour, 3600),
        recover_account(cfg.recover_mails_per_hour, 3600) {
    while (!cfg.public_url.empty() && cfg.public_url.back() == '/') cfg.public_url.pop_back();
    jwt_key = load_or_create_secret(cfg.data_dir, "jwt_secret");
    // The refresh key is derived from the JWT secret, so replacing the secret also invalidates
    // every refresh token.
    refresh_key = hmac_sha256(jwt_key, "kontorra refresh tokens");
    anon = jwt_sign(json::object{{"iss", kIssuer}, {"role", "anon"}, {"iat", kAnonIat}, {"exp", kAnonExp}}, jwt_key);
    load_revoked();
  }

  // ---- time ----
  std::chrono::system_clock::time_point now() const {
    return cfg.clock ? cfg.clock() : std::chrono::system_clock::now();
  }
  std::int64_t now_s() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  }
  std::string ts() const { return format_ts(now()); }
  std::string ts_in(std::int64_t seconds) const { return format_ts(now() + std::chrono::seconds(seconds)); }

  // ---- revoked sessions (checked on every request without a database round trip) ----
  void load_revoked() {
    // Only sessions revoked within one access-token lifetime plus 300 seconds are loaded, since
    // tokens of older revocations have expired anyway. Each loaded entry is stamped with the
    // current time.
    std::string since = ts_in(-(cfg.access_ttl_seconds + 300));
    auto c = engine.acquire();
    auto r = c->query("SELECT id FROM auth_sessions WHERE revoked_at IS NOT NULL AND revoked_at > ?", {since});
    std::lock_guard lock(revoked_mu);
    for (auto& row : r.rows) revoked[text(row[0])] = now_s();
  }
  void remember_revoked(const std::vector<std::string>& ids) {
    std::lock_guard lock(revoked_mu);
    std::int64_t t = now_s();
    // Tokens of a session revoked longer ago than one token lifetime have expired anyway.
    for (auto it = revoked.begin(); it != revoked.end();)
      it = it->second < t - cfg.access_ttl_seconds - 300 ? revoked.erase(it) : std::next(it);
    for (auto& id : ids) revoked[id] = t;
  }
  bool is_revoked(const std::string& session_id) const {
    std::lock_guard lock(revoked_mu);
    return revoked.count(session_id) > 0;
  }

  // ---- tokens ----
  std::string refresh_token_for(const std::string& row_id) const {
    // The token is a deterministic HMAC of the row id. Only its SHA-256 goes into the table, yet
    // the grace path in refresh_grant can regenerate an active token from its id.
    return base64url_encode(hmac_sha256(refresh_key, "refresh:" + row_id));
  }

  // parent_hash is the hash of the token this one replaces, or NULL for a session's first token.
  // The reuse check in refresh_grant follows this link.
  std::string insert_refresh(db::Connection& c, const std::string& session_id, const db::Value& parent_hash) {
    std::string id = new_id();
    std::string token = refresh_token_for(id);
    c.query(
        "INSERT INTO auth_refresh_tokens (id, session_id, token_hash, parent_hash, revoked, revoked_at, created_at) "
        "VALUES (?, ?, ?, ?, ?, NULL, ?)",
        {id, session_id, sha256_hex(token), parent_hash, false, ts()});
    return token;
  }

  json::object session_json(const UserRow& u, const std::string& session_id, const std::string& refresh) const {
    // exp is computed from the same clock as iat, so expires_in and expires_at in the response
    // describe the same moment.
    std::int64_t iat = now_s();
    std::int64_t exp = iat + cfg.access_ttl_seconds;
    json::object claims{
        {"iss", kIssuer},
        {"sub", u.id},
        {"aud", "authenticated"},
        {"exp", exp},
        {"iat", iat},
        {"role", "authenticated"},
        {"aal", "aal1"},
        {"session_id", session_id},
        {"email", u.email},
        {"phone", ""},
        {"app_metadata", app_metadata(u)},
        {"user_metadata", user_metadata(u)},
        {"is_anonymous", false},
    };
    return json::object{
        {"access_token", jwt_sign(claims, jwt_key)},
        {"token_type", "bearer"},
        {"expires_in", cfg.access_ttl_seconds},
        {"expires_at", exp},
        {"refresh_token", refresh},
        {"user", user_json(u)},
    };
  }

  // New session for a user inside an open write transaction; stamps last_sign_in_at.
  json::object open_session(db::Connection& c, const std::string& user_id) {
    std::string now_text = ts();
    // The sign-in stamp is written before the user is reloaded, so the returned user object
    // already shows the new last_sign_in_at.
    c.query("UPDATE auth_users SET last_sign_in_at = ? WHERE id = ?", {now_text, user_id});
    auto u = load_user(c, "id", user_id);
    if (!u) throw AuthError{404, "user_not_found", "User not found", {}};
    std::string sid = new_id();
    c.query("INSERT INTO auth_sessions (id, user_id, created_at, refreshed_at, revoked_at) VALUES (?, ?, ?, NULL, NULL)",
            {sid, user_id, now_text});
    std::string refresh = insert_refresh(c, sid, db::Value{});
    return session_json(*u, sid, refresh);
  }

  // Revokes sessions and all their refresh tokens (inside an open write transaction).
  void revoke_sessions(db::Connection& c, const std::vector<std::string>& ids) {
    std::string now_text = ts();
    for (auto& id : ids) {
      c.query("UPDATE auth_sessions SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL", {now_text, id});
      c.query("UPDATE auth_refresh_tokens SET revoked = ?, revoked_at = COALESCE(revoked_at, ?) WHERE session_id = ?",
              {true, now_text, id});
    }
  }

  // ---- one-time tokens ----
  std::string issue_ott(db::Connection& c, const std::string& user_id, const std::string& type, int ttl,
                        const std::string& redirect_to) {
    // Only the hash is stored, and the raw token is returned to the caller. An empty redirect_to
    // is stored as NULL, which consume_ott later reads back as "".
    std::string token = random_token(32);
    c.query(
        "INSERT INTO auth_one_time_tokens (token_hash, user_id, type, created_at, expires_at, used_at, redirect_to) "
        "VALUES (?, ?, ?, ?, ?, NULL, ?)",
        {sha256_hex(token), user_id, type, ts(), ts_in(ttl),
         redirect_to.empty() ? db::Value{} : db::Value{redirect_to}});
    return token;
  }

  std::optional<OneTimeUse> consume_ott(db::Connection& c, std::string_view token, std::string_view type) {
    auto stored = stored_type_for(type);
    // Unknown types, empty tokens and tokens over 512 bytes are rejected before hashing or
    // querying.
    if (!stored || token.empty() || token.size() > 512) return std::nullopt;
    std::string hash = sha256_hex(token);
    std::string now_text = ts();
    auto r = c.query(
        "SELECT user_id, type, redirect_to FROM auth_one_time_tokens "
        "WHERE token_hash = ? AND used_at IS NULL AND expires_at > ?",
        {hash, now_text});
    // Expired, used or unknown tokens give no row. A token of another type is refused without
    // being marked used, so it stays valid for its real type.
    if (r.rows.empty() || text(r.rows[0][1]) != *stored) return std::nullopt;
    // The used_at IS NULL guard lets only one of two concurrent consumers change the row; the
    // other gets nullopt.
    auto upd = c.query("UPDATE auth_one_time_tokens SET used_at = ? WHERE token_hash = ? AND used_at IS NULL",
                       {now_text, hash});
    if (upd.changes != 1) return std::nullopt;
    OneTimeUse use{text(r.rows[0][0]), *stored, text(r.rows[0][2])};
    // The link reached the mailbox: the address is confirmed. A used reset link retires the
    // other reset links of the account.
    c.query("UPDATE auth_users SET email_confirmed_at = COALESCE(email_confirmed_at, ?) WHERE id = ?",
            {now_text, use.user_id});
    if (use.type == "recovery")
      c.query("UPDATE auth_one_time_tokens SET used_at = ? WHERE user_id = ? AND type = ? AND used_at IS NULL",
              {now_text, use.user_id, std::string("recovery")});
    return use;
  }

  // ---- request helpers ----
  struct Authed {
    std::string user_id, session_id;
  };

  // Only the signature and claims are checked here, not whether the session was revoked. Endpoints
  // that need that call current_user or session_active. for_logout lets an expired but correctly
  // signed token through.
  Authed require_user(const http::Request& req, bool for_logout) {
    std::string token = bearer_of(req);
    if (token.empty()) throw AuthError{401, "no_authorization", "This endpoint requires a valid Bearer token", {}};
    auto check = jwt_verify(token, jwt_key, now_s());
    if (check.status == JwtCheck::malformed || check.status == JwtCheck::bad_signature)
      throw AuthError{403, "bad_jwt", "invalid JWT: unable to parse or verify signature", {}};
    // Signing out with an expired but genuine token still ends the session.
    if (check.status == JwtCheck::expired && !for_logout)
      throw AuthError{403, "bad_jwt", "invalid JWT: token is expired", {}};
    // A validly signed anonymous key has role "anon" and is refused with 401 here, not 403.
    if (claim_string(check.claims, "role") != "authenticated")
      throw AuthError{401, "no_authorization", "This endpoint requires a valid Bearer token", {}};
    Authed a{claim_string(check.claims, "sub"), claim_string(check.claims, "session_id")};
    if (a.user_id.empty() || a.session_id.empty())
      throw AuthError{403, "bad_jwt", "invalid JWT: missing sub or session_id claim", {}};
    return a;
  }

  bool session_active(db::Connection& c, const Authed& a) {
    auto r = c.query("SELECT user_id, revoked_at FROM auth_sessions WHERE id = ?", {a.session_id});
    // The session must exist, belong to the token's subject and not be revoked; any mismatch
    // counts as inactive.
    return !r.rows.empty() && text(r.rows[0][0]) == a.user_id && db::is_null(r.rows[0][1]);
  }

  static json::object parse_body(const http::Request& req) {
    // A missing or whitespace-only body counts as an empty object, so the endpoints then fail on
    // their own missing-field checks.
    if (trim(req.body).empty()) return {};
    boost::system::error_code ec;
    json::value v = json::parse(req.body, ec);
    if (ec || !v.is_object()) throw AuthError{400, "bad_json", "Could not parse request body as JSON", {}};
    return std::move(v.as_object());
  }

  std::string remote(const http::Request& req) const {
    return req.remote_addr.empty() ? std::string("unknown") : req.remote_addr;
  }

  // ---- endpoints ----
  http::Response dispatch(const http::Request& req) {
    std::string_view path = req.path;
    // The prefix is eight characters long. Trailing slashes are stripped but a lone "/" is kept,
    // so "/auth/v1/token/" matches "/token", while "/auth/v1" becomes "" and falls through to 404.
    if (path.rfind("/auth/v1", 0) != 0) throw AuthError{404, "not_found", "Not Found", {}};
    path.remove_prefix(8);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::string& m = req.method;
    auto wrong_method = [] { return AuthError{405, "method_not_allowed", "Method Not Allowed", {}}; };

    if (path == "/token") {
      if (m != "POST") throw wrong_method();
      auto grant = query_param(req.query, "grant_type").value_or("");
      if (grant == "password") return password_grant(req);
      if (grant == "refresh_token") return refresh_grant(req);
      throw AuthError{400, "validation_failed", "Unsupported grant type", {}};
    }
    if (path == "/user") {
      if (m == "GET") return get_user(req);
      if (m == "PUT") return put_user(req);
      throw wrong_method();
    }
    if (path == "/recover") {
      if (m != "POST") throw wrong_method();
      return recover(req);
    }
    if (path == "/verify") {
      if (m == "GET") return verify_link(req);
      if (m == "POST") return verify_post(req);
      throw wrong_method();
    }
    if (path == "/logout") {
      if (m != "POST") throw wrong_method();
      return logout(req);
    }
    if (path == "/signup") {
      if (m != "POST") throw wrong_method();
      // The method is checked before the refusal, so GET /signup gives 405 and POST gives 422.
      throw AuthError{422, "signup_disabled", "Signups not allowed for this instance", {}};
    }
    throw AuthError{404, "not_found", "Not Found", {}};
  }

  http::Response password_grant(const http::Request& req) {
    json::object body = parse_body(req);
    std::string email = normalize_email(body_string(body, "email"));
    std::string password = body_string(body, "password");
    if (email.empty()) throw validation("missing email or phone");
    std::int64_t t = now_s();
    std::string ip_key = remote(req);
    std::string acct_key = email;
    // Blocked callers are turned away before any database lookup or hashing.
    if (login_ip.blocked(ip_key, t) || login_account.blocked(acct_key, t)) throw rate_limited();

    std::optional<UserRow> user;
    {
      auto c = engine.acquire();
      user = load_user(*c, "email", email);
    }
    bool ok = false;
    // When no usable account is found, or the password is empty or too long, the hasher still does
    // a dummy verification. Each failed login therefore costs one hash, whether or not the account
    // exists.
    if (user && !user->password_hash.empty() && !password.empty() && password.size() <= kMaxPasswordBytes) {
      ok = hasher.verify(user->password_hash, password);
    } else {
      hasher.verify_dummy(password.substr(0, kMaxPasswordBytes));
    }
    if (!ok) {
      // A failure is counted against both the address and the account. A success below resets only
      // the account counter.
      login_ip.record(ip_key, t);
      login_account.record(acct_key, t);
      throw invalid_credentials();
    }
    login_account.reset(acct_key);
    // The unconfirmed-address error comes only after the password was verified, so it reveals
    // nothing to someone without the password.
    if (db::is_null(user->confirmed_at)) throw AuthError{400, "email_not_confirmed", "Email not confirmed", {}};
    json::object session = db::with_transaction(engine, true, [&](db::Connection& c) { return open_session(c, user->id); });
    return json_response(200, session);
  }

  http::Response refresh_grant(const http::Request& req) {
    json::object body = parse_body(req);
    std::string token = body_string(body, "refresh_token");
    if (token.empty()) throw validation("refresh_token required");
    std::string hash = sha256_hex(token);

    // Outcome decided inside the transaction; a detected reuse must commit the revocation
    // before the error goes out.
    struct Outcome {
      std::optional<json::object> session;
      std::optional<AuthError> error;
      std::string revoked_session;
    };
    // Flow: unknown hash, or a missing or revoked session, or a missing user, gives not_found. An
    // unrevoked token is rotated into a child token. A recently rotated parent of the newest
    // active token gets that active token back. Any other reuse revokes the whole session.
    Outcome out = db::with_transaction(engine, true, [&](db::Connection& c) -> Outcome {
      auto r = c.query("SELECT id, session_id, revoked, revoked_at FROM auth_refresh_tokens WHERE token_hash = ?", {hash});
      AuthError not_found{400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found", {}};
      if (r.rows.empty()) return {std::nullopt, not_found, {}};
      std::string sid = text(r.rows[0][1]);
      auto s = c.query("SELECT user_id, revoked_at FROM auth_sessions WHERE id = ?", {sid});
      if (s.rows.empty() || !db::is_null(s.rows[0][1])) return {std::nullopt, not_found, {}};
      std::string user_id = text(s.rows[0][0]);
      auto user = load_user(c, "id", user_id);
      if (!user) return {std::nullopt, not_found, {}};
      std::string now_text = ts();

      if (!truthy(r.rows[0][2])) {
        // The revoked = false condition lets only one of two concurrent requests rotate the token.
        // The loser sees zero changes and falls through to the reuse handling below.
        auto upd = c.query("UPDATE auth_refresh_tokens SET revoked = ?, revoked_at = ? WHERE id = ? AND revoked = ?",
                           {true, now_text, text(r.rows[0][0]), false});
        if (upd.changes == 1) {
          std::string child = insert_refresh(c, sid, hash);
          c.query("UPDATE auth_sessions SET refreshed_at = ? WHERE id = ?", {now_text, sid});
          return {session_json(*user, sid, child), std::nullopt, {}};
        }
      }
      // Already rotated. The parent of the active token, presented shortly after the rotation,
      // is a second tab racing the first: answer with the active token.
      auto active = c.query(
          "SELECT id, parent_hash FROM auth_refresh_tokens WHERE session_id = ? AND revoked = ? "
          "ORDER BY created_at DESC",
          {sid, false});
      std::string revoked_at = text(r.rows[0][3]);
      std::string grace_start = ts_in(-cfg.refresh_reuse_grace_seconds);
      // Suppose the grace is 10 s and token A was rotated to B at 12:00:00. A presented at
      // 12:00:05 returns B again. A presented at 12:00:15, or after B has itself been rotated to
      // C, ends the session. An unset revoked_at reads as "" and never earns grace.
      if (!active.rows.empty() && text(active.rows[0][1]) == hash && !revoked_at.empty() && revoked_at >= grace_start) {
        return {session_json(*user, sid, refresh_token_for(text(active.rows[0][0]))), std::nullopt, {}};
      }
      // An older token came back: someone holds a copy. End the whole session.
      revoke_sessions(c, {sid});
      return {std::nullopt, AuthError{400, "refresh_token_already_used", "Invalid Refresh Token: Already Used", {}}, sid};
    });
    // The revocation is remembered in memory only after the transaction returns. From then on,
    // caller_for_token refuses the session's access tokens.
    if (!out.revoked_session.empty()) remember_revoked({out.revoked_session});
    if (out.error) throw *out.error;
    return json_response(200, *out.session);
  }

  // Unlike require_user, this checks the database, so a revoked session or a deleted user is
  // refused here even when the token is still valid.
  UserRow current_user(const Authed& a) {
    auto c = engine.acquire();
    if (!session_active(*c, a))
      throw AuthError{403, "session_not_found", "Session from session_id claim in JWT does not exist", {}};
    auto u = load_user(*c, "id", a.user_id);
    if (!u) throw AuthError{403, "user_not_found", "User from sub claim in JWT does not exist", {}};
    return *u;
  }

  http::Response get_user(const http::Request& req) {
    Authed a = require_user(req, false);
    return json_response(200, user_json(current_user(a)));
  }

  http::Response put_user(const http::Request& req) {
    Authed a = require_user(req, false);
    json::object body = parse_body(req);
    UserRow u = current_user(a);

    std::optional<std::string> new_hash;
    // A null password is treated like an absent one. Otherwise the length is checked in characters
    // first, then in bytes, and the current hash is checked so the password actually changes.
    // Hashing happens before the transaction opens.
    if (auto it = body.find("password"); it != body.end() && !it->value().is_null()) {
      if (!it->value().is_string()) throw validation("password must be a string");
      std::string pw(it->value().as_string());
      if (utf8_length(pw) < 6) throw weak_password();
      if (pw.size() > kMaxPasswordBytes) throw validation("Password is too long.");
      if (!u.password_hash.empty() && hasher.verify(u.password_hash, pw))
        throw AuthError{422, "same_password", "New password should be different from the old password.", {}};
      new_hash = hasher.hash(pw);
    }
    std::optional<json::object> data;
    if (auto it = body.find("data"); it != body.end() && !it->value().is_null()) {
      if (!it->value().is_object()) throw validation("data must be an object");
      data = it->value().as_object();
    }
    // Only a string email that differs after trimming and lowercasing is refused; sending the
    // current address, or a non-string, is ignored.
    if (auto it = body.find("email"); it != body.end() && it->value().is_string() &&
                                      normalize_email(it->value().as_string()) != u.email)
      throw AuthError{422, "email_change_not_supported", "Changing the e-mail address is not supported", {}};

    UserRow updated = db::with_transaction(engine, true, [&](db::Connection& c) {
      std::string now_text = ts();
      if (new_hash)
        c.query("UPDATE auth_users SET password_hash = ?, updated_at = ? WHERE id = ?", {*new_hash, now_text, u.id});
      if (data) {
        // The row is reloaded inside the transaction, so metadata is merged onto the stored state
        // rather than onto the copy read before hashing.
        auto cur = load_user(c, "id", u.id);
        json::object meta = cur ? cur->metadata : json::object{};
        db::Value full_name = cur ? cur->full_name : db::Value{};
        for (auto& kv : *data) {
          if (kv.key() == "full_name") {
            // full_name goes to its own column and not into the metadata JSON. A non-string value,
            // including null, clears it.
            full_name = kv.value().is_string() ? db::Value{std::string(kv.value().as_string())} : db::Value{};
            continue;
          }
          // A null value deletes its key, and any other value replaces it. The size limit applies
          // to the merged result.
          if (kv.value().is_null()) meta.erase(kv.key());
          else meta[kv.key()] = kv.value();
        }
        std::string meta_text = json::serialize(meta);
        if (meta_text.size() > kMaxMetadataBytes) throw validation("user metadata is too large");
        c.query("UPDATE auth_users SET user_metadata = ?, full_name = ?, updated_at = ? WHERE id = ?",
                {meta_text, full_name, now_text, u.id});
      }
      auto fresh = load_user(c, "id", u.id);
      if (!fresh) throw AuthError{404, "user_not_found", "User not found", {}};
      return *fresh;
    });
    return json_response(200, user_json(updated));
  }

  std::string reset_mail_text(const std::string& name, const std::string& link) const {
    // A validity of 120 minutes or more that is a whole number of hours is given in hours. For
    // example, 7200 s reads "2 Stunden", while 3600 s reads "60 Minuten" and 5400 s reads "90
    // Minuten".
    int minutes = cfg.recovery_ttl_seconds / 60;
    std::string validity = minutes >= 120 && minutes % 60 == 0 ? std::to_string(minutes / 60) + " Stunden"
                                                                 : std::to_string(minutes) + " Minuten";
    std::string greeting = name.empty() ? "Hallo," : "Hallo " + name + ",";
    return greeting +
           "\n\nfür dein Kontorra-Konto wurde ein neues Passwort angefordert. Über diesen Link legst du es fest:\n\n" +
           link + "\n\nDer Link ist " + validity + " gültig und funktioniert nur einmal.\n\n" +
           "Falls du das nicht angefordert hast, kannst du diese E-Mail ignorieren – dein bisheriges Passwort "
           "bleibt gültig.\n\nViele Grüße\nKontorra\n";
  }

  std::string link_for(const std::string& token, const std::string& type, const std::string& redirect) const {
    // The token and redirect are URL-encoded but type is appended as given.
    return cfg.public_url + "/auth/v1/verify?token=" + url_encode(token) + "&type=" + type +
           "&redirect_to=" + url_encode(redirect);
  }

  // Issues a recovery link and returns it with the account's name (empty link: no account).
  std::pair<std::string, std::string> recovery_link(const std::string& email, const std::string& redirect_wanted) {
    // The redirect is sanitized before it is stored with the token, so verify_link re-checks an
    // address that already passed this filter.
    std::string redirect = safe_redirect(redirect_wanted, cfg.public_url, cfg.allowed_redirect_origins);
    return db::with_transaction(engine, true, [&](db::Connection& c) -> std::pair<std::string, std::string> {
      auto u = load_user(c, "email", email);
      if (!u) return {"", ""};
      std::string token = issue_ott(c, u->id, "recovery", cfg.recovery_ttl_seconds, redirect);
      return {link_for(token, "recovery", redirect), text(u->full_name)};
    });
  }

  http::Response recover(const http::Request& req) {
    json::object body = parse_body(req);
    std::string email = normalize_email(body_string(body, "email"));
    // A redirect_to in the query string takes precedence over one in the body.
    std::string redirect = query_param(req.query, "redirect_to").value_or(body_string(body, "redirect_to"));
    std::int64_t t = now_s();
    // The answer is the same whatever happens, so that it reveals no account; limits only
    // decide whether a mail goes out.
    if (email.empty() || !valid_email(email) || !recover_ip.allow(remote(req), t)) return json_response(200, json::object{});
    if (recover_account.blocked(email, t)) return json_response(200, json::object{});
    auto [link, name] = recovery_link(email, redirect);
    if (!link.empty()) {
      recover_account.record(email, t);
      try {
        mailer.send(mail::Message{email, "Passwort zurücksetzen", reset_mail_text(name, link)});
      } catch (const std::exception&) {
        // The warning leaves out the address and the error text.
        log::warn("password reset mail could not be sent");
      }
    }
    return json_response(200, json::object{});
  }

  http::Response see_other(const std::string& location) {
    http::Response r;
    r.status = 303;
    r.headers.push_back({"Location", location});
    // The Location carries tokens in the fragment. no-referrer keeps the verify URL, with its
    // token in the query, out of the Referer sent to the target.
    r.headers.push_back({"Referrer-Policy", "no-referrer"});
    add_common_headers(r);
    return r;
  }

  // A successful link consumes the one-time token and opens a session in the same transaction,
  // then redirects with the session in the URL fragment. Every failure, including a user deleted
  // after the token was issued, becomes the same otp_expired redirect to the sanitized fallback.
  http::Response verify_link(const http::Request& req) {
    std::string token = query_param(req.query, "token").value_or("");
    std::string type = query_param(req.query, "type").value_or("");
    std::string fallback = safe_redirect(query_param(req.query, "redirect_to").value_or(""), cfg.public_url,
                                         cfg.allowed_redirect_origins);
    std::optional<std::pair<json::object, std::string>> ok;
    try {
      ok = db::with_transaction(engine, true, [&](db::Connection& c) -> std::optional<std::pair<json::object, std::string>> {
        auto use = consume_ott(c, token, type);
        if (!use) return std::nullopt;
        return std::make_pair(open_session(c, use->user_id), use->redirect_to);
      });
    } catch (const AuthError&) {
      ok.reset();
    }
    if (!ok) {
      return see_other(fallback + "#error=access_denied&error_code=otp_expired&error_description=" +
                      url_encode("Email link is invalid or has expired"));
    }
    const json::object& s = ok->first;
    // The address stored with the token wins over the one in the link.
    std::string target = ok->second.empty() ? fallback
                                            : safe_redirect(ok->second, cfg.public_url, cfg.allowed_redirect_origins);
    std::string frag = "#access_token=" + std::string(s.at("access_token").as_string()) +
                       "&expires_at=" + std::to_string(s.at("expires_at").as_int64()) +
                       "&expires_in=" + std::to_string(s.at("expires_in").as_int64()) +
                       "&refresh_token=" + std::string(s.at("refresh_token").as_string()) +
                       "&token_type=bearer&type=" + url_encode(type);
    return see_other(target + frag);
  }

  // The body field token_hash is handed to consume_ott as the raw token, which it hashes. Unlike
  // verify_link, a failure answers 403 JSON instead of redirecting.
  http::Response verify_post(const http::Request& req) {
    json::object body = parse_body(req);
    std::string token = body_string(body, "token_hash");
    std::string type = body_string(body, "type");
    if (token.empty()) throw validation("Verify requires a token_hash");
    if (!stored_type_for(type)) throw validation("Verify requires a verification type");
    auto session = db::with_transaction(engine, true, [&](db::Connection& c) -> std::optional<json::object> {
      auto use = consume_ott(c, token, type);
      if (!use) return std::nullopt;
      return open_session(c, use->user_id);
    });
    if (!session) throw otp_invalid();
    return json_response(200, *session);
  }

  http::Response logout(const http::Request& req) {
    // The scope is validated before authentication. "local" ends only the current session,
    // "others" ends every other active session of the user, and "global", the default, ends all of
    // them.
    std::string scope = query_param(req.query, "scope").value_or("global");
    if (scope != "global" && scope != "local" && scope != "others")
      throw validation("Unsupported logout scope");
    // Expired tokens are accepted here, so a client can still end a session whose access token has
    // lapsed.
    Authed a = require_user(req, true);
    auto ids = db::with_transaction(engine, true, [&](db::Connection& c) {
      std::vector<std::string> ids;
      if (scope == "local") {
        auto r = c.query("SELECT id FROM auth_sessions WHERE id = ? AND user_id = ? AND revoked_at IS NULL",
                         {a.session_id, a.user_id});
        for (auto& row : r.rows) ids.push_back(text(row[0]));
      } else {
        auto r = c.query("SELECT id FROM auth_sessions WHERE user_id = ? AND revoked_at IS NULL", {a.user_id});
        for (auto& row : r.rows)
          if (scope == "global" || text(row[0]) != a.session_id) ids.push_back(text(row[0]));
      }
      revoke_sessions(c, ids);
      return ids;
    });
    // Only ids that were still active get remembered. The 204 carries no body.
    remember_revoked(ids);
    http::Response r;
    r.status = 204;
    add_common_headers(r);
    return r;
  }
};

// ---------------------------------------------------------------------------------------------

AuthService::AuthService(db::Engine& engine, const Registry& reg, changes::Bus& bus, mail::Mailer& mailer,
                         AuthConfig cfg)
    : impl_(std::make_unique<Impl>(engine, reg, bus, mailer, cfg)), cfg_(impl_->cfg) {}

AuthService::~AuthService() = default;

http::Response AuthService::handle(const http::Request& req) {
  try {
    return impl_->dispatch(req);
  } catch (const AuthError& e) {
    return error_response(e);
  } catch (const ApiError& e) {
    // An error code made only of lowercase letters and underscores is passed to the client.
    // Anything else, such as a numeric database code, is reported as validation_failed on a 4xx.
    // On a 5xx it is logged as "database error" and the client gets a generic 500.
    bool word = !e.code.empty() && std::all_of(e.code.begin(), e.code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
    if (e.status >= 400 && e.status < 500)
      return error_response({e.status, word ? e.code : "validation_failed", e.what(), {}});
    log::error("auth request failed: " + (word ? e.code : std::string("database error")));
    return error_response({500, "unexpected_failure", "Unexpected failure, please try again later", {}});
  } catch (const std::exception&) {
    log::error("auth request failed");
    return error_response({500, "unexpected_failure", "Unexpected failure, please try again later", {}});
  }
}

// Expired or otherwise invalid tokens throw 401. An anonymous key yields the default, anonymous
// Caller. A revoked session is reported as an expired JWT, and the check uses only the in-memory
// set, without a database query.
access::Caller AuthService::caller_for_token(std::string_view jwt) const {
  auto check = jwt_verify(jwt, impl_->jwt_key, impl_->now_s());
  if (check.status == JwtCheck::expired) throw ApiError(401, "PGRST301", "JWT expired");
  if (check.status != JwtCheck::ok) throw ApiError(401, "PGRST301", "invalid JWT");
  std::string role = claim_string(check.claims, "role");
  access::Caller c;
  if (role == "anon") return c;
  if (role != "authenticated") throw ApiError(401, "PGRST301", "invalid JWT");
  c.kind = access::Caller::user;
  c.user_id = claim_string(check.claims, "sub");
  c.session_id = claim_string(check.claims, "session_id");
  c.email = claim_string(check.claims, "email");
  if (c.user_id.empty() || c.session_id.empty()) throw ApiError(401, "PGRST301", "invalid JWT");
  if (impl_->is_revoked(c.session_id)) throw ApiError(401, "PGRST301", "JWT expired");
  if (auto it = check.claims.find("app_metadata"); it != check.claims.end() && it->value().is_object()) {
    auto& am = it->value().as_object();
    auto o = am.find("instance_owner");
    // Instance-owner rights come only from a boolean true in the signed app_metadata claim.
    c.instance_owner = o != am.end() && o->value().is_bool() && o->value().as_bool();
  }
  return c;
}

// An apikey header, when present, must be a valid anonymous key. A bearer token then decides the
// caller. With neither header the request is refused, and with only the apikey it runs as
// anonymous.
access::Caller AuthService::caller_for(const http::Request& req) const {
  std::string_view apikey = header_of(req, "apikey");
  if (!apikey.empty()) {
    auto check = jwt_verify(trim(apikey), impl_->jwt_key, impl_->now_s());
    if (check.status != JwtCheck::ok || claim_string(check.claims, "role") != "anon")
      throw ApiError(401, "PGRST301", "Invalid API key");
  }
  std::string token = bearer_of(req);
  if (!token.empty()) return caller_for_token(token);
  if (apikey.empty()) throw ApiError(401, "PGRST301", "No API key found in request");
  return access::Caller{};
}

std::string AuthService::anon_key() const { return impl_->anon; }

// Email is normalised and validated, and the password, if any, is hashed before the transaction.
// Inside it, a duplicate address gives 422, the row is inserted, and every account_created hook
// runs as the server caller on the same connection. Recorded changes reach the bus only after the
// transaction returns.
std::string AuthService::create_user(const std::string& email_in, const std::optional<std::string>& password,
                                     bool instance_owner, const std::string& full_name) {
  std::string email = normalize_email(email_in);
  if (!valid_email(email)) throw ApiError(400, "validation_failed", "Unable to validate email address: invalid format");
  std::optional<std::string> hash;
  if (password) {
    if (utf8_length(*password) < 6) throw ApiError(422, "weak_password", "Password should be at least 6 characters.");
    if (password->size() > kMaxPasswordBytes) throw ApiError(422, "weak_password", "Password is too long.");
    hash = impl_->hasher.hash(*password);
  }
  std::string id = new_id();
  changes::Recorder recorder;
  db::with_transaction(impl_->engine, true, [&](db::Connection& c) {
    // The recorder is cleared inside the lambda, so each run of the transaction starts with no
    // recorded changes.
    recorder.clear();
    if (!c.query("SELECT id FROM auth_users WHERE email = ?", {email}).rows.empty())
      throw ApiError(422, "email_exists", "A user with this email address has already been registered");
    std::string now_text = impl_->ts();
    c.query(
        "INSERT INTO auth_users (id, email, password_hash, is_instance_owner, email_confirmed_at, created_at, "
        "updated_at, last_sign_in_at, full_name, user_metadata) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)",
        {id, email, hash ? db::Value{*hash} : db::Value{}, instance_owner,
         hash ? db::Value{now_text} : db::Value{}, now_text, now_text,
         full_name.empty() ? db::Value{} : db::Value{full_name}, std::string("{}")});
    json::object user{{"id", id},
                      {"email", email},
                      {"full_name", full_name},
                      {"is_instance_owner", instance_owner},
                      {"created_at", now_text}};
    access::Caller server = access::Caller::server_caller();
    Context ctx{server, c, impl_->reg.catalog, recorder};
    for (auto& hook : impl_->reg.account_created) hook(ctx, user);
  });
  recorder.flush(impl_->bus);
  return id;
}

std::string AuthService::password_link(const std::string& email, const std::string& redirect_to) {
  auto [link, name] = impl_->recovery_link(normalize_email(email), redirect_to);
  // Unlike recover, a missing account is reported here, with 404.
  if (link.empty()) throw ApiError(404, "user_not_found", "User not found");
  return link;
}

std::optional<std::string> AuthService::user_id_by_email(const std::string& email) const {
  auto c = impl_->engine.acquire();
  auto r = c->query("SELECT id FROM auth_users WHERE email = ?", {normalize_email(email)});
  if (r.rows.empty()) return std::nullopt;
  return text(r.rows[0][0]);
}

std::string AuthService::issue_one_time_token(const std::string& user_id, const std::string& type, int ttl_seconds,
                                              const std::string& redirect_to) {
  // Only the three stored types are accepted here, even though consume accepts the aliases "email"
  // and "signup". An empty redirect stays empty and is stored as NULL.
  if (type != "recovery" && type != "magiclink" && type != "invite")
    throw std::invalid_argument("unknown one-time token type");
  std::string redirect =
      redirect_to.empty() ? "" : safe_redirect(redirect_to, impl_->cfg.public_url, impl_->cfg.allowed_redirect_origins);
  return db::with_transaction(impl_->engine, true, [&](db::Connection& c) {
    return impl_->issue_ott(c, user_id, type, ttl_seconds, redirect);
  });
}

std::optional<AuthService::OneTimeUse> AuthService::consume_one_time_token(std::string_view token,
                                                                            std::string_view type) {
  return db::with_transaction(impl_->engine, true, [&](db::Connection& c) { return impl_->consume_ott(c, token, type); });
}

json::object AuthService::start_session(const std::string& user_id) {
  try {
    return db::with_transaction(impl_->engine, true, [&](db::Connection& c) { return impl_->open_session(c, user_id); });
  } catch (const AuthError& e) {
    // Inside the data API, session errors such as a missing user are rethrown as ApiError with the
    // same status and code.
    throw ApiError(e.status, e.code, e.message);
  }
}

// The same length limits apply as in put_user, but there is no same-password check, and existing
// sessions are not revoked. An unknown user id gives 404 because the update changes no row.
void AuthService::set_password(const std::string& user_id, const std::string& password) {
  if (utf8_length(password) < 6) throw ApiError(422, "weak_password", "Password should be at least 6 characters.");
  if (password.size() > kMaxPasswordBytes) throw ApiError(422, "weak_password", "Password is too long.");
  std::string hash = impl_->hasher.hash(password);
  db::with_transaction(impl_->engine, true, [&](db::Connection& c) {
    auto r = c.query("UPDATE auth_users SET password_hash = ?, updated_at = ? WHERE id = ?", {hash, impl_->ts(), user_id});
    if (r.changes != 1) throw ApiError(404, "user_not_found", "User not found");
  });
}

}  // namespace kt::auth
