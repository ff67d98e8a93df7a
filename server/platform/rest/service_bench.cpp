// Throughput of the REST service in-process (no HTTP): a 50-row page with one embed out of
// 100,000 rows, one row by id, and a single insert, against SQLite in a temporary folder.
// Run: ninja -C build-xxx service_bench && ./build-xxx/service_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "platform/access/policies.hpp"
#include "platform/access/schema.hpp"
#include "platform/core/migrate.hpp"
#include "platform/rest/service.hpp"

namespace {

using namespace kt;
using catalog::Column;
using catalog::col;
using catalog::Default;
using catalog::Type;

// The workspace that owns all seeded rows and that the benchmark user belongs to.
constexpr const char* kWs = "11111111-1111-4111-8111-111111111111";
// Returned as the caller of every request, and inserted below as an active member of kWs.
constexpr const char* kUser = "aaaaaaaa-0000-4000-8000-000000000001";
// Number of contacts seeded; with 1000 companies, each company gets 100 of them.
constexpr int kContacts = 100000;


// Builds a UUID-shaped string with prefix as eight hex digits and n as the last twelve.
// uuid_of(0xd0, 4711) gives "000000d0-0000-4000-8000-000000001267".
std::string uuid_of(int prefix, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", prefix, n);
  return buf;
}

// Owns the whole fixture. The destructor resets the service first and closes the engine before it
// deletes the folder.
struct World {
  std::filesystem::path dir;
  Registry reg;
  std::unique_ptr<db::Engine> engine;
  changes::Bus bus;
  std::unique_ptr<rest::Service> svc;

  World() {
    // The process id keeps concurrent runs from sharing a folder, and any leftover from an earlier
    // run is wiped first.
    dir = std::filesystem::temp_directory_path() / ("kt_rest_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    access::register_schema(reg);
    {
      catalog::Table t;
      t.name = "companies";
      t.module = "bench";
      t.columns = {col("id", Type::uuid, false, Default::gen_uuid()), col("workspace_id", Type::uuid, false),
                   col("name", Type::text, false)};
      t.indexes = {{"companies_workspace_id_idx", {"workspace_id"}, ""}};
      t.policy = access::workspace_rows("crm");
      reg.table(std::move(t));
    }
    {
      catalog::Table t;
      t.name = "contacts";
      t.module = "bench";
      t.columns = {col("id", Type::uuid, false, Default::gen_uuid()), col("workspace_id", Type::uuid, false),
                   col("name", Type::text, false), col("email", Type::text), col("company_id", Type::uuid),
                   col("created_at", Type::timestamp, false, Default::current_time())};
      t.foreign_keys = {{"contacts_company_id_fkey", "company_id", "companies", "id", catalog::OnDelete::set_null}};
      t.indexes = {{"contacts_ws_created_idx", {"workspace_id", "created_at"}, ""},
                   {"contacts_company_id_idx", {"company_id"}, ""}};
      t.policy = access::workspace_rows("crm");
      reg.table(std::move(t));
    }
    // One migration creates both benchmark tables from their catalog definitions, alongside the
    // tenant schema registered above.
    reg.migration(Migration{"bench", 1, "init", [](const catalog::Catalog& cat, const db::Dialect& d) {
                              return std::vector<MigrationStep>{steps::create_table(cat, d, "companies", 1),
                                                                steps::create_table(cat, d, "contacts", 1)};
                            }});
    engine = db::open_sqlite(dir / "b.db");
    migrate(*engine, reg);
    // All seed rows go in through one write transaction.
    db::with_transaction(*engine, true, [&](db::Connection& c) {
      c.query("INSERT INTO workspaces (id,name,slug,kind,modules,settings,company,mail_auto_classify,small_business,"
              "created_at) VALUES (?,'w','w','blank','{}','{}','{}',0,0,'2024-01-01T00:00:00.000000+00:00')",
              {std::string(kWs)});
      c.query("INSERT INTO workspace_members (id,workspace_id,user_id,role_id,status,created_at) VALUES "
              "('e0000000-0000-4000-8000-000000000001',?,?,'00000000-0000-4000-8000-000000000003','active',"
              "'2024-01-01T00:00:00.000000+00:00')",
              {std::string(kWs), std::string(kUser)});
      for (int i = 0; i < 1000; ++i)
        c.query("INSERT INTO companies (id,workspace_id,name) VALUES (?,?,?)",
                {uuid_of(0xc0, i), std::string(kWs), "Firma " + std::to_string(i)});
      for (int i = 0; i < kContacts; ++i) {
        char ts[40];
        // Spreads created_at by i seconds within one day: i = 3725 gives 01:02:05. After 86400
        // rows the times repeat.
        std::snprintf(ts, sizeof ts, "2024-01-01T%02d:%02d:%02d.000000+00:00", (i / 3600) % 24, (i / 60) % 60, i % 60);
        // company_id cycles through the 1000 companies with i % 1000.
        c.query("INSERT INTO contacts (id,workspace_id,name,email,company_id,created_at) VALUES (?,?,?,?,?,?)",
                {uuid_of(0xd0, i), std::string(kWs), "Kontakt " + std::to_string(i),
                 "k" + std::to_string(i) + "@example.de", uuid_of(0xc0, i % 1000), std::string(ts)});
      }
    });
    // The caller function ignores the request and always returns the member user, so the workspace
    // policy admits every seeded row.
    svc = std::make_unique<rest::Service>(
        *engine, reg,
        [](const http::Request&) {
          access::Caller c;
          c.kind = access::Caller::user;
          c.user_id = kUser;
          return c;
        },
        bus);
  }
  ~World() {
    svc.reset();
    engine->close();
    std::filesystem::remove_all(dir);
  }
};

// Built on first use and shared by all benchmarks. The first call comes before any timed loop, so
// seeding is never measured.
World& world() {
  static World w;
  return w;
}

http::Request request(std::string method, std::string path, std::string query, std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  // The caller function above never reads these headers.
  r.headers = {{"apikey", "k"}, {"authorization", "Bearer t"}};
  return r;
}

void BM_PageWithEmbed(benchmark::State& st) {
  auto& w = world();
  // The select is percent-encoded as it would arrive over HTTP: three columns plus companies
  // embedded under the alias firma, ordered newest first, 50 rows.
  auto r = request("GET", "/rest/v1/contacts",
                   "select=id%2Cname%2Cemail%2Cfirma%3Acompanies%28id%2Cname%29&order=created_at.desc&limit=50");
  for (auto _ : st) {
    auto resp = w.svc->handle(r);
    // Any non-200 status marks the benchmark as failed and reports the error body.
    if (resp.status != 200) st.SkipWithError(resp.body.c_str());
    benchmark::DoNotOptimize(resp.body);
  }
}
BENCHMARK(BM_PageWithEmbed)->Unit(benchmark::kMicrosecond);

void BM_RowById(benchmark::State& st) {
  auto& w = world();
  // Looks up one fixed contact by its primary key, using the same uuid_of scheme as the seed.
  auto r = request("GET", "/rest/v1/contacts", "select=*&id=eq." + uuid_of(0xd0, 4711));
  for (auto _ : st) {
    auto resp = w.svc->handle(r);
    if (resp.status != 200) st.SkipWithError(resp.body.c_str());
    benchmark::DoNotOptimize(resp.body);
  }
}
BENCHMARK(BM_RowById)->Unit(benchmark::kMicrosecond);

void BM_InsertOne(benchmark::State& st) {
  auto& w = world();
  // Each iteration inserts a new contact, so the table keeps growing over the run; id and
  // created_at come from column defaults.
  auto r = request("POST", "/rest/v1/contacts", "",
                   std::string(R"({"workspace_id":")") + kWs + R"(","name":"Neu","email":"n@example.de"})");
  for (auto _ : st) {
    auto resp = w.svc->handle(r);
    // Without a Prefer header a successful insert answers 201 with an empty body.
    if (resp.status != 201) st.SkipWithError(resp.body.c_str());
  }
}
BENCHMARK(BM_InsertOne)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
