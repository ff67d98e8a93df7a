#pragma once
// /storage/v1: private buckets, uploads without overwrite, signed links with a lifetime.
// Object metadata lives in the server-only table storage_objects. The bytes live in
// DATA/storage/<bucket>/<id[0..2]>/<id> on SQLite; on PostgreSQL in the table storage_blobs,
// written in the metadata's transaction, so that every server on the database serves every link. An object is reachable only through a signed link, and a
// link is issued only to a caller whose role may view the bucket's area in the workspace the
// key begins with.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/access/caller.hpp"
#include "platform/core/registry.hpp"
#include "platform/db/engine.hpp"
#include "platform/http/types.hpp"

namespace kt::storage {

// Registers storage_objects and its migrations (storage_blobs on PostgreSQL only).
void register_schema(Registry& reg);

// For the move to PostgreSQL, inside its transaction: copies the bytes of every object listed in
// the source's storage_objects from DATA/storage into the target's storage_blobs, then compares
// the count and a SHA-256 per object read back from the target. Throws on a missing file or any
// mismatch. Returns the number of objects.
std::int64_t move_objects_to_database(db::Connection& source, db::Connection& target,
                                      const std::filesystem::path& data_dir);

// For a backup of a PostgreSQL instance, inside its snapshot transaction: writes the bytes of every
// object in the source's storage_objects into `storage_dir` in the data folder's layout
// (<bucket>/<id[0..2]>/<id>), so that the backup's rows and files restore together. Objects whose
// bytes are not in the database yet are copied from `data_dir`. Throws when one is missing.
// Returns the number of objects.
std::int64_t export_objects_to_folder(db::Connection& source, const std::filesystem::path& data_dir,
                                      const std::filesystem::path& storage_dir);

struct Object {
  std::string data;
  std::string content_type;
};

struct Options {
  std::filesystem::path data_dir;                  // DATA; bytes go to DATA/storage on SQLite, the key to DATA/secrets
  std::size_t max_upload_bytes = 50 * 1024 * 1024;  // larger uploads → 413
  std::int64_t max_link_seconds = 366LL * 24 * 3600;
  // Asked before any object is removed (modules register them: Registry::storage_remove_guard).
  std::vector<StorageRemoveGuard> remove_guards;
};

// Identifies the caller of a request (bearer token or public key); throws ApiError on a bad token.
using Identify = std::function<access::Caller(const http::Request&)>;

class Service {
 public:
  Service(db::Engine& engine, Identify identify, Options opt);
  // Every request under /storage/v1. Never throws.
  http::Response handle(const http::Request& req);

  // For server code (functions, jobs): stores bytes under a key without the caller check.
  // Returns the object id. Throws ApiError 409 when the key exists and `upsert` is false.
  std::string put(std::string_view bucket, std::string_view key, std::string_view content_type,
                  std::string_view data, bool upsert, const std::string& owner = {});
  // For server code (jobs): removes the objects under these keys without the caller check; the
  // remove guards still apply (ApiError 403). Missing keys are skipped. Returns how many went.
  std::size_t remove_objects(std::string_view bucket, const std::vector<std::string>& keys);
  // For server code: an object's bytes and content type, no caller check; nullopt when the bucket,
  // key or object does not exist.
  std::optional<Object> get(std::string_view bucket, std::string_view key);
  // A link path relative to /storage/v1 ("/object/sign/<bucket>/<key>?token=…"), no caller check.
  std::string link(std::string_view bucket, std::string_view key, std::int64_t seconds) const;

 private:
  http::Response route(const http::Request& req);
  http::Response upload(const http::Request& req, const std::string& bucket, const std::string& key, bool put);
  http::Response sign(const http::Request& req, const std::string& bucket, const std::string& key);
  http::Response sign_many(const http::Request& req, const std::string& bucket);
  http::Response download(const http::Request& req, const std::string& bucket, const std::string& key);
  http::Response remove(const http::Request& req, const std::string& bucket);
  http::Response list(const http::Request& req, const std::string& bucket);
  access::Caller caller_with_memberships(const http::Request& req);
  // put() for the upload route: refusals stay in the storage error shape.
  std::string put_object(std::string_view bucket, std::string_view key, std::string_view content_type,
                         std::string_view data, bool upsert, const std::string& owner);
  // Throws the refusal of the first guard that keeps the object.
  void check_guards(db::Connection& conn, std::string_view bucket, std::string_view key) const;
  std::filesystem::path object_file(std::string_view bucket, std::string_view id) const;

  db::Engine& engine_;
  Identify identify_;
  Options opt_;
  std::string secret_;
  bool bytes_in_db_ = false;  // PostgreSQL: storage_blobs instead of files
};

// The storage error body {"statusCode","error","message"} with that HTTP status.
http::Response error(int status, std::string_view error, std::string_view message);

}  // namespace kt::storage
