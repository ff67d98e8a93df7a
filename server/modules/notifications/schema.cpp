/*
 * Defines the notifications table for the catalog: its columns, a cascade to workspaces, an index
 * for a user's newest rows, a row policy and a write hook. The policy turns each caller into an
 * SQL predicate over the table alias. The hook checks priority on any row it gets, and on user
 * updates it keeps every field except read_at as stored. register_module adds the table, then a
 * version-1 migration whose step creates it from the catalog it is given.
 */
#include <string>

#include "modules/notifications/notifications.hpp"
#include "platform/access/policies.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace kt::modules::notifications {

using catalog::Action;
using catalog::Column;
using catalog::col;
using catalog::Default;
using catalog::Predicate;
using catalog::Type;

namespace {


// A user reaches only their own rows; a row tied to a workspace only while they are an active member
// there. Server jobs write rows for anyone; a user may add rows only for themselves.
catalog::Policy own_notifications() {
  // The Action argument is unused, so one predicate serves every action.
  return [](const access::Caller& c, Action, std::string_view alias) -> Predicate {
    if (c.is_server()) return Predicate::allow();
    if (!c.is_user() || c.user_id.empty()) return Predicate::deny();
    // The finished text is "(user_id = ? AND (workspace_id IS NULL OR <in-list>))"; without
    // memberships the OR part is left out, so such a user still reaches personal rows.
    Predicate p{"(" + access::qualified(alias, "user_id") + " = ?", {c.user_id}};
    p.sql += " AND (" + access::qualified(alias, "workspace_id") + " IS NULL";
    auto ids = c.workspaces_with("", "");
    if (!ids.empty()) {
      Predicate in = access::in_list(alias, "workspace_id", ids);
      p.sql += " OR " + in.sql;
      // Parameters are appended in in_list's order so they line up with its placeholders after the
      // user_id one.
      for (auto& v : in.params) p.params.push_back(std::move(v));
    }
    // Closes both the workspace group and the outer parenthesis, so the predicate stays one unit
    // when combined with other conditions.
    p.sql += "))";
    return p;
  };
}

// Returns at once without a new row. Priority is checked only when the row carries it, so inserts
// that rely on the column default of "normal" pass.
void checks(catalog::WriteHookContext& h, Action a, const json::object* old_row, json::object* row) {
  if (!row) return;
  if (auto it = row->find("priority"); it != row->end()) {
    const auto& v = it->value();
    bool ok = v.is_string() && (v.as_string() == "low" || v.as_string() == "normal" || v.as_string() == "high" ||
                                v.as_string() == "critical");
    if (!ok)
      throw ApiError(400, "23514", "new row for relation \"notifications\" violates check constraint \"notifications_priority_check\"");
  }
  // Server callers, non-updates and updates without an old row skip the read-only rule.
  if (a != Action::update || h.ctx.caller.is_server() || !old_row) return;
  // Users change only whether a row is read; the text and target stay as written.
  for (const auto& [key, value] : *row) {
    if (key == "read_at") continue;
    auto o = old_row->find(key);
    // A key missing from the old row is not compared, and writing a field's current value back is
    // allowed.
    if (o != old_row->end() && o->value() != value) throw forbidden("Only read_at may be changed");
  }
}

}  // namespace

void register_module(Registry& reg) {
  catalog::Table t;
  t.name = "notifications";
  t.module = "notifications";
  t.columns = {
      col("id", Type::uuid, false, Default::gen_uuid()),
      col("user_id", Type::uuid, false),
      col("workspace_id", Type::uuid),
      col("kind", Type::text),
      col("title", Type::text, false),
      col("body", Type::text),
      col("priority", Type::text, false, Default::of("normal")),
      col("entity_type", Type::text),
      col("entity_id", Type::text),
      col("read_at", Type::timestamp),
      col("created_at", Type::timestamp, false, Default::current_time()),
  };
  // Deleting a workspace deletes its notifications; rows with a null workspace_id are not tied to
  // any workspace.
  t.foreign_keys = {
      {"notifications_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade},
  };
  // The bell reads a user's newest rows.
  t.indexes = {{"notifications_user_id_created_at_idx", {"user_id", "created_at"}, ""}};
  t.policy = own_notifications();
  t.hooks = {checks};
  reg.table(std::move(t));

  reg.migration(Migration{"notifications", 1, "notifications",
                          [](const catalog::Catalog& cat, const db::Dialect& d) {
                            return std::vector<MigrationStep>{steps::create_table(cat, d, "notifications", 1)};
                          }});
}

}  // namespace kt::modules::notifications
