#pragma once
// Notifications module: the per-user `notifications` rows the server writes and the user reads and marks read.
#include "platform/core/registry.hpp"

namespace kt::modules::notifications {

void register_module(Registry& reg);

}  // namespace kt::modules::notifications
