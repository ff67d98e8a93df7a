/*
 * Test helper that gives each test its own SQLite file in a fresh temporary folder. The
 * constructor runs the setup callback to fill a Registry, opens the database and applies every
 * registered migration. After that, as() runs a callback inside one write transaction as a given
 * caller, with a Context built from that caller, the connection, the catalog and the shared change
 * recorder. The fixture helpers add, add_workspace and add_member go through as_server, so seeded
 * rows pass the same data layer and checks as the code under test.
 */
#pragma once
// Test support: a real SQLite database in a temporary folder with a registry migrated into it,
// and helpers to act as a given caller inside one write transaction.
#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <unistd.h>

#include "platform/access/memberships.hpp"
#include "platform/core/registry.hpp"
#include "platform/data/rows.hpp"

namespace kt::testing {

class TestDb {
 public:
  explicit TestDb(const std::function<void(Registry&)>& setup) {
    // The process id plus a process-wide counter gives every TestDb its own folder, even when
    // several are built in one test binary.
    static std::atomic<int> counter{0};
    dir = std::filesystem::temp_directory_path() /
          ("kt-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clearing first removes leftovers from an earlier run that reused the same pid and counter.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    setup(reg);
    engine = db::open_sqlite(dir / "kontorra.db");
    // Migrations run in registration order, each in its own write transaction, with steps built
    // from the complete catalog.
    for (const auto& m : reg.migrations) {
      db::with_transaction(*engine, true, [&](db::Connection& c) {
        for (auto& s : m.steps(reg.catalog, c.dialect())) s.run(c);
      });
    }
  }
  ~TestDb() {
    // The engine is closed before the folder is deleted. The error_code overload keeps a failed
    // removal from throwing in the destructor.
    engine->close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Runs fn(ctx) as `caller` in a write transaction; the recorded changes are kept in `changes`.
  template <class Fn>
  auto as(access::Caller caller, Fn&& fn) {
    // The caller is taken by value and its cached memberships are dropped, so each call reloads
    // them and never sees state from a previous call.
    caller.memberships.reset();
    return db::with_transaction(*engine, true, [&](db::Connection& c) {
      changes.clear();
      Context ctx{caller, c, reg.catalog, changes};
      return fn(ctx);
    });
  }
  template <class Fn>
  auto as_server(Fn&& fn) { return as(access::Caller::server_caller(), std::forward<Fn>(fn)); }

  static access::Caller user(std::string id, bool instance_owner = false) {
    access::Caller c;
    c.kind = access::Caller::user;
    c.user_id = std::move(id);
    c.instance_owner = instance_owner;
    return c;
  }
  static access::Caller anonymous() { return access::Caller{}; }

  const catalog::Table& table(std::string_view name) const { return *reg.catalog.find(name); }

  // Direct rows for fixtures (server rights).
  json::object add(std::string_view table_name, json::object row) {
    return as_server([&](Context& ctx) { return data::insert(ctx, table(table_name), {std::move(row)}).at(0); });
  }
  std::string add_workspace(std::string name) {
    // Slugs must differ between workspaces, so the name gets this object's address modulo 10007
    // and a running sequence. For example, "A" could become "A-4821-0" and the next workspace
    // "B-4821-1".
    std::string slug = name + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this) % 10007) + "-" +
                       std::to_string(seq_++);
    for (auto& ch : slug) if (ch == ' ') ch = '-';
    return std::string(add("workspaces", {{"name", name}, {"slug", slug}}).at("id").as_string());
  }
  std::string add_member(const std::string& ws, const std::string& user, std::string_view role_id) {
    return std::string(add("workspace_members", {{"workspace_id", ws}, {"user_id", user}, {"role_id", std::string(role_id)}})
                           .at("id")
                           .as_string());
  }
  std::int64_t count(std::string_view sql, const db::Params& params = {}) {
    auto conn = engine->acquire();
    // The query runs outside any transaction, on its own connection, and answers -1 when the query
    // gives no scalar.
    return conn->query(sql, params).scalar_int().value_or(-1);
  }

  std::filesystem::path dir;
  Registry reg;
  std::unique_ptr<db::Engine> engine;
  changes::Recorder changes;

 private:
  int seq_ = 0;
};

// Predicate on the primary key "id" (alias t).
inline catalog::Predicate id_is(const std::string& id) { return {"t.\"id\" = ?", {id}}; }

}  // namespace kt::testing
