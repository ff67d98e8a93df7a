#pragma once
// Applies the registered migrations at start-up: numbered, forward-only, each in one write
// transaction and recorded with a checksum of its SQL. A recorded migration whose SQL changed
// stops start-up.
#include <stdexcept>
#include <string>

#include "platform/core/registry.hpp"
#include "platform/db/engine.hpp"

namespace kt {

struct MigrationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "workspace/0003"
std::string migration_id(const Migration& m);
// SHA-256 (hex) over the steps' SQL text.
std::string migration_checksum(const std::vector<MigrationStep>& steps);

// Also hands the schema to the engine for naming constraints in errors.
// Returns the number of migrations applied now. Throws MigrationError on a checksum mismatch
// or a failing step (that migration is rolled back; earlier ones stay applied).
int migrate(db::Engine& engine, const Registry& reg);

}  // namespace kt
