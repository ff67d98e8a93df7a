#pragma once
// The list of business modules. Adding a module adds one line to modules.cpp.
#include "platform/core/registry.hpp"

namespace kt::modules {

void register_all(Registry& reg);

}  // namespace kt::modules
