/*
 * Runs the registered search providers for one workspace on behalf of a signed-in member, and
 * flattens their hits into objects with entity_type, entity_id, title and subtitle. Membership is
 * checked before the empty-query short cut, so a non-member gets 403 even for a blank query. The
 * registration lambda holds a pointer to the Registry and reads search_providers on each call, so
 * the registry must outlive the procedure.
 */
#include "modules/workspace/procedures/search.hpp"

#include "modules/workspace/procedures/args.hpp"
#include "platform/access/memberships.hpp"

namespace kt::modules::workspace {

namespace json = boost::json;

json::value search(Context& ctx, const json::object& a, const std::vector<search::Provider>& providers) {
  args::require_user(ctx);
  std::string ws = args::trim(args::text(a, "p_workspace_id").value_or(""));
  if (ws.empty()) throw ApiError(400, "22023", "Parameter p_workspace_id fehlt.");
  std::string text = args::trim(args::text(a, "p_query").value_or(""));

  // Loads the caller's memberships so that the membership() lookup below sees them.
  access::ensure_memberships(ctx.tx, ctx.caller);
  if (!ctx.caller.membership(ws)) throw ApiError(403, "42501", "Kein Zugriff auf diesen Bereich.");

  json::array out;
  if (text.empty()) return out;
  // The pattern comes from search::contains_pattern, which escapes the user's wildcards; each
  // provider caps its hits at kSearchHitsPerType.
  search::Query q{ws, text, search::contains_pattern(text), kSearchHitsPerType};
  for (const auto& p : providers) {
    for (auto& h : p.fn(ctx, q)) {
      out.push_back(json::object{{"entity_type", std::move(h.entity_type)},
                                 {"entity_id", std::move(h.entity_id)},
                                 {"title", std::move(h.title)},
                                 {"subtitle", std::move(h.subtitle)}});
    }
  }
  return out;
}

void register_search(Registry& reg) {
  const Registry* r = &reg;
  reg.procedure({"search", [r](Context& ctx, const json::object& a) { return search(ctx, a, r->search_providers); },
                 /*write=*/false, /*allow_anonymous=*/false});
}

}  // namespace kt::modules::workspace
