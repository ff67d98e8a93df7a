/*
 * Registers the workspace module's tables, procedures and record search in one call.
 */
#include "modules/workspace/procedures/search.hpp"
#include "modules/workspace/workspace.hpp"

namespace kt::modules::workspace {

void register_module(Registry& reg) {
  register_schema(reg);
  register_procedures(reg);
  register_search(reg);
}

}  // namespace kt::modules::workspace
