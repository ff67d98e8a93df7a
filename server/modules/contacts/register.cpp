/*
 * Installs the contacts module: its schema, procedures, search providers and trash providers.
 */
#include "modules/contacts/contacts.hpp"

namespace kt::modules::contacts {

void register_module(Registry& reg) {
  register_schema(reg);
  register_procedures(reg);
  register_search(reg);
  register_trash(reg);
}

}  // namespace kt::modules::contacts
