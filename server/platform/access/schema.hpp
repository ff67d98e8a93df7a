#pragma once
// The tenant tables: workspaces, their members and roles, and the instance-wide settings.
#include <optional>
#include <string>

#include "platform/core/registry.hpp"

namespace kt::access {

void register_schema(Registry& reg);

// Instance-wide settings (server-only table `instance_settings`).
std::optional<json::value> instance_setting(db::Connection& conn, std::string_view key);
void set_instance_setting(db::Connection& conn, std::string_view key, const json::value& value);

// Who may create workspaces: the instance owner always; everybody else according to the
// instance setting "workspace_creation" (see docs/access.md).
bool may_create_workspace(db::Connection& conn, Caller& caller);

// Refuses (400) a role that belongs to another workspace than the membership or invitation.
void check_role_of_workspace(db::Connection& conn, std::string_view role_id, std::string_view workspace_id);

// Values of workspaces.kind.
bool valid_workspace_kind(std::string_view kind);

}  // namespace kt::access
