/*
 * Decides what a Caller may do from its loaded memberships. permits reads one role's area →
 * actions object, Caller::can applies it to a single workspace, and workspaces_with collects the
 * workspace ids that row policies turn into IN lists. A user whose memberships were never loaded
 * is treated as having none.
 */
#include "platform/access/caller.hpp"

#include <algorithm>

namespace kt::access {

namespace {

// A value that is not an array grants nothing. Non-string entries are skipped, so [1,"edit"] still
// grants "edit".
bool list_allows(const json::value& v, std::string_view action) {
  const auto* arr = v.if_array();
  if (!arr) return false;
  for (const auto& a : *arr) {
    const auto* s = a.if_string();
    if (s && (*s == "*" || *s == action)) return true;
  }
  return false;
}

}  // namespace

bool permits(const json::object& permissions, std::string_view area, std::string_view action) {
  // The key "*" stands for full access, whatever its list says.
  if (permissions.contains("*")) return true;
  if (area.empty()) return false;
  auto it = permissions.find(area);
  if (it == permissions.end()) return false;
  return list_allows(it->value(), action);
}

std::string_view action_word(catalog::Action a) {
  switch (a) {
    case catalog::Action::select: return "view";
    case catalog::Action::insert: return "create";
    case catalog::Action::update: return "edit";
    case catalog::Action::del: return "delete";
  }
  // Reached only for a value outside the four enumerators; it falls back to the least powerful
  // word.
  return "view";
}

const Membership* Caller::membership(std::string_view workspace_id) const {
  if (!memberships) return nullptr;
  for (const auto& m : *memberships)
    if (m.workspace_id == workspace_id) return &m;
  return nullptr;
}

bool Caller::can(std::string_view workspace_id, std::string_view area, std::string_view action) const {
  if (kind == server) return true;
  if (kind != user) return false;
  const Membership* m = membership(workspace_id);
  if (!m) return false;
  // An empty area means that active membership alone is enough.
  if (area.empty()) return true;
  return permits(m->permissions, area, action);
}

std::vector<std::string> Caller::workspaces_with(std::string_view area, std::string_view action) const {
  std::vector<std::string> out;
  if (kind != user || !memberships) return out;
  for (const auto& m : *memberships) {
    if (area.empty() || permits(m.permissions, area, action)) out.push_back(m.workspace_id);
  }
  // Sorting and removing duplicates give a stable id order, so the generated IN (?,…) list and its
  // parameters come out the same on every call.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kt::access
