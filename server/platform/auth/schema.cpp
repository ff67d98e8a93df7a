// Account tables. They are server-only: no REST access, only this service reads them.
#include "platform/auth/auth.hpp"

namespace kt::auth {

namespace {

using catalog::Column;
using catalog::col;
using catalog::Default;
using catalog::Type;

// Each auth table is marked server_only, belongs to module "auth", and has a policy that returns
// deny for every caller, action and name.
catalog::Table server_table(std::string name) {
  catalog::Table t;
  t.name = std::move(name);
  t.server_only = true;
  t.module = "auth";
  t.policy = [](const access::Caller&, catalog::Action, std::string_view) { return catalog::Predicate::deny(); };
  return t;
}


}  // namespace

void register_schema(Registry& reg) {
  {
    auto t = server_table("auth_users");
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("email", Type::text, false),
        col("password_hash", Type::text, true, {}, true),
        col("is_instance_owner", Type::boolean, false, Default::of(false)),
        col("email_confirmed_at", Type::timestamp, true),
        col("created_at", Type::timestamp, false, Default::current_time()),
        col("updated_at", Type::timestamp, false, Default::current_time()),
        col("last_sign_in_at", Type::timestamp, true),
        col("full_name", Type::text, true),
        col("user_metadata", Type::json, false, Default::of(json::object{})),
    };
    // Only one account row can hold a given email value.
    t.uniques = {{"auth_users_email_key", {"email"}, ""}};
    reg.table(std::move(t));
  }
  {
    auto t = server_table("auth_sessions");
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("user_id", Type::uuid, false),
        col("created_at", Type::timestamp, false, Default::current_time()),
        col("refreshed_at", Type::timestamp, true),
        col("revoked_at", Type::timestamp, true),
    };
    // Deleting a user cascades to its sessions, and from the sessions to their refresh tokens, so
    // removing an account removes all of its session rows.
    t.foreign_keys = {{"auth_sessions_user_id_fkey", "user_id", "auth_users", "id", catalog::OnDelete::cascade}};
    t.indexes = {{"auth_sessions_user_id_idx", {"user_id"}, ""}};
    reg.table(std::move(t));
  }
  {
    auto t = server_table("auth_refresh_tokens");
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("session_id", Type::uuid, false),
        col("token_hash", Type::text, false, {}, true),
        col("parent_hash", Type::text, true, {}, true),
        col("revoked", Type::boolean, false, Default::of(false)),
        col("revoked_at", Type::timestamp, true),
        col("created_at", Type::timestamp, false, Default::current_time()),
    };
    t.foreign_keys = {{"auth_refresh_tokens_session_id_fkey", "session_id", "auth_sessions", "id",
                       catalog::OnDelete::cascade}};
    // Unique token hashes let a presented refresh token be found by its hash without ambiguity.
    t.uniques = {{"auth_refresh_tokens_token_hash_key", {"token_hash"}, ""}};
    // Indexes on the foreign key columns keep per-user and per-session lookups and cascading
    // deletes from scanning whole tables.
    t.indexes = {{"auth_refresh_tokens_session_id_idx", {"session_id"}, ""}};
    reg.table(std::move(t));
  }
  {
    auto t = server_table("auth_one_time_tokens");
    // One-time tokens have no generated id; the token hash itself is the key, so each hash can be
    // stored only once.
    t.primary_key = {"token_hash"};
    t.columns = {
        col("token_hash", Type::text, false, {}, true),
        col("user_id", Type::uuid, false),
        col("type", Type::text, false),
        col("created_at", Type::timestamp, false, Default::current_time()),
        col("expires_at", Type::timestamp, false),
        col("used_at", Type::timestamp, true),
        col("redirect_to", Type::text, true),
    };
    // One-time tokens also go away with their user.
    t.foreign_keys = {{"auth_one_time_tokens_user_id_fkey", "user_id", "auth_users", "id", catalog::OnDelete::cascade}};
    t.indexes = {{"auth_one_time_tokens_user_id_idx", {"user_id"}, ""}};
    reg.table(std::move(t));
  }

  Migration m;
  m.module = "auth";
  // This is the module's first migration; later steps for "auth" need higher numbers.
  m.number = 1;
  m.name = "accounts, sessions, refresh and one-time tokens";
  // The steps are built from the catalog and dialect at migration time, so the created tables
  // match the columns registered above.
  m.steps = [](const catalog::Catalog& cat, const db::Dialect& d) {
    std::vector<MigrationStep> out;
    // The order users, sessions, refresh tokens, one-time tokens creates every referenced table
    // before the table that holds a foreign key to it.
    for (const char* t : {"auth_users", "auth_sessions", "auth_refresh_tokens", "auth_one_time_tokens"})
      out.push_back(steps::create_table(cat, d, t, 1));
    return out;
  };
  reg.migration(std::move(m));
}

}  // namespace kt::auth
