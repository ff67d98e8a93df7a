#pragma once
// Who is asking. Every request and every procedure runs with a Caller; default is deny.
#include <boost/json.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/catalog/catalog.hpp"

namespace kt::access {

namespace json = boost::json;

// One active membership with its role's permissions (area → actions, "*" wildcards).
struct Membership {
  std::string workspace_id;
  std::string role_id;
  std::string role_key;      // "owner", "admin", "member", "guest" or a workspace role's key
  json::object permissions;
};

struct Caller {
  enum Kind { anonymous, user, server } kind = anonymous;
  std::string user_id;        // for kind == user
  std::string session_id;
  std::string email;
  bool instance_owner = false;

  // Active memberships, loaded once per request (lazily) by the access layer.
  std::shared_ptr<const std::vector<Membership>> memberships;

  bool is_user() const { return kind == user; }
  bool is_server() const { return kind == server; }
  static Caller server_caller() { Caller c; c.kind = server; return c; }

  const Membership* membership(std::string_view workspace_id) const;
  // Does the role permit `action` ("view", "create", "edit", "delete", "finalize") in `area`?
  bool can(std::string_view workspace_id, std::string_view area, std::string_view action) const;
  // Workspaces where the caller may do `action` in `area` (area "" = any active membership).
  std::vector<std::string> workspaces_with(std::string_view area, std::string_view action) const;
};

bool permits(const json::object& permissions, std::string_view area, std::string_view action);

// Maps a REST action to the role action word.
std::string_view action_word(catalog::Action a);

}  // namespace kt::access
