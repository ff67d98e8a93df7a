/*
 * Declares the tenant tables (workspaces, roles, workspace_members, instance_settings) with their
 * columns, keys, row policies and write hooks, plus a migration that creates them and seeds the
 * four built-in roles. Policies narrow which rows a caller reaches. The hooks run on writes with
 * the old and new row and throw ApiError to reject values or protected changes. Helpers for
 * role/workspace matching, instance settings and the workspace-creation rule are shared with other
 * modules.
 */
#include "platform/access/schema.hpp"

#include <cctype>

#include "platform/access/memberships.hpp"
#include "platform/access/policies.hpp"
#include "platform/core/error.hpp"

namespace kt::access {

using catalog::Action;
using catalog::Column;
using catalog::col;
using catalog::Default;
using catalog::Predicate;
using catalog::Type;

namespace {


// Returns an empty string when the key is missing or its value is not a string.
std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// Only booleans and integers count. A string such as "true" is false here.
bool truthy(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  const auto& v = it->value();
  if (v.is_bool()) return v.as_bool();
  if (v.is_int64()) return v.as_int64() != 0;
  return false;
}

// Builds a 400 error with code 23514 and a message that names the table and the constraint.
ApiError check_violation(std::string_view table, std::string_view constraint) {
  return ApiError(400, "23514",
                  "new row for relation \"" + std::string(table) + "\" violates check constraint \"" +
                      std::string(constraint) + "\"");
}

// ---- workspaces -----------------------------------------------------------------------------

void workspace_checks(catalog::WriteHookContext&, Action, const json::object*, json::object* row) {
  // A delete has no new row to validate.
  if (!row) return;
  // Absent or null fields are skipped, so a partial update is checked only on the columns it
  // sends.
  auto present = [&](std::string_view k) -> const json::value* {
    auto it = row->find(k);
    return it == row->end() || it->value().is_null() ? nullptr : &it->value();
  };
  if (auto* v = present("name")) {
    if (!v->is_string() || v->as_string().empty()) throw check_violation("workspaces", "workspaces_name_check");
  }
  if (auto* v = present("kind")) {
    if (!v->is_string() || !valid_workspace_kind(v->as_string())) throw check_violation("workspaces", "workspaces_kind_check");
  }
  if (auto* v = present("taxation")) {
    if (!v->is_string() || (v->as_string() != "actual" && v->as_string() != "accrual"))
      throw check_violation("workspaces", "workspaces_taxation_check");
  }
  if (auto* v = present("default_payment_days")) {
    // Anything other than an integer becomes -1 and is rejected, and the allowed range is 0 to 365
    // inclusive. A uint64 above the int64 maximum wraps to a negative value and is rejected too.
    std::int64_t days = v->is_int64() ? v->as_int64() : v->is_uint64() ? static_cast<std::int64_t>(v->as_uint64()) : -1;
    if (days < 0 || days > 365) throw check_violation("workspaces", "workspaces_default_payment_days_check");
  }
  if (auto* v = present("accent_color")) {
    // "#1a2B3c" passes, while "#12345" (too short) or "123456#" fail: exactly a '#' followed by
    // six hex digits in either case.
    bool ok = v->is_string() && v->as_string().size() == 7 && v->as_string()[0] == '#';
    if (ok)
      for (std::size_t i = 1; i < 7; ++i) ok = ok && std::isxdigit(static_cast<unsigned char>(v->as_string()[i]));
    if (!ok) throw check_violation("workspaces", "workspaces_accent_color_check");
  }
}

catalog::Policy workspaces_policy() {
  auto members = workspace_rows("", "id");
  return [members](const Caller& c, Action a, std::string_view alias) -> Predicate {
    // Workspaces come into being through create_workspace and are never deleted through REST.
    if ((a == Action::insert || a == Action::del) && !c.is_server()) return Predicate::deny();
    // Reads and updates fall through to workspace_rows("", "id"): any member may read, and updates
    // need settings/edit.
    return members(c, a, alias);
  };
}

// ---- roles ----------------------------------------------------------------------------------

catalog::Policy roles_policy() {
  // Reads show the built-in roles (null workspace_id) to every user, plus the roles of the
  // caller's workspaces. With memberships wa and wb this gives (t."workspace_id" IS NULL OR
  // t."workspace_id" IN (?,?)). With none, the IN part becomes a denying predicate, and only
  // built-ins remain.
  return [](const Caller& c, Action a, std::string_view alias) -> Predicate {
    if (c.is_server()) return Predicate::allow();
    if (!c.is_user()) return Predicate::deny();
    if (a == Action::select) {
      Predicate p = in_list(alias, "workspace_id", c.workspaces_with("", ""));
      p.sql = "(" + qualified(alias, "workspace_id") + " IS NULL OR " + p.sql + ")";
      return p;
    }
    // Built-in roles (workspace_id NULL) never match a write.
    return in_list(alias, "workspace_id", c.workspaces_with("settings", action_word(a)));
  };
}

void role_checks(catalog::WriteHookContext& h, Action, const json::object* old_row, json::object* row) {
  // This check comes before the null-row return, so deletes of system roles are refused as well,
  // even for server callers.
  if (old_row && truthy(*old_row, "is_system"))
    throw forbidden("Built-in roles cannot be changed or deleted");
  if (!row) return;
  // Only server code may create or mark a role as a system role.
  if (truthy(*row, "is_system") && !h.ctx.caller.is_server())
    throw forbidden("Only built-in roles may be marked as system roles");
  auto it = row->find("permissions");
  // permissions must be an object whose values are all arrays of strings. Null is left to the
  // column's own rules, and an empty object passes.
  if (it != row->end() && !it->value().is_null()) {
    const auto* obj = it->value().if_object();
    bool ok = obj != nullptr;
    if (obj)
      for (const auto& kv : *obj) {
        const auto* arr = kv.value().if_array();
        if (!arr) { ok = false; break; }
        for (const auto& a : *arr) ok = ok && a.is_string();
      }
    if (!ok)
      throw ApiError(400, "22023", "permissions must be an object of area → list of actions");
  }
}

// ---- workspace_members ----------------------------------------------------------------------

void member_checks(catalog::WriteHookContext& h, Action, const json::object* old_row, json::object* row) {
  const Caller& c = h.ctx.caller;
  // Server callers skip every check below, including the owner protections.
  if (c.is_server()) return;  // server code (workspace creation, invitations) manages owners itself
  // The owner's membership can be neither changed nor deleted by a user.
  if (old_row && str(*old_row, "role_id") == kOwnerRoleId)
    throw forbidden("The owner's membership cannot be changed or removed");
  if (!row) return;
  std::string role = str(*row, "role_id");
  std::string ws = str(*row, "workspace_id");
  // is_owner reads caller.memberships. If they were never loaded it returns false, and the owner
  // role is then refused.
  if (role == kOwnerRoleId && !is_owner(c, ws)) throw forbidden("Only the owner may assign the owner role");
  // The chosen role must be a built-in role or a role of the same workspace.
  check_role_of_workspace(h.ctx.tx, role, ws);
}

}  // namespace

// An empty role id and an unknown role both pass here. A built-in role has a NULL workspace_id, so
// get_if finds no string and the role is accepted for any workspace.
void check_role_of_workspace(db::Connection& conn, std::string_view role_id, std::string_view workspace_id) {
  if (role_id.empty()) return;
  auto r = conn.query("SELECT workspace_id FROM roles WHERE id = ?", {std::string(role_id)});
  if (r.empty()) return;  // the foreign key answers for unknown roles
  const auto* ws = std::get_if<std::string>(&r.rows[0][0]);
  if (ws && *ws != workspace_id)
    throw ApiError(400, "22023", "The role belongs to another workspace");
}

bool valid_workspace_kind(std::string_view kind) {
  return kind == "blank" || kind == "ecommerce" || kind == "agency" || kind == "sales";
}

// A missing row and a value that does not parse as JSON both give nullopt.
std::optional<json::value> instance_setting(db::Connection& conn, std::string_view key) {
  auto r = conn.query("SELECT value FROM instance_settings WHERE key = ?", {std::string(key)});
  auto text = r.scalar_text();
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = json::parse(*text, ec);
  if (ec) return std::nullopt;
  return v;
}

// Delete followed by insert replaces any earlier value for the key, on the caller's connection.
void set_instance_setting(db::Connection& conn, std::string_view key, const json::value& value) {
  conn.query("DELETE FROM instance_settings WHERE key = ?", {std::string(key)});
  conn.query("INSERT INTO instance_settings (key, value, updated_at) VALUES (?, ?, ?)",
             {std::string(key), json::serialize(value), catalog::now_timestamp()});
}

// Server and instance owner always pass, and anonymous never does. Everyone else depends on the
// "workspace_creation" setting: "everyone" allows all, "owners_and_admins" requires the built-in
// owner or admin role in at least one workspace, and any other value refuses.
bool may_create_workspace(db::Connection& conn, Caller& caller) {
  if (caller.is_server()) return true;
  if (!caller.is_user()) return false;
  if (caller.instance_owner) return true;
  // Used when the setting is missing or not a string.
  std::string mode = "owners_and_admins";
  if (auto v = instance_setting(conn, "workspace_creation"); v && v->is_string()) mode = std::string(v->as_string());
  if (mode == "everyone") return true;
  if (mode == "owners_and_admins") {
    ensure_memberships(conn, caller);
    if (!caller.memberships) return false;
    for (const auto& m : *caller.memberships)
      if (m.role_id == kOwnerRoleId || m.role_id == kAdminRoleId) return true;
  }
  return false;  // "instance_owner" or an unknown value: only the instance owner
}

void register_schema(Registry& reg) {
  {
    catalog::Table t;
    t.name = "workspaces";
    t.module = "access";
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("name", Type::text, false),
        col("slug", Type::text, false),
        col("kind", Type::text, false, Default::of("blank")),
        col("accent_color", Type::text),
        col("modules", Type::json, false, Default::of(json::object())),
        col("settings", Type::json, false, Default::of(json::object())),
        col("company", Type::json, false, Default::of(json::object())),
        col("mail_auto_classify", Type::boolean, false, Default::of(false)),
        col("legal_form", Type::text),
        col("small_business", Type::boolean, false, Default::of(false)),
        col("small_business_note", Type::text),
        col("taxation", Type::text),
        col("default_payment_days", Type::integer),
        col("default_payment_terms", Type::text),
        col("created_by", Type::uuid),
        col("created_at", Type::timestamp, false, Default::current_time()),
    };
    // Slugs are unique across the whole instance.
    t.uniques = {{"workspaces_slug_key", {"slug"}, ""}};
    t.policy = workspaces_policy();
    t.hooks = {workspace_checks};
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "roles";
    t.module = "access";
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("key", Type::text, false),
        col("name", Type::text, false),
        col("permissions", Type::json, false, Default::of(json::object())),
        col("workspace_id", Type::uuid),
        col("is_system", Type::boolean, false, Default::of(false)),
        col("created_at", Type::timestamp, false, Default::current_time()),
    };
    // Deleting a workspace deletes its own roles.
    t.foreign_keys = {{"roles_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade}};
    // Role keys are unique per workspace.
    t.uniques = {{"roles_workspace_id_key_key", {"workspace_id", "key"}, ""}};
    t.policy = roles_policy();
    t.hooks = {role_checks};
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "workspace_members";
    t.module = "access";
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("user_id", Type::uuid, false),
        col("role_id", Type::uuid, false),
        col("status", Type::text, false, Default::of("active")),
        col("created_at", Type::timestamp, false, Default::current_time()),
    };
    // Memberships go with their workspace. A role that is still assigned cannot be deleted because
    // of the restrict rule.
    t.foreign_keys = {
        {"workspace_members_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade},
        {"workspace_members_role_id_fkey", "role_id", "roles", "id", catalog::OnDelete::restrict},
    };
    // One membership per user and workspace.
    t.uniques = {{"workspace_members_workspace_id_user_id_key", {"workspace_id", "user_id"}, ""}};
    t.indexes = {{"workspace_members_user_id_idx", {"user_id"}, ""}};
    // Reads: any member of the workspace; writes: the area "settings".
    t.policy = workspace_rows("");
    t.hooks = {member_checks};
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "instance_settings";
    t.module = "access";
    // Settings are keyed by name, with no generated id.
    t.primary_key = {"key"};
    t.columns = {
        col("key", Type::text, false),
        col("value", Type::json, false, Default::of(nullptr)),
        col("updated_at", Type::timestamp, false, Default::current_time()),
    };
    // Marked server-only and guarded by server_only(), so no user caller reaches these rows.
    t.server_only = true;
    t.policy = server_only();
    reg.table(std::move(t));
  }

  // Migration 1 of "access" creates the four tables and inserts the built-in roles with their
  // fixed ids, null workspace_id and is_system set.
  reg.migration(Migration{
      "access", 1, "tenants", [](const catalog::Catalog& cat, const db::Dialect& d) {
        const bool pg = d.name() == "postgres";
        // Postgres takes true/false literals, while other dialects take 1/0.
        auto b = [pg](bool v) { return pg ? std::string(v ? "true" : "false") : std::string(v ? "1" : "0"); };
        const std::string all = R"(["*"])";
        const std::string areas[] = {"crm", "projects", "invoices", "expenses", "documents",
                                     "mail", "calendar", "commerce", "automations", "settings"};
        std::string admin = "{", guest = "{";
        // The admin role gets every action in each of the ten areas, for example
        // {"crm":["*"],"projects":["*"],…}. The guest role gets ["view"] for each of the same
        // areas.
        for (std::size_t i = 0; i < std::size(areas); ++i) {
          admin += (i ? "," : "") + std::string("\"") + areas[i] + "\":" + all;
          guest += (i ? "," : "") + std::string("\"") + areas[i] + "\":[\"view\"]";
        }
        admin += "}";
        guest += "}";
        // The member role has no settings area, so members cannot write tables guarded by
        // workspace_rows(""). They also may not delete invoices.
        const std::string member =
            R"({"crm":["view","create","edit","delete"],"projects":["view","create","edit","delete"],)"
            R"("documents":["view","create","edit","delete"],"invoices":["view","create","edit"]})";
        // The values are spliced straight into the SQL text, so they must stay constants from this
        // code.
        auto row = [&](std::string_view id, std::string_view key, std::string_view name, const std::string& perms) {
          return "('" + std::string(id) + "','" + std::string(key) + "','" + std::string(name) + "','" + perms +
                 "',NULL," + b(true) + ",'2024-01-01T00:00:00.000000+00:00')";
        };
        std::string seed = "INSERT INTO roles (id, key, name, permissions, workspace_id, is_system, created_at) VALUES " +
                           row(kOwnerRoleId, "owner", "Inhaber", R"({"*":["*"]})") + "," +
                           row(kAdminRoleId, "admin", "Administrator", admin) + "," +
                           row(kMemberRoleId, "member", "Mitarbeiter", member) + "," +
                           row(kGuestRoleId, "guest", "Gast", guest);
        // The tables are created before the seed step because the seed inserts into roles.
        return std::vector<MigrationStep>{
            steps::create_table(cat, d, "workspaces", 1),
            steps::create_table(cat, d, "roles", 1),
            steps::create_table(cat, d, "workspace_members", 1),
            steps::create_table(cat, d, "instance_settings", 1),
            steps::sql(d, seed, seed),
        };
      }});
}

}  // namespace kt::access
