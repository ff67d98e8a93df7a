/*
 * Applies the registered schema migrations in order and copies a whole instance from one engine to
 * another. migrate creates the _migrations ledger, then builds each migration's steps and runs
 * them in their own write transaction, keyed by module/number and guarded by a SHA-256 checksum of
 * the step SQL. On PostgreSQL it finally adds foreign keys whose target table came later.
 * move_database requires an empty target and a source whose applied migrations match the registry.
 * It migrates the target, replaces any seeded rows with the source's rows in dependency order, and
 * checks every table by row count and an engine-independent checksum before the target transaction
 * commits.
 */
#include "platform/core/migrate.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <set>

#include "platform/catalog/catalog.hpp"

namespace kt {

std::string migration_id(const Migration& m) {
  char num[16];
  // Pads to at least four digits: number 7 gives "<module>/0007", while larger numbers keep all
  // their digits. Sixteen bytes hold any int.
  std::snprintf(num, sizeof num, "%04d", m.number);
  return m.module + "/" + num;
}

std::string migration_checksum(const std::vector<MigrationStep>& steps) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // Only each step's sql_text is hashed. With the length prefixes, steps "ab","c" hash "2:ab1:c"
  // and steps "a","bc" hash "1:a2:bc", so the two sums differ.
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
  // Each digest byte becomes two lowercase hex digits, giving 64 characters for SHA-256.
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

namespace {
// Servers sharing one PostgreSQL database migrate one after the other: a session lock held on
// its own connection, taken before any migration transaction starts its snapshot.
struct MigrationLock {
  // The no-op deleter lets the pointer start out empty, so on engines other than postgres nothing
  // is held and the destructor skips the unlock.
  db::ConnectionPtr conn{nullptr, [](db::Connection*) {}};
  explicit MigrationLock(db::Engine& e) {
    if (e.dialect().name() != "postgres") return;
    conn = e.acquire();
    // This is a session-level advisory lock: it blocks until another session releases it and stays
    // held on this connection across the transactions that follow.
    conn->query("SELECT pg_advisory_lock(7250019002)");
  }
  // Errors are swallowed because an exception leaving a destructor during unwinding would end the
  // process and hide the migration's own error.
  ~MigrationLock() {
    try {
      if (conn) conn->query("SELECT pg_advisory_unlock(7250019002)");
    } catch (...) {
    }
  }
};
// Foreign keys whose referenced table came with a later migration (see create_table_ddl).
void add_pending_foreign_keys(db::Engine& engine, const catalog::Catalog& cat) {
  db::with_transaction(engine, true, [&](db::Connection& c) {
    const auto& d = c.dialect();
    std::set<std::string> have, tables;
    for (auto& row : c.query("SELECT conname FROM pg_constraint WHERE contype = 'f' AND connamespace = "
                             "current_schema()::regnamespace")
                         .rows)
      if (auto s = std::get_if<std::string>(&row[0])) have.insert(*s);
    for (auto& row :
         c.query("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()").rows)
      if (auto s = std::get_if<std::string>(&row[0])) tables.insert(*s);
    for (auto& t : cat.tables())
      for (auto& fk : t->foreign_keys) {
        // Views, constraint names that already exist and tables not yet created are skipped, so
        // running this again adds nothing twice.
        if (t->view || have.count(fk.name) || !tables.count(t->name) || !tables.count(fk.ref_table)) continue;
        auto col = c.query("SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() AND "
                           "table_name = ? AND column_name = ?",
                           {t->name, fk.column});
        // The referencing column may not exist yet either. In that case the key waits for a later
        // run.
        if (col.empty()) continue;
        // Any OnDelete value other than cascade or set_null maps to RESTRICT.
        std::string on_delete = fk.on_delete == catalog::OnDelete::cascade    ? "CASCADE"
                                : fk.on_delete == catalog::OnDelete::set_null ? "SET NULL"
                                                                              : "RESTRICT";
        c.query("ALTER TABLE " + d.ident(t->name) + " ADD CONSTRAINT " + d.ident(fk.name) + " FOREIGN KEY (" +
                d.ident(fk.column) + ") REFERENCES " + d.ident(fk.ref_table) + " (" + d.ident(fk.ref_column) +
                ") ON DELETE " + on_delete);
      }
  });
}
}  // namespace

// Returns how many migrations were newly applied, which is zero when all are already recorded.
int migrate(db::Engine& engine, const Registry& reg) {
  engine.set_error_hook(catalog::constraint_namer(reg.catalog));
  // The lock lives until migrate returns, which also covers the foreign key pass.
  MigrationLock lock(engine);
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
      // A migration without a steps builder records the checksum of an empty list.
      steps = m.steps ? m.steps(reg.catalog, engine.dialect()) : std::vector<MigrationStep>{};
    } catch (const std::exception& e) {
      throw MigrationError("migration " + id + " cannot be built: " + e.what());
    }
    std::string sum = migration_checksum(steps);
    bool ran = db::with_transaction(engine, true, [&](db::Connection& c) {
      // Checked inside the write transaction, so two servers starting together apply it once.
      auto r = c.query("SELECT checksum FROM _migrations WHERE id = ?", {id});
      // A recorded migration with the same checksum is skipped. A changed checksum aborts the
      // whole run, and migrations committed before it stay applied.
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
  // Runs after every migration, so keys that point into tables created by later migrations can now
  // be added.
  if (engine.dialect().name() == "postgres") add_pending_foreign_keys(engine, reg.catalog);
  return applied;
}

}  // namespace kt

// ---- moving an instance to another engine ---------------------------------------------------

namespace kt {
namespace {

namespace json = boost::json;

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

// JSON text with object keys sorted, so that jsonb's key order does not change a checksum.
void canonical(const json::value& v, std::string& out) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, const json::value*>> kv;
    for (auto& p : v.get_object()) kv.emplace_back(std::string(p.key()), &p.value());
    std::sort(kv.begin(), kv.end(), [](auto& a, auto& b) { return a.first < b.first; });
    out += '{';
    for (std::size_t i = 0; i < kv.size(); ++i) {
      if (i) out += ',';
      // A key is serialized through json::value so that quotes and control characters in it are
      // escaped.
      out += json::serialize(json::value(kv[i].first));
      out += ':';
      canonical(*kv[i].second, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (auto& e : v.get_array()) {
      if (!first) out += ',';
      first = false;
      canonical(e, out);
    }
    out += ']';
  } else {
    out += json::serialize(v);
  }
}

// One stored value as JSON by column type, whatever the engine returned (0/1 or bool, text
// or native numbers).
json::value as_json(const catalog::Column& c, const db::Value& v) {
  if (db::is_null(v)) return nullptr;
  using catalog::Type;
  switch (c.type) {
    case Type::integer:
      if (auto i = std::get_if<std::int64_t>(&v)) return *i;
      break;
    case Type::boolean:
      if (auto b = std::get_if<bool>(&v)) return *b;
      // An engine that stores booleans as integers gives 0 or 1 here, so any non-zero value reads
      // as true.
      if (auto i = std::get_if<std::int64_t>(&v)) return *i != 0;
      break;
    case Type::json:
      if (auto s = std::get_if<std::string>(&v)) {
        boost::system::error_code ec;
        auto j = json::parse(*s, ec);
        // Text that does not parse as JSON falls through and is kept as a string.
        if (!ec) return j;
      }
      break;
    default:
      if (auto s = std::get_if<std::string>(&v)) return json::string(*s);
      break;
  }
  // Anything else (a double in a decimal column, text in an integer column) keeps its text.
  db::Result r;
  r.rows.push_back(db::Row{{v}});
  return json::string(r.scalar_text().value_or(""));
}

std::string select_all(const catalog::Table& t, const db::Dialect& d) {
  std::string cols;
  // Columns follow catalog order, which table_checksum and the copy rely on when they index row[c]
  // by column position.
  for (auto& c : t.columns) cols += (cols.empty() ? "" : ", ") + d.ident(c.name);
  return "SELECT " + cols + " FROM " + d.ident(t.name);
}

bool has_table(db::Connection& c, const std::string& name) {
  if (c.dialect().name() == "postgres")
    return c.query("SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = ?",
                   {name})
        .rows.size() > 0;
  return c.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).rows.size() > 0;
}

}  // namespace

std::string table_checksum(db::Connection& c, const catalog::Table& t) {
  auto r = c.query(select_all(t, c.dialect()));
  std::vector<std::string> rows;
  rows.reserve(r.rows.size());
  for (auto& row : r.rows) {
    json::object o;
    // Each row becomes an object keyed by column name, so the checksum does not depend on the
    // column order the engine returns.
    for (std::size_t i = 0; i < t.columns.size(); ++i) o[t.columns[i].name] = as_json(t.columns[i], row[i]);
    std::string s;
    canonical(o, s);
    rows.push_back(std::move(s));
  }
  // Engines order text differently: sort here so the sum does not depend on the engine.
  std::sort(rows.begin(), rows.end());
  std::string all;
  // Each row is ended with a newline before the whole text is hashed, so rows cannot run into one
  // another.
  for (auto& s : rows) (all += s) += '\n';
  return sha256_hex(all);
}

MoveReport move_database(db::Engine& source, db::Engine& target, const Registry& reg, const MoveStep& also) {
  const bool pg = target.dialect().name() == "postgres";
  {
    auto c = target.acquire();
    auto n = c->query(pg ? "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema()"
                         : "SELECT count(*) FROM sqlite_master WHERE type = 'table'")
                 .scalar_int();
    // Any table blocks the move, even one the catalog does not know.
    if (n.value_or(0) > 0)
      throw MigrationError("the target database is not empty (" + std::to_string(*n) +
                           " tables); move into an empty database");
  }
  {
    // The source must be exactly at this server's schema: the target is built from the migrations.
    auto c = source.acquire();
    if (!has_table(*c, "_migrations")) throw MigrationError("the source holds no instance");
    std::set<std::string> have, want;
    for (auto& row : c->query("SELECT id FROM _migrations").rows)
      if (auto s = std::get_if<std::string>(&row[0])) have.insert(*s);
    for (auto& m : reg.migrations) want.insert(migration_id(m));
    // The two sets must be equal: a migration missing from either side refuses the move.
    if (have != want)
      throw MigrationError(
          "the source's migrations differ from this server's: start this server version on the data folder once "
          "(it migrates), then move");
  }
  migrate(target, reg);

  MoveReport report;
  const auto& td = target.dialect();
  // Everything written to the target happens in this one transaction, so any throw below leaves
  // the target holding only the migrated schema.
  db::with_transaction(target, true, [&](db::Connection& tc) {
    // The migrations may have seeded rows (built-in roles): the source's rows replace them.
    if (pg) {
      std::string all;
      for (auto& t : reg.catalog.tables())
        if (!t->view) all += (all.empty() ? "" : ", ") + td.ident(t->name);
      // A single TRUNCATE of every table avoids foreign keys between them blocking the emptying.
      if (!all.empty()) tc.query("TRUNCATE " + all);
    } else {
      // Foreign keys are checked at commit; children go first when emptying.
      tc.query("PRAGMA defer_foreign_keys = ON");
      for (auto& t : reg.catalog.tables())
        if (!t->view) tc.query("DELETE FROM " + td.ident(t->name));
    }
    auto sc = source.acquire();
    // The source is read inside its own transaction, which is rolled back at the end, so the move
    // commits nothing to the source.
    sc->begin(false);
    // Parents before children; a table referring to itself is written in one statement, where
    // foreign keys are checked at its end.
    std::vector<const catalog::Table*> order, pending;
    for (auto& t : reg.catalog.tables())
      if (!t->view) pending.push_back(t.get());
    std::set<std::string> placed;
    // Each pass places every table whose foreign keys point only to itself, to tables already
    // placed, or to tables outside the catalog. If companies has no keys and contacts refers to
    // it, companies is placed first. A pass that places nothing means a cycle.
    while (!pending.empty()) {
      std::size_t before = pending.size();
      for (auto it = pending.begin(); it != pending.end();) {
        bool ready = true;
        for (auto& fk : (*it)->foreign_keys)
          if (fk.ref_table != (*it)->name && !placed.count(fk.ref_table) && reg.catalog.find(fk.ref_table))
            ready = false;
        if (ready) {
          order.push_back(*it);
          placed.insert((*it)->name);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      if (pending.size() == before) throw MigrationError("foreign keys of the schema form a cycle");
    }
    for (const catalog::Table* t : order) {
      bool self_ref = false;
      for (auto& fk : t->foreign_keys) self_ref |= fk.ref_table == t->name;
      auto rows = sc->query(select_all(*t, sc->dialect()));
      // The batch size only matters on the PostgreSQL path. A self-referencing table gets one
      // batch larger than its row count, so all its rows go in one statement. Other tables go in
      // 500 rows per statement.
      const std::size_t batch = self_ref ? rows.rows.size() + 1 : 500;
      if (!pg) {
        // SQLite: row by row with bound values, in their stored forms.
        std::string cols, marks;
        for (auto& c : t->columns) {
          cols += (cols.empty() ? "" : ", ") + td.ident(c.name);
          marks += marks.empty() ? "?" : ", ?";
        }
        std::string insert = "INSERT INTO " + td.ident(t->name) + " (" + cols + ") VALUES (" + marks + ")";
        for (auto& row : rows.rows) {
          db::Params ps;
          for (std::size_t c = 0; c < t->columns.size(); ++c) {
            // Values pass through as_json, so 0/1 booleans and native numbers arrive in one form.
            // JSON columns are bound as serialized text, and anything else non-null is bound as a
            // string.
            json::value v = as_json(t->columns[c], row[c]);
            if (v.is_null()) ps.emplace_back(std::monostate{});
            else if (t->columns[c].type == catalog::Type::json) ps.emplace_back(json::serialize(v));
            else if (v.is_bool()) ps.emplace_back(v.as_bool());
            else if (v.is_int64()) ps.emplace_back(v.as_int64());
            else ps.emplace_back(std::string(v.as_string()));
          }
          tc.query(insert, ps);
        }
        report.tables.push_back({t->name, static_cast<std::int64_t>(rows.rows.size()), {}});
        continue;
      }
      // jsonb_populate_recordset fills the table's row type by matching JSON keys to column names,
      // so each object must be keyed by column name.
      std::string insert = "INSERT INTO " + td.ident(t->name) + " SELECT * FROM jsonb_populate_recordset(NULL::" +
                           td.ident(t->name) + ", CAST(? AS jsonb))";
      for (std::size_t i = 0; i < rows.rows.size(); i += batch) {
        json::array arr;
        for (std::size_t k = i; k < rows.rows.size() && k < i + batch; ++k) {
          json::object o;
          for (std::size_t c = 0; c < t->columns.size(); ++c) {
            json::value v = as_json(t->columns[c], rows.rows[k][c]);
            // A decimal travels as text so that no digit is lost on the way.
            o[t->columns[c].name] = std::move(v);
          }
          arr.push_back(std::move(o));
        }
        // Each batch travels as one JSON array bound to a single parameter.
        tc.query(insert, {json::serialize(arr)});
      }
      MovedTable m;
      m.table = t->name;
      m.rows = static_cast<std::int64_t>(rows.rows.size());
      report.tables.push_back(std::move(m));
    }
    // Verified inside the same transaction: a mismatch leaves the target empty.
    for (auto& m : report.tables) {
      const catalog::Table* t = reg.catalog.find(m.table);
      auto n = tc.query("SELECT count(*) FROM " + td.ident(t->name)).scalar_int();
      std::string want = table_checksum(*sc, *t);
      std::string got = table_checksum(tc, *t);
      // A missing count reads as -1 and never equals a row count, so it always fails the check.
      if (n.value_or(-1) != m.rows || want != got)
        throw MigrationError("table " + m.table + " differs after the copy (" + std::to_string(m.rows) + " rows, " +
                             std::to_string(n.value_or(-1)) + " copied)");
      m.checksum = got;
    }
    // The hook sees both connections after verification. A throw from it still rolls back the
    // target.
    if (also) also(*sc, tc);
    sc->rollback();
  });
  return report;
}

}  // namespace kt
