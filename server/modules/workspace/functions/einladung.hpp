#pragma once
// Server function "einladung": mails invitation links and lets the invited person accept them.
//
//  "senden"   {invitation_id, account_id?, app_url}   signed-in member with settings/create
//             A fresh random token replaces any earlier one (older links stop working); only its
//             SHA-256 is stored. The link leads to app_url when that is the public URL's origin or
//             an allowed origin, else to the public URL. The mail goes through the system mailer;
//             account_id (the workspace mail account chosen in the page) is accepted but not used
//             until workspace mail accounts can send.
//  "info"     {token}                                 public key only
//  "annehmen" {token, passwort, name}                 public key only
//             Creates the account for a new address, or admits the existing account without
//             touching its password; adds the membership and marks the invitation accepted, all in
//             one write transaction, so that of two concurrent accepts exactly one wins.
//
// The function needs the instance's accounts and mailer, so the instance registers it once those
// exist (after the module schema).
#include <chrono>
#include <string>

#include "platform/auth/auth.hpp"
#include "platform/core/registry.hpp"
#include "platform/mail/mailer.hpp"

namespace kt::modules::workspace {

struct EinladungOptions {
  std::chrono::seconds validity = std::chrono::hours(24 * 7);  // how long a mailed link holds
};

void register_einladung(Registry& reg, auth::AuthService& accounts, mail::Mailer& mailer, EinladungOptions opt = {});

// Texts the page shows as they are.
inline constexpr std::string_view kEinladungAbgelaufen = "Diese Einladung ist abgelaufen. Bitte deinen Admin um eine neue.";
inline constexpr std::string_view kEinladungAngenommen =
    "Diese Einladung wurde bereits angenommen. Bitte melde dich einfach an.";
inline constexpr std::string_view kEinladungUngueltig =
    "Dieser Einladungslink ist ungültig. Bitte deinen Admin um eine neue Einladung.";

// The invitation mail (pure, for tests): subject „<workspace>" and the link.
mail::Message invitation_mail(const std::string& to, const std::string& workspace_name, const std::string& inviter,
                              const std::string& link, const std::string& valid_until);

// Where links lead: the origin of app_url when it is the public URL's origin or an allowed one,
// else the public URL (no trailing slash).
std::string invitation_base(std::string_view app_url, std::string_view public_url,
                            const std::vector<std::string>& allowed_origins);

}  // namespace kt::modules::workspace
