// create_workspace and darf_bereich_anlegen.
#include "modules/workspace/procedures/args.hpp"
#include "modules/workspace/workspace.hpp"
#include "platform/access/memberships.hpp"
#include "platform/access/schema.hpp"
#include "platform/data/rows.hpp"

namespace kt::modules::workspace {

namespace {

// Accepts 1 to 100 characters from a–z, 0–9 and "-". "Mit Leerzeichen" fails on both the capital
// letter and the space.
bool valid_slug(std::string_view s) {
  if (s.empty() || s.size() > 100) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

json::value create_workspace(Context& ctx, const json::object& a) {
  args::require_user(ctx);
  std::string name = args::trim(args::text(a, "p_name").value_or(""));
  if (name.empty()) throw ApiError(400, "22023", "Der Name des Bereichs fehlt.");
  // Both limits apply after trimming, and size counts bytes.
  if (name.size() > 200) throw ApiError(400, "22023", "Der Name des Bereichs ist zu lang.");
  // The kind is not trimmed; when absent it becomes "blank".
  std::string kind = args::text(a, "p_kind").value_or("blank");
  if (!access::valid_workspace_kind(kind)) throw ApiError(400, "22023", "Unbekannte Art des Bereichs: " + kind);
  std::string slug = args::trim(args::text(a, "p_slug").value_or(""));
  if (!valid_slug(slug))
    throw ApiError(400, "22023", "Das Kürzel des Bereichs darf nur a–z, 0–9 und \"-\" enthalten.");
  // All input checks run before the permission check, so bad input gets 400 even from a caller who
  // may not create workspaces.
  if (!access::may_create_workspace(ctx.tx, ctx.caller))
    throw ApiError(403, "42501", "Neue Bereiche legt der Inhaber dieser Instanz an.");

  ensure_profile(ctx);
  // The caller may not insert workspaces through REST; this procedure is the one way in.
  auto server = access::Caller::server_caller();
  // The server context shares the caller's transaction and change log. Both inserts and their
  // change events therefore commit or roll back with the request.
  Context sctx{server, ctx.tx, ctx.catalog, ctx.changes};
  auto ws = data::insert(sctx, *ctx.catalog.find("workspaces"),
                         {json::object{{"name", name}, {"slug", slug}, {"kind", kind}, {"created_by", ctx.caller.user_id}}});
  std::string id(ws.at(0).at("id").as_string());
  data::insert(sctx, *ctx.catalog.find("workspace_members"),
               {json::object{{"workspace_id", id},
                             {"user_id", ctx.caller.user_id},
                             {"role_id", std::string(access::kOwnerRoleId)},
                             {"status", "active"}}});
  // The new membership counts for the rest of this request.
  access::load_memberships(ctx.tx, ctx.caller);
  return ws.at(0);
}

json::value darf_bereich_anlegen(Context& ctx, const json::object&) {
  args::require_user(ctx);
  // Answers a JSON boolean, so the page can ask before offering to create a workspace.
  return access::may_create_workspace(ctx.tx, ctx.caller);
}

}  // namespace kt::modules::workspace
