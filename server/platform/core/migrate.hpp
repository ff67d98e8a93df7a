#pragma once
// Applies the registered migrations at start-up: numbered, forward-only, each in one write
// transaction and recorded with a checksum of its SQL. A recorded migration whose SQL changed
// stops start-up.
#include <functional>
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

// Copies an instance's database into an empty one on another engine (SQLite → PostgreSQL, and
// PostgreSQL → a SQLite file as a backup):
// the target gets its schema from the migrations, then every catalog table's rows; counts and
// a checksum per table are compared afterwards. Refuses a target that holds any table and a
// source whose migrations differ from this server's. Throws MigrationError on any mismatch.
struct MovedTable {
  std::string table;
  std::int64_t rows = 0;
  std::string checksum;  // SHA-256 over the table's rows in a canonical form
};
struct MoveReport {
  std::vector<MovedTable> tables;
};
// `also` runs last inside the copy's transaction (source in its read snapshot): what it writes
// commits with the tables, and a throw leaves the target empty.
using MoveStep = std::function<void(db::Connection& source, db::Connection& target)>;
MoveReport move_database(db::Engine& source, db::Engine& target, const Registry& reg, const MoveStep& also = {});
// The canonical checksum of one table's rows (order-independent), as move_database compares it.
std::string table_checksum(db::Connection& c, const catalog::Table& t);

}  // namespace kt
