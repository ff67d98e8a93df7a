/*
 * Builds row policies as closures that return SQL predicates for a caller, action and table alias.
 * Server callers always get allow and non-users get deny. Otherwise the caller's memberships
 * become an IN list, an equality on the user id, or a subquery through a parent table's own
 * policy.
 */
#include "platform/access/policies.hpp"


namespace kt::access {

using catalog::Action;
using catalog::Predicate;

// With an empty alias only the quoted column is returned, for example "id" instead of t."id".
std::string qualified(std::string_view alias, std::string_view column) {
  std::string out;
  if (!alias.empty()) {
    out += alias;
    out += '.';
  }
  out += '"';
  out += column;
  out += '"';
  return out;
}

// For example, alias t, column workspace_id and ids {"wa","wc"} give t."workspace_id" IN (?,?)
// with parameters "wa" and "wc". An empty list returns deny instead of the invalid text IN ().
Predicate in_list(std::string_view alias, std::string_view column, const std::vector<std::string>& ids) {
  if (ids.empty()) return Predicate::deny();
  Predicate p;
  p.sql = qualified(alias, column) + " IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    p.sql += i ? ",?" : "?";
    p.params.emplace_back(ids[i]);
  }
  p.sql += ")";
  return p;
}

catalog::Policy workspace_rows(std::string area, std::string column) {
  return [area, column](const Caller& c, Action a, std::string_view alias) -> Predicate {
    if (c.is_server()) return Predicate::allow();
    if (!c.is_user()) return Predicate::deny();
    std::vector<std::string> ids;
    if (area.empty()) {
      // With area "" any membership allows reads, but writes need the matching action word in the
      // area "settings", for example "edit" for an update.
      ids = a == Action::select ? c.workspaces_with("", "") : c.workspaces_with("settings", action_word(a));
    } else {
      ids = c.workspaces_with(area, action_word(a));
    }
    return in_list(alias, column, ids);
  };
}

catalog::Policy own_rows(std::string column) {
  return [column](const Caller& c, Action, std::string_view alias) -> Predicate {
    if (c.is_server()) return Predicate::allow();
    if (!c.is_user() || c.user_id.empty()) return Predicate::deny();
    return Predicate{qualified(alias, column) + " = ?", {c.user_id}};
  };
}

catalog::Policy parent_rows(std::string fk_column, std::string parent_table, const catalog::Catalog* cat) {
  return [fk_column, parent_table, cat](const Caller& c, Action a, std::string_view alias) -> Predicate {
    if (c.is_server()) return Predicate::allow();
    if (!c.is_user() || !cat) return Predicate::deny();
    const catalog::Table* parent = cat->find(parent_table);
    if (!parent || !parent->policy) return Predicate::deny();
    // Writing a child counts as editing its parent.
    Action pa = a == Action::select ? Action::select : Action::update;
    // Nested parents get distinct aliases derived from the child's alias.
    std::string palias = std::string("p_") + std::string(alias);
    // The parent policy is called with this derived alias. A chain of parent_rows therefore
    // produces p_t, p_p_t and so on without clashes.
    Predicate pp = parent->policy(c, pa, palias);
    if (pp.denies_all()) return Predicate::deny();
    // A parent with a composite key, or without a declared key, is joined through its "id" column.
    std::string ref = parent->primary_key.size() == 1 ? parent->primary_key[0] : "id";
    Predicate p;
    // For example, alias t, fk project_id and parent projects give t."project_id" IN (SELECT
    // p_t."id" FROM "projects" p_t WHERE <parent sql>). The parent's parameters carry over in the
    // same order.
    p.sql = qualified(alias, fk_column) + " IN (SELECT " + qualified(palias, ref) + " FROM \"" + parent->name +
            "\" " + palias + " WHERE " + pp.sql + ")";
    p.params = std::move(pp.params);
    return p;
  };
}

catalog::Policy instance_rows() {
  return [](const Caller& c, Action a, std::string_view) -> Predicate {
    if (c.is_server()) return Predicate::allow();
    if (!c.is_user()) return Predicate::deny();
    // Reads are open to every user. Any write needs the instance_owner flag on the caller.
    if (a == Action::select || c.instance_owner) return Predicate::allow();
    return Predicate::deny();
  };
}

catalog::Policy server_only() {
  return [](const Caller& c, Action, std::string_view) -> Predicate {
    return c.is_server() ? Predicate::allow() : Predicate::deny();
  };
}

}  // namespace kt::access
