#include "modules/modules.hpp"

#include "modules/workspace/workspace.hpp"

namespace kt::modules {

void register_all(Registry& reg) {
  workspace::register_module(reg);
}

}  // namespace kt::modules
