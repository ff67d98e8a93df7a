/*
 * Loads a user caller's active memberships from workspace_members joined with roles and stores
 * them on the Caller, where can and workspaces_with read them. ensure_memberships runs the query
 * at most once per Caller. builtin_role_id and is_owner tie role keys and ownership to the fixed
 * built-in role ids.
 */
#include "platform/access/memberships.hpp"

namespace kt::access {

std::string_view builtin_role_id(std::string_view key) {
  if (key == "owner") return kOwnerRoleId;
  if (key == "admin") return kAdminRoleId;
  if (key == "member") return kMemberRoleId;
  if (key == "guest") return kGuestRoleId;
  return {};
}

void load_memberships(db::Connection& conn, Caller& caller) {
  auto list = std::make_shared<std::vector<Membership>>();
  // Non-users and users without an id still end up with an empty, non-null list.
  if (caller.kind == Caller::user && !caller.user_id.empty()) {
    auto r = conn.query(
        "SELECT m.workspace_id, m.role_id, r.key, r.permissions FROM workspace_members m "
        "JOIN roles r ON r.id = m.role_id WHERE m.user_id = ? AND m.status = 'active'",
        {caller.user_id});
    for (const auto& row : r.rows) {
      Membership m;
      auto text = [&](std::size_t i) -> std::string {
        // A non-text cell, such as a NULL, reads as an empty string instead of throwing.
        const auto* s = std::get_if<std::string>(&row[i]);
        return s ? *s : std::string();
      };
      m.workspace_id = text(0);
      m.role_id = text(1);
      m.role_key = text(2);
      // A damaged permissions value grants nothing rather than failing the request.
      boost::system::error_code ec;
      auto v = json::parse(text(3), ec);
      if (!ec && v.is_object()) m.permissions = std::move(v.as_object());
      list->push_back(std::move(m));
    }
  }
  caller.memberships = std::move(list);
}

void ensure_memberships(db::Connection& conn, Caller& caller) {
  // Loads only when no list is attached yet, so later calls on the same Caller reuse the first
  // result.
  if (caller.kind == Caller::user && !caller.memberships) load_memberships(conn, caller);
}

bool is_owner(const Caller& caller, std::string_view workspace_id) {
  if (caller.kind != Caller::user) return false;
  const Membership* m = caller.membership(workspace_id);
  // Ownership is decided by role id, so a workspace role whose key happens to be "owner" does not
  // count.
  return m && m->role_id == kOwnerRoleId;
}

}  // namespace kt::access
