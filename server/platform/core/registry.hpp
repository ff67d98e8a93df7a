#pragma once
// The registration API: the only way modules meet the platform. A module adds its folder and
// one line to the module list; it registers tables, migrations, procedures (and later server
// functions, jobs and change listeners) here.
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/catalog/catalog.hpp"
#include "platform/core/context.hpp"
#include "platform/core/trash.hpp"
#include "platform/core/search.hpp"
#include "platform/http/types.hpp"

namespace kt {

namespace json = boost::json;

struct Procedure {
  std::string name;                 // rpc name, e.g. "create_workspace"
  std::function<json::value(Context&, const json::object& args)> fn;
  bool write = true;                // runs in a write transaction (BEGIN IMMEDIATE)
  bool allow_anonymous = false;     // callable with the public key only
};

// One forward-only migration step. `sql_text` is what the checksum covers; `run` executes it.
struct MigrationStep {
  std::string sql_text;
  std::function<void(db::Connection&)> run;
};

struct Migration {
  std::string module;               // "platform", "workspace", …
  int number = 0;                   // 1, 2, … within the module
  std::string name;
  // Built lazily against the final catalog and the engine's dialect.
  std::function<std::vector<MigrationStep>(const catalog::Catalog&, const db::Dialect&)> steps;
};

// A server function reached as POST /functions/v1/<name> (platform/functions defines the context).
struct FunctionContext;
struct Function {
  std::string name;                 // kebab-case, e.g. "invoice-pdf"
  bool allow_anonymous = false;     // callable with the public key only
  std::function<http::Response(FunctionContext&, const http::Request&)> fn;
};

// A background job (platform/jobs defines the context and runs the schedule).
struct JobContext;
struct Job {
  std::string name;
  std::chrono::seconds interval{0};  // run every `interval` …
  int daily_minute_utc = -1;         // … or once a day at this minute after 00:00 UTC (0..1439)
  std::function<void(JobContext&)> fn;
};

// Asked before storage removes an object (REST and server code alike). Returns the German reason
// why the object must stay, or nullopt; one refusal refuses the whole removal.
using StorageRemoveGuard =
    std::function<std::optional<std::string>(db::Connection&, std::string_view bucket, std::string_view key)>;

class Registry {
 public:
  catalog::Catalog catalog;

  catalog::Table& table(catalog::Table t) { return catalog.add(std::move(t)); }
  void procedure(Procedure p) { procedures.push_back(std::move(p)); }
  void migration(Migration m) { migrations.push_back(std::move(m)); }
  // Called inside the transaction that creates an account (e.g. to create the profile row).
  void on_account_created(std::function<void(Context&, const json::object& user)> fn) {
    account_created.push_back(std::move(fn));
  }

  void function(Function f) { functions.push_back(std::move(f)); }
  // One per entity type a module offers to the workspace search.
  void search_provider(search::Provider p) { search_providers.push_back(std::move(p)); }
  void job(Job j) { jobs.push_back(std::move(j)); }
  // One per entity type with soft deletion that the workspace trash shows (see trash.hpp).
  void trash_provider(trash::Provider p) { trash_providers.push_back(std::move(p)); }
  void storage_remove_guard(StorageRemoveGuard g) { storage_remove_guards.push_back(std::move(g)); }
  // The handler of one auto-deletion category, registered by the module owning its data.
  void retention_category(retention::Category c) { retention_categories.push_back(std::move(c)); }
  const Function* find_function(std::string_view name) const {
    for (auto& f : functions) if (f.name == name) return &f;
    return nullptr;
  }

  const Procedure* find_procedure(std::string_view name) const {
    for (auto& p : procedures) if (p.name == name) return &p;
    return nullptr;
  }

  std::vector<Procedure> procedures;
  std::vector<Function> functions;
  std::vector<search::Provider> search_providers;
  std::vector<Job> jobs;
  std::vector<trash::Provider> trash_providers;
  std::vector<StorageRemoveGuard> storage_remove_guards;
  std::vector<retention::Category> retention_categories;
  // Removes objects of a bucket for server code that has no storage service at hand (jobs); the
  // guards apply. Set by the serving process; empty elsewhere (objects then stay).
  std::function<void(std::string_view bucket, const std::vector<std::string>& keys)> remove_objects;
  std::vector<Migration> migrations;
  std::vector<std::function<void(Context&, const json::object&)>> account_created;
};

// Migration helpers.
namespace steps {
// CREATE TABLE (+ indexes) for `table` with the columns added up to migration `upto`.
MigrationStep create_table(const catalog::Catalog& cat, const db::Dialect& d, std::string_view table, int upto);
MigrationStep add_column(const catalog::Catalog& cat, const db::Dialect& d, std::string_view table, std::string_view column);
// Raw SQL, one text per engine.
MigrationStep sql(const db::Dialect& d, std::string sqlite_sql, std::string postgres_sql);
}  // namespace steps

}  // namespace kt
