/*
 * Declares the workspace module's tables: profiles, invitations and device_presence. It also gives
 * workspace_members a foreign key to profiles, registers two migrations, and creates a profile
 * when an account is created. The profiles policy exposes one's own row plus co-members' rows, and
 * a write hook refreshes updated_at. The invitations hook normalises the e-mail, fills created_by
 * and expires_at, and guards role assignment for non-server callers. Both ensure_profile and the
 * account hook insert as the server with conflicts ignored, so whichever runs first creates the
 * row and the other leaves it as it is.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "modules/workspace/workspace.hpp"
#include "platform/access/memberships.hpp"
#include "platform/access/policies.hpp"
#include "platform/access/schema.hpp"
#include "platform/core/error.hpp"
#include "platform/data/rows.hpp"

namespace kt::modules::workspace {

using catalog::Action;
using catalog::Column;
using catalog::col;
using catalog::Default;
using catalog::Predicate;
using catalog::Type;

namespace {

// Invitations expire seven days after insert unless expires_at is given.
constexpr auto kInvitationValidity = std::chrono::hours(24 * 7);


// Formats now plus delta in UTC as YYYY-MM-DDTHH:MM:SS.ffffff+00:00. The microseconds are the part
// of t below the whole second.
std::string timestamp_after(std::chrono::seconds delta) {
  auto t = std::chrono::system_clock::now() + delta;
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  // Returns an empty string for a missing or non-string value, and callers treat empty as absent.
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// Profiles: one's own, and those of people one shares an active workspace with (member lists).
catalog::Policy profiles_policy() {
  // The server may do anything, and anyone else who is not a user is denied. Delete is always
  // denied, and insert and update are limited to the caller's own row. Select adds profiles of
  // active members in the caller's listed workspaces, and when that list is empty it falls back to
  // the own row alone.
  return [](const access::Caller& c, Action a, std::string_view alias) -> Predicate {
    if (c.is_server()) return Predicate::allow();
    if (!c.is_user() || c.user_id.empty()) return Predicate::deny();
    Predicate own{access::qualified(alias, "id") + " = ?", {c.user_id}};
    if (a == Action::del) return Predicate::deny();
    if (a != Action::select) return own;
    Predicate shared = access::in_list("m", "workspace_id", c.workspaces_with("", ""));
    if (shared.denies_all()) return own;
    Predicate p;
    p.sql = "(" + own.sql + " OR " + access::qualified(alias, "id") +
            " IN (SELECT m.user_id FROM workspace_members m WHERE m.status = 'active' AND " + shared.sql + "))";
    // The parameters follow the placeholder order: the own id comes first, then the workspace ids
    // of the subquery.
    p.params = own.params;
    p.params.insert(p.params.end(), shared.params.begin(), shared.params.end());
    return p;
  };
}

void profile_touch(catalog::WriteHookContext&, Action a, const json::object*, json::object* row) {
  // Only updates refresh updated_at; on insert the column default fills it.
  if (row && a == Action::update) (*row)["updated_at"] = catalog::now_timestamp();
}

void invitation_checks(catalog::WriteHookContext& h, Action a, const json::object*, json::object* row) {
  if (!row) return;
  auto& caller = h.ctx.caller;
  if (auto it = row->find("email"); it != row->end()) {
    if (!it->value().is_string())
      throw ApiError(400, "23514", "new row for relation \"invitations\" violates check constraint \"invitations_email_check\"");
    std::string e(it->value().as_string());
    auto notspace = [](unsigned char ch) { return !std::isspace(ch); };
    e.erase(e.begin(), std::find_if(e.begin(), e.end(), notspace));
    e.erase(std::find_if(e.rbegin(), e.rend(), notspace).base(), e.end());
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    auto at = e.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == e.size())
      throw ApiError(400, "23514", "new row for relation \"invitations\" violates check constraint \"invitations_email_check\"");
    it->value() = e;
  }
  if (a == Action::insert) {
    // On insert, created_by is taken from a user caller, and a missing or null expires_at becomes
    // now plus seven days.
    if (caller.is_user()) (*row)["created_by"] = caller.user_id;
    auto exp = row->find("expires_at");
    if (exp == row->end() || exp->value().is_null()) (*row)["expires_at"] = timestamp_after(kInvitationValidity);
  }
  // Server callers skip the role checks below.
  if (caller.is_server()) return;
  std::string role = str(*row, "role_id");
  std::string ws = str(*row, "workspace_id");
  // Only the workspace owner may hand out the owner role. Any other role is then passed to
  // check_role_of_workspace with the invitation's workspace.
  if (role == access::kOwnerRoleId && !access::is_owner(caller, ws))
    throw forbidden("Only the owner may assign the owner role");
  access::check_role_of_workspace(h.ctx.tx, role, ws);
}

}  // namespace

// Does nothing for callers who are not users. It inserts as the server so the profile policy does
// not apply, ignores an existing row so its data is kept, and sets email only when the caller has
// one.
void ensure_profile(Context& ctx) {
  if (!ctx.caller.is_user()) return;
  auto server = access::Caller::server_caller();
  Context sctx{server, ctx.tx, ctx.catalog, ctx.changes};
  json::object row{{"id", ctx.caller.user_id}};
  if (!ctx.caller.email.empty()) row["email"] = ctx.caller.email;
  data::InsertOptions opts;
  opts.conflict = data::Conflict::ignore;
  data::insert(sctx, *ctx.catalog.find("profiles"), {row}, opts);
}

void register_schema(Registry& reg) {
  {
    catalog::Table t;
    t.name = "profiles";
    t.module = "workspace";
    t.columns = {
        col("id", Type::uuid, false),
        col("email", Type::text),
        col("full_name", Type::text),
        col("ui_prefs", Type::json, false, Default::of(json::object())),
        col("theme", Type::json),
        col("push_programm_vorrang", Type::boolean, false, Default::of(false)),
        col("quiet_from", Type::text),
        col("quiet_to", Type::text),
        col("quiet_except_critical", Type::boolean, false, Default::of(true)),
        col("created_at", Type::timestamp, false, Default::current_time()),
        col("updated_at", Type::timestamp, false, Default::current_time()),
    };
    t.policy = profiles_policy();
    // profile_touch keeps updated_at current on every update through the catalog.
    t.hooks = {profile_touch};
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "invitations";
    t.module = "workspace";
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("email", Type::text, false),
        col("role_id", Type::uuid, false),
        col("token_hash", Type::text, true, {}, true),
        col("created_at", Type::timestamp, false, Default::current_time()),
        col("expires_at", Type::timestamp, false),
        col("accepted_at", Type::timestamp),
        col("created_by", Type::uuid),
    };
    t.foreign_keys = {
        {"invitations_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade},
        {"invitations_role_id_fkey", "role_id", "roles", "id", catalog::OnDelete::restrict},
    };
    // One open invitation per address and workspace.
    t.uniques = {{"invitations_workspace_id_email_key", {"workspace_id", "email"}, "accepted_at IS NULL"}};
    // Indexes token_hash so that an invitation can be looked up by its token hash.
    t.indexes = {{"invitations_token_hash_idx", {"token_hash"}, ""}};
    t.policy = access::workspace_rows("settings");
    t.hooks = {invitation_checks};
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "device_presence";
    t.module = "workspace";
    // The composite key lets melde_geraet merge repeated heartbeats per user and device.
    t.primary_key = {"user_id", "device_key"};
    t.columns = {
        col("user_id", Type::uuid, false),
        col("device_key", Type::text, false),
        col("label", Type::text),
        col("last_seen_at", Type::timestamp, false, Default::current_time()),
    };
    // The policy limits each caller to rows whose user_id is their own.
    t.policy = access::own_rows("user_id");
    reg.table(std::move(t));
  }
  // Member lists embed the member's profile.
  if (auto* members = reg.catalog.find_mut("workspace_members"); members && !members->fk_for("user_id")) {
    // This key is added only when workspace_members is already in the catalog and has no key on
    // user_id yet, so registering twice adds no duplicate.
    members->foreign_keys.push_back(
        {"workspace_members_user_id_fkey", "user_id", "profiles", "id", catalog::OnDelete::cascade});
  }

  reg.migration(Migration{"workspace", 1, "profiles, invitations, devices",
                          [](const catalog::Catalog& cat, const db::Dialect& d) {
                            return std::vector<MigrationStep>{
                                steps::create_table(cat, d, "profiles", 1),
                                steps::create_table(cat, d, "invitations", 1),
                                steps::create_table(cat, d, "device_presence", 1),
                            };
                          }});
  // A workspace's invitation list is read filtered by workspace and ordered by expiry.
  reg.migration(Migration{"workspace", 2, "invitations by workspace",
                          [](const catalog::Catalog&, const db::Dialect& d) {
                            // The same DDL is given for both statement arguments of steps::sql.
                            const std::string ddl =
                                "CREATE INDEX invitations_workspace_id_expires_at_idx "
                                "ON invitations (workspace_id, expires_at)";
                            return std::vector<MigrationStep>{steps::sql(d, ddl, ddl)};
                          }});

  // The full name is taken from full_name, or else from user_metadata.full_name. Empty values are
  // left out, and an existing profile is left untouched.
  reg.on_account_created([](Context& ctx, const json::object& user) {
    auto server = access::Caller::server_caller();
    Context sctx{server, ctx.tx, ctx.catalog, ctx.changes};
    json::object row{{"id", str(user, "id")}};
    if (auto e = str(user, "email"); !e.empty()) row["email"] = e;
    std::string name = str(user, "full_name");
    if (name.empty())
      if (auto it = user.find("user_metadata"); it != user.end() && it->value().is_object())
        name = str(it->value().as_object(), "full_name");
    if (!name.empty()) row["full_name"] = name;
    data::InsertOptions opts;
    opts.conflict = data::Conflict::ignore;
    data::insert(sctx, *ctx.catalog.find("profiles"), {row}, opts);
  });
}

}  // namespace kt::modules::workspace
