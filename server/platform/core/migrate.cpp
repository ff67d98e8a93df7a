#include "platform/core/migrate.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <map>

#include "platform/catalog/catalog.hpp"

namespace kt {

std::string migration_id(const Migration& m) {
  char num[16];
  std::snprintf(num, sizeof num, "%04d", m.number);
  return m.module + "/" + num;
}

std::string migration_checksum(const std::vector<MigrationStep>& steps) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (auto& s : steps) {
    // Length-prefixed so that moving text between steps changes the sum.
    std::string len = std::to_string(s.sql_text.size()) + ":";
    EVP_DigestUpdate(ctx, len.data(), len.size());
    EVP_DigestUpdate(ctx, s.sql_text.data(), s.sql_text.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

int migrate(db::Engine& engine, const Registry& reg) {
  engine.set_error_hook(catalog::constraint_namer(reg.catalog));
  db::with_transaction(engine, true, [](db::Connection& c) {
    c.exec(
        "CREATE TABLE IF NOT EXISTS _migrations (id TEXT PRIMARY KEY, checksum TEXT NOT NULL, applied_at TEXT NOT "
        "NULL)");
  });
  int applied = 0;
  for (const auto& m : reg.migrations) {
    std::string id = migration_id(m);
    std::vector<MigrationStep> steps;
    try {
      steps = m.steps ? m.steps(reg.catalog, engine.dialect()) : std::vector<MigrationStep>{};
    } catch (const std::exception& e) {
      throw MigrationError("migration " + id + " cannot be built: " + e.what());
    }
    std::string sum = migration_checksum(steps);
    bool ran = db::with_transaction(engine, true, [&](db::Connection& c) {
      // Checked inside the write transaction, so two servers starting together apply it once.
      auto r = c.query("SELECT checksum FROM _migrations WHERE id = ?", {id});
      if (auto have = r.scalar_text()) {
        if (*have != sum)
          throw MigrationError("migration " + id + " was changed after it was applied (recorded checksum " + *have +
                               ", now " + sum + "); migrations are forward-only: add a new one instead");
        return false;
      }
      for (auto& s : steps) {
        try {
          s.run(c);
        } catch (const ApiError& e) {
          throw MigrationError("migration " + id + " failed: " + e.what());
        }
      }
      c.exec("INSERT INTO _migrations (id, checksum, applied_at) VALUES (?, ?, ?)",
             {id, sum, catalog::now_timestamp()});
      return true;
    });
    if (ran) ++applied;
  }
  return applied;
}

}  // namespace kt
