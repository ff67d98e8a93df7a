#include "modules/documents/documents.hpp"

namespace kt::modules::documents {

void register_trash(Registry& reg);

void register_module(Registry& reg) {
  register_schema(reg);
  register_procedures(reg);
  register_trash(reg);
  register_jobs(reg);
  // Live files by name, with their type; folders by name.
  reg.search_provider(search::table_provider({"file", "files", "name", "mime_type", {"name"}}));
  reg.search_provider(search::table_provider({"folder", "folders", "name", "", {"name"}}));
}

}  // namespace kt::modules::documents
