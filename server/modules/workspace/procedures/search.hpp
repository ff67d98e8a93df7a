#pragma once
// rpc search(p_workspace_id, p_query): the command palette's record search over every entity
// type a module registered with Registry::search_provider.
#include <boost/json.hpp>
#include <vector>

#include "platform/core/registry.hpp"

namespace kt::modules::workspace {

inline constexpr int kSearchHitsPerType = 20;

// [{entity_type, entity_id, title, subtitle}, …]: per provider at most kSearchHitsPerType hits, in
// the order the providers were registered. Only active members of the workspace may search.
boost::json::value search(Context& ctx, const boost::json::object& args, const std::vector<search::Provider>& providers);

// Registers the procedure; it reads the registry's providers at call time, so modules may add
// theirs before or after.
void register_search(Registry& reg);

}  // namespace kt::modules::workspace
