// Stored objects on PostgreSQL: bytes in storage_blobs, written and removed with their metadata.
// Skips without KT_PG_CONNINFO (scripts/pg.sh starts a cluster).
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/access/schema.hpp"
#include "platform/access/testing.hpp"
#include "platform/core/migrate.hpp"
#include "platform/db/testing.hpp"
#include "platform/storage/crypto.hpp"
#include "platform/storage/storage.hpp"

namespace kt::storage {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Every request made by call() carries this user's bearer token, and SetUp makes the user a member
// of the test workspace, so the routes' role checks see a member of the workspace that each key
// begins with.
const std::string kOwner = "aaaaaaaa-0000-4000-8000-000000000001";

// Every byte value, long enough for several lines of PostgreSQL's base64.
std::string all_bytes(std::size_t n) {
  // Byte i is (7i + i/256) & 255, e.g. i=1 gives 7 and i=256 gives 1793 & 255 = 1; since 7 is odd,
  // each run of 256 bytes holds every value once, so any n of 256 or more covers all byte values.
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += char((i * 7 + i / 256) & 255);
  return s;
}

// Counts the regular files anywhere below dir, 0 when dir does not exist; passing ec lets an
// unreadable start directory end in an empty loop instead of an exception.
std::int64_t count_files(const fs::path& dir) {
  std::int64_t n = 0;
  std::error_code ec;
  if (!fs::exists(dir)) return 0;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) ++n;
  return n;
}

// Each test gets its own PostgreSQL schema, a temporary data folder, migrated access and storage
// tables, and one workspace with kOwner as a member.
struct PgStorageTest : ::testing::Test {
  std::unique_ptr<db::testing::PgSchema> schema;
  db::testing::TempDir dir;
  Registry reg;
  std::unique_ptr<db::Engine> engine;
  std::unique_ptr<Service> svc;
  std::string ws;

  void SetUp() override {
    auto base = db::testing::pg_conninfo();
    // Skipping returns before engine and svc are set, which is why TearDown tests engine before
    // closing it.
    if (base.empty()) GTEST_SKIP() << "KT_PG_CONNINFO is not set (scripts/pg.sh starts a cluster)";
    schema = std::make_unique<db::testing::PgSchema>(base);
    access::register_schema(reg);
    register_schema(reg);
    engine = db::open_postgres(schema->conninfo, 2);
    migrate(*engine, reg);
    ws = std::string(add("workspaces", {{"name", "A"}, {"slug", "a"}}).at("id").as_string());
    add("workspace_members", {{"workspace_id", ws}, {"user_id", kOwner}, {"role_id", std::string(access::kMemberRoleId)}});
    // Upload limit of 1 MiB (1 << 20), enough for the 70000-byte object in the move test.
    Options opt{dir.path, 1 << 20};
    // Keys with "behalten" stay: a guard refuses their removal and overwrite.
    opt.remove_guards.push_back([](db::Connection&, std::string_view, std::string_view key) -> std::optional<std::string> {
      // The returned text is the refusal; the tests below expect it to block both removal and an
      // upserting overwrite of such keys.
      if (key.find("behalten") != std::string_view::npos) return "archiviert";
      return std::nullopt;
    });
    svc = std::make_unique<Service>(*engine, identify, opt);
  }
  void TearDown() override {
    // The service holds a reference to the engine, so it goes before the engine closes.
    svc.reset();
    if (engine) engine->close();
  }

  // Inserts as the server caller inside a write transaction, bypassing role checks, and returns
  // the stored row with its generated id.
  json::object add(std::string_view table, json::object row) {
    return db::with_transaction(*engine, true, [&](db::Connection& c) {
      changes::Recorder rec;
      access::Caller server = access::Caller::server_caller();
      Context ctx{server, c, reg.catalog, rec};
      return data::insert(ctx, *reg.catalog.find(table), {std::move(row)}).at(0);
    });
  }
  static access::Caller identify(const http::Request& req) {
    std::string_view auth = req.header("authorization");
    // "Bearer user:" is 12 characters, so the rest is the user id; any other header yields a
    // default Caller.
    if (auth.starts_with("Bearer user:")) return testing::TestDb::user(std::string(auth.substr(12)));
    return access::Caller{};
  }
  http::Response call(std::string method, std::string path, std::string body = {}, std::vector<http::Header> headers = {}) {
    http::Request r;
    r.method = std::move(method);
    // A path such as a signed link "/object/sign/...?token=..." is split so the token lands in
    // r.query and only the part before '?' is prefixed with /storage/v1.
    auto q = path.find('?');
    r.path = "/storage/v1" + path.substr(0, q);
    if (q != std::string::npos) r.query = path.substr(q + 1);
    r.body = std::move(body);
    // The owner's token comes first; extra headers such as Content-Type and x-upsert follow it.
    r.headers.push_back({"Authorization", "Bearer user:" + kOwner});
    for (auto& h : headers) r.headers.push_back(h);
    return svc->handle(r);
  }
  http::Response upload(const std::string& key, const std::string& data, std::string type, bool upsert = false) {
    return call("POST", "/object/documents/" + key, data, {{"Content-Type", type}, {"x-upsert", upsert ? "true" : "false"}});
  }
  // Downloads through a 60-second signed link from link(), which skips the caller check, so this
  // reads any stored key.
  http::Response download(const std::string& key) { return call("GET", svc->link("documents", key, 60)); }
  std::int64_t count(std::string_view sql, const db::Params& p = {}) {
    auto c = engine->acquire();
    // -1 when the query yields no value, so it cannot be mistaken for a count of 0.
    return c->query(sql, p).scalar_int().value_or(-1);
  }
  std::string blob_sha(const std::string& key) {
    auto c = engine->acquire();
    // Hashes the bytes inside the database, joined to the metadata by id; "" when the key has no
    // blob row.
    return c->query("SELECT encode(sha256(b.data), 'hex') FROM storage_objects o JOIN storage_blobs b ON b.id = o.id "
                    "WHERE o.name = ?",
                    {key})
        .scalar_text()
        .value_or("");
  }
};

TEST_F(PgStorageTest, BytesLiveInTheDatabaseWithTheirMetadata) {
  std::string key = ws + "/Beleg.bin", data = all_bytes(5000);
  ASSERT_EQ(upload(key, data, "application/x-beleg").status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM storage_blobs"), 1);
  EXPECT_EQ(blob_sha(key), sha256_hex(data));
  // 5000 bytes went into storage_blobs, and not a single file was written under DATA/storage.
  EXPECT_EQ(count_files(dir.path / "storage"), 0);

  auto res = download(key);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, data);
  auto got = svc->get("documents", key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, data);
  EXPECT_EQ(got->content_type, "application/x-beleg");
  // Missing key, a bucket with no such key, and a key containing ".." all give nullopt rather than
  // throwing.
  EXPECT_FALSE(svc->get("documents", ws + "/fehlt.bin"));
  EXPECT_FALSE(svc->get("public", key));
  EXPECT_FALSE(svc->get("documents", ws + "/../x"));
  EXPECT_EQ(svc->get("documents", ws + "/leer.bin").has_value(), false);
  // An empty upload is a real object: get returns an empty string, not nullopt.
  ASSERT_EQ(upload(ws + "/leer.bin", "", "text/plain").status, 200);
  auto empty = svc->get("documents", ws + "/leer.bin");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data, "");

  // No overwrite without upsert: the first bytes stay.
  EXPECT_EQ(upload(key, "anders", "text/plain").status, 409);
  EXPECT_EQ(svc->get("documents", key)->data, data);
  // Upsert replaces the bytes; the old blob goes with it.
  ASSERT_EQ(upload(key, "zweite Fassung", "text/plain", true).status, 200);
  // Two blobs: the replaced bytes of key and the empty object; the orphan check below shows the
  // first blob was replaced, not kept beside the new one.
  EXPECT_EQ(count("SELECT count(*) FROM storage_blobs"), 2);
  EXPECT_EQ(download(key).body, "zweite Fassung");
  EXPECT_EQ(count("SELECT count(*) FROM storage_blobs b WHERE NOT EXISTS (SELECT 1 FROM storage_objects o WHERE o.id = b.id)"), 0);

  // Removal deletes both, through the route and through remove_objects.
  auto rm = call("DELETE", "/object/documents", json::serialize(json::object{{"prefixes", json::array{key}}}));
  ASSERT_EQ(rm.status, 200) << rm.body;
  EXPECT_EQ(download(key).status, 404);
  // Of the two keys only the empty object exists; the missing one is skipped, so the count is 1.
  EXPECT_EQ(svc->remove_objects("documents", {ws + "/leer.bin", ws + "/nie.bin"}), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM storage_blobs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM storage_objects"), 0);
}

TEST_F(PgStorageTest, RefusedWritesAndRemovalsKeepKeyAndBytesTogether) {
  std::string key = ws + "/behalten.pdf";
  ASSERT_EQ(upload(key, "%PDF archiv", "application/pdf").status, 200);
  // Refused overwrites and removals leave the key with its first bytes, and no stray blob.
  EXPECT_EQ(upload(key, "neu", "text/plain", true).status, 403);
  EXPECT_THROW(svc->put("documents", key, "text/plain", "neu", true), ApiError);
  auto rm = call("DELETE", "/object/documents", json::serialize(json::object{{"prefixes", json::array{key}}}));
  EXPECT_EQ(rm.status, 403);
  EXPECT_THROW(svc->remove_objects("documents", {key}), ApiError);
  EXPECT_EQ(count("SELECT count(*) FROM storage_blobs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM storage_objects"), 1);
  EXPECT_EQ(blob_sha(key), sha256_hex("%PDF archiv"));
  EXPECT_EQ(download(key).body, "%PDF archiv");
}

// Metadata exists but storage_blobs has no row, so the download must fall back to the file at
// <bucket>/<id[0..2]>/<id>, here "01".
TEST_F(PgStorageTest, AnObjectStoredAsAFileBeforeStillOpens) {
  // Written before the bytes moved into the database: metadata row, file in DATA/storage.
  std::string key = ws + "/alt.txt", id = "0123abcd-0000-4000-8000-00000000aaaa";
  add("storage_objects", {{"id", id}, {"bucket", "documents"}, {"name", key}, {"content_type", "text/plain"},
                          {"size", 3}, {"sha256", sha256_hex("alt")}});
  fs::create_directories(dir.path / "storage" / "documents" / "01");
  std::ofstream(dir.path / "storage" / "documents" / "01" / id, std::ios::binary) << "alt";
  EXPECT_EQ(download(key).body, "alt");
  EXPECT_EQ(svc->remove_objects("documents", {key}), 1u);
  // Removal deletes the fallback file along with the metadata row.
  EXPECT_FALSE(fs::exists(dir.path / "storage" / "documents" / "01" / id));
}

TEST_F(PgStorageTest, MoveCopiesEveryObjectAndRefusesAMissingFile) {
  // The source: a SQLite instance with files in its data folder.
  testing::TestDb src([](Registry& r) {
    access::register_schema(r);
    register_schema(r);
  });
  std::string sws = src.add_workspace("Quelle");
  src.add_member(sws, kOwner, access::kMemberRoleId);
  // The source runs on SQLite, so put writes each object's bytes as a file under src.dir.
  Service source(*src.engine, identify, Options{src.dir, 1 << 20});
  // A 70000-byte object spanning many base64 lines, a one-byte object and an empty one.
  std::map<std::string, std::string> objects{{sws + "/a.bin", all_bytes(70000)}, {sws + "/b.txt", "b"}, {sws + "/c", ""}};
  for (auto& [key, data] : objects) source.put("documents", key, "application/octet-stream", data, false);

  auto copy = [&] {
    // Runs the move inside a target transaction, so an exception from move_objects_to_database
    // rolls back every blob already written.
    return db::with_transaction(*engine, true, [&](db::Connection& tc) {
      auto sc = src.engine->acquire();
      auto n = move_objects_to_database(*sc, tc, src.dir);
      // The target's rows come from the table copy; here only the bytes are checked.
      for (auto& row : sc->query("SELECT id, bucket, name, content_type, size, sha256 FROM storage_objects").rows)
        tc.query("INSERT INTO storage_objects (id, bucket, name, content_type, size, sha256, created_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, '2026-01-01T00:00:00.000000+00:00')",
                 {row[0], row[1], row[2], row[3], row[4], row[5]});
      return n;
    });
  };

  // A missing file stops the copy; nothing arrives.
  auto first = src.count("SELECT count(*) FROM storage_objects");
  ASSERT_EQ(first, 3);
  std::string id;
  {
    auto c = src.engine->acquire();
    id = c->query("SELECT id FROM storage_objects WHERE name = ?", {sws + "/b.txt"}).scalar_text().value_or("");
  }
  fs::path file = src.dir / "storage" / "documents" / id.substr(0, 2) / id;
  // Hiding one object's file makes the move throw partway through.
  fs::rename(file, fs::path(file) += ".weg");
  try {
    copy();
    ADD_FAILURE() << "a missing file must stop the move";
  } catch (const std::exception& e) {
    // The error names the missing object's key.
    EXPECT_NE(std::string(e.what()).find("b.txt"), std::string::npos) << e.what();
  }
  // The rollback leaves no blob from the objects copied before the failure.
  EXPECT_EQ(count("SELECT count(*) FROM storage_blobs"), 0);
  fs::rename(fs::path(file) += ".weg", file);

  // With the file back, all 3 objects arrive and each reads back with its original bytes and hash.
  EXPECT_EQ(copy(), 3);
  for (auto& [key, data] : objects) {
    auto got = svc->get("documents", key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(got->data, data) << key;
    EXPECT_EQ(blob_sha(key), sha256_hex(data)) << key;
  }
}

}  // namespace
}  // namespace kt::storage
