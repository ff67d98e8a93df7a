#pragma once
// Memberships of the caller and the built-in roles they refer to.
#include <string>
#include <string_view>

#include "platform/access/caller.hpp"
#include "platform/db/engine.hpp"

namespace kt::access {

// The built-in roles have fixed ids so that every instance (and every engine) agrees on them.
inline constexpr std::string_view kOwnerRoleId = "00000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kAdminRoleId = "00000000-0000-4000-8000-000000000002";
inline constexpr std::string_view kMemberRoleId = "00000000-0000-4000-8000-000000000003";
inline constexpr std::string_view kGuestRoleId = "00000000-0000-4000-8000-000000000004";

// Id of a built-in role by key ("owner", "admin", "member", "guest"); empty when unknown.
std::string_view builtin_role_id(std::string_view key);

// Fills caller.memberships from the active memberships with their roles (users only).
void load_memberships(db::Connection& conn, Caller& caller);
// Loads the memberships unless they are loaded already.
void ensure_memberships(db::Connection& conn, Caller& caller);

// Is the caller the owner (built-in owner role) of the workspace?
bool is_owner(const Caller& caller, std::string_view workspace_id);

}  // namespace kt::access
