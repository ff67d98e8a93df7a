/*
 * Hands one Registry to each business module's registration call in turn, so register_all is the
 * only place that lists which modules a server gets.
 */
#include "modules/modules.hpp"

#include "modules/contacts/contacts.hpp"
#include "modules/finance/functions/erechnung_import.hpp"
#include "modules/notifications/notifications.hpp"
#include "modules/documents/documents.hpp"
#include "modules/finance/finance.hpp"
#include "modules/finance/print/print.hpp"
#include "modules/workspace/workspace.hpp"

namespace kt::modules {

void register_all(Registry& reg) {
  workspace::register_module(reg);
  finance::register_module(reg);
  documents::register_module(reg);
  notifications::register_module(reg);
  contacts::register_module(reg);
  // These two finance registrations are calls separate from finance::register_module.
  finance::register_erechnung_import(reg);
  finance::register_print(reg);
}

}  // namespace kt::modules
