#pragma once
// Ready-made row policies. Each returns a catalog::Policy.
#include <string>

#include "platform/access/caller.hpp"

namespace kt::access {

// Rows of workspaces where the caller is an active member whose role permits the area/action.
// `column` names the column holding the workspace id ("id" for the workspaces table itself).
// area "" means: any active member (reads) — writes then need the area "settings".
catalog::Policy workspace_rows(std::string area, std::string column = "workspace_id");
// Rows whose `column` equals the caller's user id.
catalog::Policy own_rows(std::string column = "user_id");
// Rows reached through a parent: allowed when the parent row (via fk column) is allowed for the
// same action (insert/update/delete of a child count as update of the parent).
catalog::Policy parent_rows(std::string fk_column, std::string parent_table, const catalog::Catalog* cat);
// Readable by every signed-in user, writable only by the instance owner.
catalog::Policy instance_rows();
// Never reachable by users (server code uses Caller::server_caller()).
catalog::Policy server_only();

// "alias"."column" IN (?,?,…) over the ids; an empty list denies ("1=0").
catalog::Predicate in_list(std::string_view alias, std::string_view column, const std::vector<std::string>& ids);
// "alias"."column" quoted for use in a predicate (names come from code, never from requests).
std::string qualified(std::string_view alias, std::string_view column);

}  // namespace kt::access
