#pragma once
// Accounts, sessions and tokens, and the /auth/v1 endpoints the official client speaks.
//
// Tokens:
//  - access tokens: HS256 JWTs signed with the per-instance secret DATA/secrets/jwt_secret;
//  - refresh tokens: opaque; the database keeps only their SHA-256. The token of a refresh row
//    is derived from the row id with a key derived from the instance secret, so the server can
//    hand the active token of a session out again when a tab presents its just-rotated parent
//    (two tabs refreshing at once) without ever storing a token in the clear;
//  - one-time tokens (recovery, magic link, invite): 32 random bytes, base64url. This value is
//    what a mail link carries (GET /verify?token=…) and what the client sends as "token_hash"
//    (POST /verify): it is the hash in the protocol's sense, a secret the user holds. The
//    database keeps SHA-256 of it, so a copy of the database holds no usable link.
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/access/caller.hpp"
#include "platform/changes/change.hpp"
#include "platform/core/registry.hpp"
#include "platform/db/engine.hpp"
#include "platform/http/types.hpp"
#include "platform/mail/mailer.hpp"

namespace kt::auth {

namespace json = boost::json;

struct AuthConfig {
  std::filesystem::path data_dir;          // secrets live in data_dir/secrets
  std::string public_url;                  // base URL of this instance, e.g. https://api.firma.de
  int access_ttl_seconds = 3600;
  int recovery_ttl_seconds = 3600;
  // How long after a rotation the rotated (parent) token still yields the active session.
  int refresh_reuse_grace_seconds = 60;
  // Further origins (besides public_url's) that mail links may redirect to, e.g. the page's.
  std::vector<std::string> allowed_redirect_origins;
  int login_failure_limit = 10;            // failed sign-ins per address and per account …
  int login_failure_window_seconds = 300;  // … within this window
  int recover_mails_per_hour = 5;          // reset mails per account
  int recover_requests_per_hour = 30;      // reset requests per remote address
  unsigned long long pwhash_opslimit = 0;  // Argon2id cost; 0 = libsodium's interactive limits
  std::size_t pwhash_memlimit = 0;
  std::function<std::chrono::system_clock::time_point()> clock;  // empty = system clock
};

// Server-only account tables and their migrations.
void register_schema(Registry& reg);

class AuthService {
 public:
  AuthService(db::Engine& engine, const Registry& reg, changes::Bus& bus, mail::Mailer& mailer, AuthConfig cfg);
  ~AuthService();
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // Every request whose path starts with /auth/v1. Never throws.
  http::Response handle(const http::Request& req);

  // Who is calling: a user access token as bearer → user; the public key as bearer, or no
  // bearer but a valid apikey → anonymous. Throws ApiError 401 "PGRST301" for a bad or expired
  // token, a bad apikey, or a request carrying neither.
  access::Caller caller_for(const http::Request& req) const;
  access::Caller caller_for_token(std::string_view jwt) const;
  std::string anon_key() const;

  // Creates an account (email trimmed and lower-cased); runs the account-created hooks in the
  // same transaction. With a password the address counts as confirmed, without one it is
  // confirmed when a mailed link is used. Throws ApiError 422 email_exists / weak_password,
  // 400 validation_failed for a malformed address.
  std::string create_user(const std::string& email, const std::optional<std::string>& password,
                          bool instance_owner, const std::string& full_name = "");
  // One-time recovery link (GET /auth/v1/verify…) for the account, e.g. for the first owner.
  std::string password_link(const std::string& email, const std::string& redirect_to);
  std::optional<std::string> user_id_by_email(const std::string& email) const;

  // One-time tokens for other flows (invitations): returns the token a link carries.
  // type: "recovery" | "magiclink" | "invite".
  std::string issue_one_time_token(const std::string& user_id, const std::string& type, int ttl_seconds,
                                   const std::string& redirect_to = "");
  struct OneTimeUse {
    std::string user_id;
    std::string type;
    std::string redirect_to;
  };
  // Marks the token used; nullopt when unknown, used, expired or of another type.
  std::optional<OneTimeUse> consume_one_time_token(std::string_view token, std::string_view type);
  // A fresh session for the user, as the token endpoint returns it (session JSON with user).
  json::object start_session(const std::string& user_id);
  // Sets a password (422 weak_password when too short).
  void set_password(const std::string& user_id, const std::string& password);

  const AuthConfig& config() const { return cfg_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  AuthConfig cfg_;
};

}  // namespace kt::auth
