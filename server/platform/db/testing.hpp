#pragma once
// Test support: a fresh directory per test, removed afterwards; a fresh PostgreSQL schema per
// test when KT_PG_CONNINFO names a cluster (scripts/pg.sh starts one).
#include <libpq-fe.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace kt::db::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("kt-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

// The cluster the PostgreSQL variants run against; empty when they should be skipped.
inline std::string pg_conninfo() {
  const char* c = std::getenv("KT_PG_CONNINFO");
  return c ? c : "";
}

// A schema of its own on the test cluster, dropped afterwards; `conninfo` points there.
struct PgSchema {
  std::string base, name, conninfo;
  explicit PgSchema(std::string base_conninfo) : base(std::move(base_conninfo)) {
    std::random_device rd;
    name = "kt_t_" + std::to_string(rd()) + std::to_string(rd());
    run("CREATE SCHEMA " + name);
    conninfo = base + " options='-c search_path=" + name + "'";
  }
  ~PgSchema() {
    try {
      run("DROP SCHEMA " + name + " CASCADE");
    } catch (...) {
    }
  }
  void run(const std::string& sql) const {
    PGconn* c = PQconnectdb(base.c_str());
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(c, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    std::string err = ok ? "" : PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    if (!ok) throw std::runtime_error("test cluster: " + err);
  }
};

}  // namespace kt::db::testing
