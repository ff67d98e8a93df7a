#include "modules/documents/documents.hpp"

namespace kt::modules::documents {

void register_trash(Registry& reg);

void register_module(Registry& reg) {
  register_schema(reg);
  register_procedures(reg);
  register_trash(reg);
  register_jobs(reg);
}

}  // namespace kt::modules::documents
