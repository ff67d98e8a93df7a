#pragma once
// Documents module: the file store (`files`, `folders`), the workspace trash, the generic
// workspace settings and modules, database usage and the auto-deletion rules with their jobs.
#include <boost/json.hpp>

#include "platform/core/registry.hpp"

namespace kt::modules::documents {

namespace json = boost::json;

void register_module(Registry& reg);
void register_schema(Registry& reg);
void register_procedures(Registry& reg);
void register_jobs(Registry& reg);
// "diag-run-job" (contract tests only): runs a registered job now, optionally as if later.
void register_diagnostics(Registry& reg);

// Jobs, callable directly (tests and the diagnostic function).
void run_retention(JobContext& ctx);    // job "aufbewahrung"
void run_trash_purge(JobContext& ctx);  // job "papierkorb_leeren"

}  // namespace kt::modules::documents
