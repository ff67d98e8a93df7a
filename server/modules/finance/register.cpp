/*
 * Registers the finance schema, procedures and jobs, in that order.
 */
#include "modules/finance/finance.hpp"

namespace kt::modules::finance {

void register_module(Registry& reg) {
  register_schema(reg);
  register_procedures(reg);
  register_jobs(reg);
}

}  // namespace kt::modules::finance
