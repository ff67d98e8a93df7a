#pragma once
// /storage/v1: private buckets, uploads without overwrite, signed links with a lifetime.
// Object bytes live in DATA/storage/<bucket>/<id[0..2]>/<id>; their metadata in the
// server-only table storage_objects. An object is reachable only through a signed link, and a
// link is issued only to a caller whose role may view the bucket's area in the workspace the
// key begins with.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/access/caller.hpp"
#include "platform/core/registry.hpp"
#include "platform/db/engine.hpp"
#include "platform/http/types.hpp"

namespace kt::storage {

// Registers storage_objects and its migration.
void register_schema(Registry& reg);

struct Options {
  std::filesystem::path data_dir;                  // DATA; bytes go to DATA/storage, the key to DATA/secrets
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
};

// The storage error body {"statusCode","error","message"} with that HTTP status.
http::Response error(int status, std::string_view error, std::string_view message);

}  // namespace kt::storage
