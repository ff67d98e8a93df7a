/*
 * Serves the storage HTTP API: uploads, signed links, signed downloads, listing and removal of
 * objects whose keys start with a workspace id. handle wraps route and turns Refusal exceptions
 * thrown anywhere below it, as well as database and other errors, into a JSON error body. Each
 * object is a storage_objects row keyed by bucket and name, with a fresh id for every write. Its
 * bytes live either in a file under data_dir/storage/<bucket>/<first two id characters>/<id>, or
 * on PostgreSQL in storage_blobs under the same id. Requests are checked against the caller's
 * workspace memberships, except downloads, which an HMAC token authorizes.
 */
#include "platform/storage/storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/access/memberships.hpp"
#include "platform/access/policies.hpp"
#include "platform/storage/crypto.hpp"
#include "platform/storage/keys.hpp"

namespace kt::storage {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Raised inside the service; handle() turns it into the storage error body.
struct Refusal {
  // HTTP status of the reply; error and message become the JSON body built by error().
  int status;
  std::string error;
  std::string message;
};

// handle gives the same body for a unique-key violation from the database, so a lost insert race
// answers like a duplicate found beforehand.
Refusal duplicate() { return {409, "Duplicate", "The resource already exists"}; }

// Role area that guards each bucket; unknown buckets do not exist.
const char* bucket_area(std::string_view bucket) {
  // The returned area is what Caller::can is asked about; nullptr also serves as "no such bucket"
  // for route and put_object.
  if (bucket == "documents") return "documents";
  if (bucket == "messenger-media") return "messenger";
  return nullptr;
}

// Wall-clock seconds, the unit that token expiries use.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Strings as stored and integers in decimal; nulls and other types give an empty string.
std::string text_of(const db::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return {};
}
// Doubles are truncated toward zero; nulls and other types give 0.
std::int64_t int_of(const db::Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return std::int64_t(*d);
  return 0;
}

json::object parse_body(const http::Request& req) {
  boost::system::error_code ec;
  auto v = json::parse(req.body, ec);
  // Both invalid JSON and a valid non-object value such as an array give the same 400.
  if (ec || !v.is_object()) throw Refusal{400, "InvalidRequest", "The request body must be a JSON object"};
  return std::move(v.as_object());
}

// Accepts a signed or unsigned integer, or a number with a fraction between 1 and max, which is
// truncated (60.9 gives 60). A missing value, a string, or a fraction outside that range is
// refused.
std::int64_t expires_in(const json::object& body, std::int64_t max) {
  auto* v = body.if_contains("expiresIn");
  std::int64_t n = 0;
  if (v && v->is_int64()) n = v->as_int64();
  else if (v && v->is_uint64() && v->as_uint64() < std::uint64_t(INT64_MAX)) n = std::int64_t(v->as_uint64());
  else if (v && v->is_double() && v->as_double() >= 1 && v->as_double() <= double(max)) n = std::int64_t(v->as_double());
  else throw Refusal{400, "InvalidRequest", "expiresIn must be a positive number of seconds"};
  // Integers must still satisfy 1 ≤ n ≤ max, so 0 or max + 1 give "out of range".
  if (n < 1 || n > max) throw Refusal{400, "InvalidRequest", "expiresIn is out of range"};
  return n;
}

void check_key(std::string_view key) {
  if (auto problem = key_problem(key)) throw Refusal{400, "InvalidKey", *problem};
}

void write_file_durably(const fs::path& file, std::string_view data) {
  fs::create_directories(file.parent_path());
  fs::path tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create object file");
  std::size_t off = 0;
  // write may store fewer bytes than asked, so it loops until all are written; an error or a zero
  // result removes the temporary file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write object file");
    }
    off += std::size_t(n);
  }
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot store object file");
  }
  int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Reads a row in kObjectColumns order. The eTag is the quoted sha256 from the sixth column, and
// created_at serves as all three timestamps because an overwrite replaces it.
json::object file_object(const std::string& bucket, const db::Row& r) {
  // r: name, id, content_type, size, created_at
  json::object meta{{"size", int_of(r[3])},      {"mimetype", text_of(r[2])},
                    {"eTag", "\"" + text_of(r[5]) + "\""}, {"cacheControl", "max-age=3600"},
                    {"lastModified", text_of(r[4])}, {"contentLength", int_of(r[3])},
                    {"httpStatusCode", 200}};
  return json::object{{"name", text_of(r[0])},       {"bucket_id", bucket},          {"id", text_of(r[1])},
                      {"created_at", text_of(r[4])}, {"updated_at", text_of(r[4])}, {"last_accessed_at", text_of(r[4])},
                      {"metadata", std::move(meta)}};
}

// The client form-encodes the name and then runs encodeURI over the whole link, so a name
// with non-ASCII letters arrives encoded twice ("M%25C3%25A4rz"). Undo the second layer when it
// yields valid UTF-8; names without escapes stay as they are.
std::string download_name(const std::string& once) {
  // Text without '%' comes back unchanged, so names that were encoded only once stay as they
  // arrived.
  if (once.find('%') == std::string::npos) return once;
  std::string twice;
  for (std::size_t i = 0; i < once.size(); ++i) {
    if (once[i] == '%' && i + 2 < once.size() && std::isxdigit((unsigned char)once[i + 1]) &&
        std::isxdigit((unsigned char)once[i + 2])) {
      // "M%C3%A4rz", already form-decoded once, becomes the bytes of "März" here.
      twice += char(std::stoi(once.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      twice += once[i];
    }
  }
  // Valid UTF-8 without control characters, else keep the once-decoded text.
  for (std::size_t i = 0; i < twice.size();) {
    unsigned char c = twice[i];
    // 0xxxxxxx gives 0, 110xxxxx gives 1, 1110xxxx gives 2, 11110xxx gives 3; a continuation byte
    // or 11111xxx in lead position gives -1.
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || c < 0x20 || c == 0x7F || i + n >= twice.size() + (n == 0 ? 1 : 0)) return once;
    for (int k = 1; k <= n; ++k)
      if (i + k >= twice.size() || (static_cast<unsigned char>(twice[i + k]) >> 6) != 2) return once;
    i += n + 1;
  }
  return twice;
}

// file_object reads these columns by index 0 to 5, so their order is fixed.
constexpr const char* kObjectColumns = "name, id, content_type, size, created_at, sha256";

}  // namespace

// The unique (bucket, name) pair lets concurrent writes of one key fail inside the database, which
// handle maps to 409. Rows carry the size and SHA-256 of their bytes, and the owner may be null.
void register_schema(Registry& reg) {
  using catalog::Column;
  using catalog::Type;
  catalog::Table t;
  t.name = "storage_objects";
  t.module = "storage";
  t.server_only = true;
  t.policy = access::server_only();
  t.columns = {
      Column{"id", Type::uuid, false, catalog::Default::gen_uuid()},
      Column{"bucket", Type::text, false},
      Column{"name", Type::text, false},
      Column{"content_type", Type::text, false},
      Column{"size", Type::integer, false},
      Column{"sha256", Type::text, false},
      Column{"owner", Type::uuid, true},
      Column{"created_at", Type::timestamp, false, catalog::Default::current_time()},
  };
  t.uniques = {catalog::Unique{"storage_objects_bucket_name_key", {"bucket", "name"}, ""}};
  reg.table(std::move(t));
  // Version 1 creates the row table on every dialect; version 2 adds the blob table only on
  // PostgreSQL, the same test that sets bytes_in_db_.
  reg.migration(Migration{"storage", 1, "storage objects",
                          [](const catalog::Catalog& cat, const db::Dialect& d) {
                            return std::vector<MigrationStep>{steps::create_table(cat, d, "storage_objects", 1)};
                          }});
  // Not a catalog table: reachable only through this service. Nothing to do on SQLite (files).
  reg.migration(Migration{"storage", 2, "object bytes in the database",
                          [](const catalog::Catalog&, const db::Dialect& d) {
                            if (d.name() != "postgres") return std::vector<MigrationStep>{};
                            return std::vector<MigrationStep>{steps::sql(
                                d, "", "CREATE TABLE storage_blobs (id text COLLATE \"C\" PRIMARY KEY, data bytea NOT NULL)")};
                          }});
}

// Copies each object's file into storage_blobs on the target, passing the bytes as standard base64
// text that the database decodes, and records each file's SHA-256. The blobs are then read back
// ordered by id and compared by count, id and hash with the source rows taken in the same order,
// so both orderings must agree. A missing or unreadable file stops the copy with an exception.
// Returns the number of objects.
std::int64_t move_objects_to_database(db::Connection& source, db::Connection& target, const fs::path& data_dir) {
  auto objects = source.query("SELECT bucket, id, name FROM storage_objects ORDER BY id");
  std::vector<std::string> want;  // SHA-256 per object, in id order
  want.reserve(objects.rows.size());
  for (const auto& row : objects.rows) {
    std::string bucket = text_of(row[0]), id = text_of(row[1]);
    fs::path file = data_dir / "storage" / bucket / id.substr(0, 2) / id;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("the stored file of " + bucket + "/" + text_of(row[2]) + " is missing (" +
                                      file.string() + ")");
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    std::string data = std::move(ss).str();
    want.push_back(sha256_hex(data));
    target.query("INSERT INTO storage_blobs (id, data) VALUES (?, decode(?, 'base64'))", {id, base64_encode(data)});
  }
  // Read back from the target: what the database holds is what the files held.
  auto got = target.query("SELECT id, encode(sha256(data), 'hex') FROM storage_blobs ORDER BY id");
  // A different row count means some copy was lost or doubled.
  if (got.rows.size() != objects.rows.size())
    throw std::runtime_error("stored objects differ after the copy (" + std::to_string(objects.rows.size()) +
                             " objects, " + std::to_string(got.rows.size()) + " copied)");
  for (std::size_t i = 0; i < got.rows.size(); ++i)
    if (text_of(got.rows[i][0]) != text_of(objects.rows[i][1]) || text_of(got.rows[i][1]) != want[i])
      throw std::runtime_error("stored object " + text_of(objects.rows[i][1]) + " differs after the copy");
  return std::int64_t(objects.rows.size());
}

// Writes every object into storage_dir in the file layout used when bytes are not in the database.
// The LEFT JOIN gives a null blob for objects still kept as files, and those are read from
// data_dir instead. Returns the number of rows written.
std::int64_t export_objects_to_folder(db::Connection& source, const fs::path& data_dir, const fs::path& storage_dir) {
  auto objects = source.query(
      "SELECT o.bucket, o.id, o.name, encode(b.data, 'base64') FROM storage_objects o "
      "LEFT JOIN storage_blobs b ON b.id = o.id ORDER BY o.id");
  for (const auto& row : objects.rows) {
    std::string bucket = text_of(row[0]), id = text_of(row[1]);
    fs::path rel = fs::path(bucket) / id.substr(0, 2) / id;
    std::string data;
    if (auto* text = std::get_if<std::string>(&row[3])) {
      auto bytes = base64_decode(*text);
      if (!bytes) throw std::runtime_error("stored object " + id + " does not decode");
      data = std::move(*bytes);
    } else {
      std::ifstream in(data_dir / "storage" / rel, std::ios::binary);
      if (!in) throw std::runtime_error("the stored file of " + bucket + "/" + text_of(row[2]) + " is missing");
      std::stringstream ss;
      ss << in.rdbuf();
      data = std::move(ss).str();
    }
    fs::create_directories(storage_dir / rel.parent_path());
    write_file_durably(storage_dir / rel, data);
  }
  return std::int64_t(objects.rows.size());
}

// statusCode is sent as a string, the other two fields as given.
http::Response error(int status, std::string_view err, std::string_view message) {
  json::object body{{"statusCode", std::to_string(status)}, {"error", err}, {"message", message}};
  return http::Response::json(status, json::serialize(body));
}

Service::Service(db::Engine& engine, Identify identify, Options opt)
    : engine_(engine), identify_(std::move(identify)), opt_(std::move(opt)) {
  // The link key is kept in data_dir/secrets and is created on first start. bytes_in_db_ is fixed
  // here from the dialect name, so every later read and write uses one layout.
  secret_ = load_or_create_secret(opt_.data_dir / "secrets" / "storage_link_key");
  bytes_in_db_ = engine_.dialect().name() == "postgres";
}

// Ids are spread over folders named after their first two characters.
fs::path Service::object_file(std::string_view bucket, std::string_view id) const {
  return opt_.data_dir / "storage" / std::string(bucket) / std::string(id.substr(0, 2)) / std::string(id);
}

// Relative link whose token signs the bucket, the key and the absolute expiry now + seconds;
// download checks it against the bucket and key taken from its own path.
std::string Service::link(std::string_view bucket, std::string_view key, std::int64_t seconds) const {
  return "/object/sign/" + std::string(bucket) + "/" + std::string(key) +
         "?token=" + sign_token(secret_, bucket, key, unix_now() + seconds);
}

// Errors from identify_ become 401, or 403 when it reported 403, and a caller who is not a user
// gets 403. Memberships are loaded on a separate connection before any can() check.
access::Caller Service::caller_with_memberships(const http::Request& req) {
  access::Caller c;
  try {
    c = identify_(req);
  } catch (const ApiError& e) {
    throw Refusal{e.status == 403 ? 403 : 401, "InvalidJWT", e.what()};
  }
  if (!c.is_user()) throw Refusal{403, "Unauthorized", "Sign-in required"};
  auto conn = engine_.acquire();
  access::load_memberships(*conn, c);
  return c;
}

// Catch order matters: Refusal first, then DbError, where 23505 (unique violation) becomes 409,
// then ApiError, then any other exception. Other database errors and unexpected exceptions are
// logged and answered with a bare 500.
http::Response Service::handle(const http::Request& req) {
  try {
    return route(req);
  } catch (const Refusal& r) {
    return error(r.status, r.error, r.message);
  } catch (const db::DbError& e) {
    if (e.code == "23505") return error(409, "Duplicate", "The resource already exists");
    std::cerr << "storage: database error " << e.code << "\n";
    return error(500, "InternalError", "Internal error");
  } catch (const ApiError& e) {
    return error(e.status, "InvalidRequest", e.what());
  } catch (const std::exception& e) {
    std::cerr << "storage: " << e.what() << "\n";
    return error(500, "InternalError", "Internal error");
  }
}

http::Response Service::route(const http::Request& req) {
  std::string_view p = req.path;
  // The "/storage/v1" prefix is optional; 11 is its length.
  if (p.starts_with("/storage/v1")) p.remove_prefix(11);
  // The first segment is the bucket and the rest is the key, which may be empty. An unknown bucket
  // gives 404 before any method or key check.
  auto split = [](std::string_view rest, std::string& bucket, std::string& key) {
    std::size_t slash = rest.find('/');
    bucket = std::string(rest.substr(0, slash));
    key = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
    if (!bucket_area(bucket)) throw Refusal{404, "Bucket not found", "Bucket not found"};
  };
  std::string bucket, key;
  const std::string& m = req.method;
  // The sign and list prefixes are tested before the generic "/object/", which would otherwise
  // read "sign" or "list" as a bucket name; 13 is the length of both prefixes.
  if (p.starts_with("/object/sign/")) {
    split(p.substr(13), bucket, key);
    if (m == "GET" || m == "HEAD") {
      check_key(key);
      return download(req, bucket, key);
    }
    if (m == "POST") {
      // An empty key means a batch: POST /object/sign/<bucket> signs the paths listed in the body.
      if (key.empty()) return sign_many(req, bucket);
      check_key(key);
      return sign(req, bucket, key);
    }
  } else if (p.starts_with("/object/list/")) {
    split(p.substr(13), bucket, key);
    if (m == "POST" && key.empty()) return list(req, bucket);
  } else if (p.starts_with("/object/")) {
    split(p.substr(8), bucket, key);
    // DELETE /object/<bucket> removes the keys listed in the body.
    if (m == "DELETE" && key.empty()) return remove(req, bucket);
    if (m == "POST" || m == "PUT") {
      check_key(key);
      return upload(req, bucket, key, m == "PUT");
    }
    // A plain GET is refused: object bytes leave only through download, with a valid token.
    if (m == "GET") throw Refusal{400, "InvalidRequest", "Objects are only reachable through signed links"};
  }
  // Every other pairing of method and path ends here.
  return error(404, "not_found", "Not found");
}

http::Response Service::upload(const http::Request& req, const std::string& bucket, const std::string& key, bool is_put) {
  access::Caller c = caller_with_memberships(req);
  const char* area = bucket_area(bucket);
  std::string ws(key_workspace(key));
  // Upsert comes from PUT or from the x-upsert header, and it needs edit in addition to create.
  bool upsert = is_put || req.header("x-upsert") == "true";
  if (!c.can(ws, area, "create") || (upsert && !c.can(ws, area, "edit")))
    throw Refusal{403, "Unauthorized", "new row violates row-level security policy"};
  // The limit applies to the whole request body, multipart framing included.
  if (req.body.size() > opt_.max_upload_bytes)
    throw Refusal{413, "Payload too large", "The object exceeded the maximum allowed size"};

  std::string ct(req.header("content-type"));
  std::string lower_ct = ct;
  // The lowercase copy is used only to recognise multipart; parse_multipart gets the original
  // header because boundaries are case-sensitive.
  for (auto& ch : lower_ct) ch = char(std::tolower((unsigned char)ch));
  std::string content_type, data;
  if (lower_ct.starts_with("multipart/form-data")) {
    auto part = parse_multipart(ct, req.body);
    if (!part) throw Refusal{400, "InvalidRequest", "The multipart body has no file part"};
    content_type = std::move(part->content_type);
    data = std::move(part->data);
  } else {
    content_type = ct.empty() ? "application/octet-stream" : ct;
    data = req.body;
  }
  // The stored type is sent back as the Content-Type header of downloads, hence the length cap and
  // the ban on line breaks.
  if (content_type.size() > 255 || content_type.find_first_of("\r\n") != std::string::npos)
    throw Refusal{400, "InvalidRequest", "Invalid content type"};
  std::string id = put_object(bucket, key, content_type, data, upsert, c.user_id);
  return http::Response::json(200, json::serialize(json::object{{"Id", id}, {"Key", bucket + "/" + key}}));
}

// For server code: the same storage path without permission checks. A Refusal becomes an ApiError
// with code 23505 for a duplicate and 42501 otherwise.
std::string Service::put(std::string_view bucket, std::string_view key, std::string_view content_type,
                         std::string_view data, bool upsert, const std::string& owner) {
  // Server code catches ApiError (std::exception), not the request path's refusals.
  try {
    return put_object(bucket, key, content_type, data, upsert, owner);
  } catch (const Refusal& r) {
    throw ApiError(r.status, r.status == 409 ? "23505" : "42501", r.message);
  }
}

std::string Service::put_object(std::string_view bucket, std::string_view key, std::string_view content_type,
                                std::string_view data, bool upsert, const std::string& owner) {
  if (!bucket_area(bucket)) throw Refusal{404, "Bucket not found", "Bucket not found"};
  check_key(key);
  // Every write, overwrites included, gets a new id, so the bytes under the old id stay intact
  // until the row points at the new ones.
  std::string id = catalog::new_uuid();
  fs::path file = object_file(bucket, id);
  std::string encoded;
  if (bytes_in_db_) encoded = base64_encode(data);
  else write_file_durably(file, data);
  std::string old_id;
  try {
    std::string sha = sha256_hex(data);
    db::with_transaction(engine_, true, [&](db::Connection& conn) {
      // Reset so that each run of the transaction callback starts clean.
      old_id.clear();
      // An empty owner is stored as null.
      db::Value own = owner.empty() ? db::Value{} : db::Value{owner};
      auto r = conn.query("SELECT id FROM storage_objects WHERE bucket = ? AND name = ?",
                          {std::string(bucket), std::string(key)});
      if (!r.empty()) {
        // Without upsert, an existing key is a duplicate (409).
        if (!upsert) throw duplicate();
        // Overwriting removes the old content: the guards decide as for a removal.
        check_guards(conn, bucket, key);
        old_id = text_of(r.rows[0][0]);
        conn.query("UPDATE storage_objects SET id = ?, content_type = ?, size = ?, sha256 = ?, owner = ?, created_at = ? "
                   "WHERE bucket = ? AND name = ?",
                   {id, std::string(content_type), std::int64_t(data.size()), sha, own, catalog::now_timestamp(),
                    std::string(bucket), std::string(key)});
      } else {
        conn.query("INSERT INTO storage_objects (id, bucket, name, content_type, size, sha256, owner, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   {id, std::string(bucket), std::string(key), std::string(content_type), std::int64_t(data.size()), sha,
                    own, catalog::now_timestamp()});
      }
      if (bytes_in_db_) {
        conn.query("INSERT INTO storage_blobs (id, data) VALUES (?, decode(?, 'base64'))", {id, encoded});
        // The new blob is inserted and the old one deleted in the same transaction as the row
        // change.
        if (!old_id.empty()) conn.query("DELETE FROM storage_blobs WHERE id = ?", {old_id});
      }
      return 0;
    });
  } catch (...) {
    std::error_code ec;
    // On any failure the file written for the new id is removed before rethrowing, and the old
    // object stays untouched.
    if (!bytes_in_db_) fs::remove(file, ec);
    throw;
  }
  // The old file is removed only after commit, and errors from that removal are ignored.
  if (!old_id.empty()) {
    std::error_code ec;
    fs::remove(object_file(bucket, old_id), ec);
  }
  return id;
}

// The body and expiresIn are checked before the caller is identified. Lacking view permission
// answers 404 just like a missing object, so objects in other workspaces are not revealed.
http::Response Service::sign(const http::Request& req, const std::string& bucket, const std::string& key) {
  json::object body = parse_body(req);
  std::int64_t secs = expires_in(body, opt_.max_link_seconds);
  access::Caller c = caller_with_memberships(req);
  if (!c.can(key_workspace(key), bucket_area(bucket), "view")) throw Refusal{404, "not_found", "Object not found"};
  auto conn = engine_.acquire();
  if (conn->query("SELECT 1 FROM storage_objects WHERE bucket = ? AND name = ?", {bucket, key}).empty())
    throw Refusal{404, "not_found", "Object not found"};
  return http::Response::json(200, json::serialize(json::object{{"signedURL", link(bucket, key, secs)}}));
}

http::Response Service::sign_many(const http::Request& req, const std::string& bucket) {
  json::object body = parse_body(req);
  std::int64_t secs = expires_in(body, opt_.max_link_seconds);
  auto* paths = body.if_contains("paths");
  // At most 1000 paths per request.
  if (!paths || !paths->is_array() || paths->as_array().size() > 1000)
    throw Refusal{400, "InvalidRequest", "paths must be an array of at most 1000 keys"};
  access::Caller c = caller_with_memberships(req);
  auto conn = engine_.acquire();
  json::array out;
  for (const auto& v : paths->as_array()) {
    if (!v.is_string()) throw Refusal{400, "InvalidRequest", "paths must be strings"};
    std::string key(v.as_string());
    json::object entry{{"path", key}};
    // A bad key, no view right and a missing object all give the same per-entry error, and the
    // batch itself still answers 200.
    if (key_problem(key) || !c.can(key_workspace(key), bucket_area(bucket), "view") ||
        conn->query("SELECT 1 FROM storage_objects WHERE bucket = ? AND name = ?", {bucket, key}).empty()) {
      entry["error"] = "Either the object does not exist or you do not have access to it";
      entry["signedURL"] = nullptr;
    } else {
      entry["error"] = nullptr;
      entry["signedURL"] = link(bucket, key, secs);
    }
    out.push_back(std::move(entry));
  }
  return http::Response::json(200, json::serialize(out));
}

// Needs no sign-in, because the token alone authorizes. Malformed tokens and bad signatures share
// one message; expiry has its own.
http::Response Service::download(const http::Request& req, const std::string& bucket, const std::string& key) {
  auto token = query_param(req.query, "token");
  if (!token || token->empty()) throw Refusal{400, "InvalidJWT", "The link carries no token"};
  switch (check_token(secret_, bucket, key, *token, unix_now())) {
    case TokenCheck::ok: break;
    case TokenCheck::expired: throw Refusal{400, "InvalidJWT", "The link has expired"};
    default: throw Refusal{400, "InvalidJWT", "The link is not valid"};
  }
  auto obj = get(bucket, key);
  if (!obj) throw Refusal{404, "not_found", "Object not found"};
  http::Response res;
  res.status = 200;
  // HEAD gets the same headers without the body.
  if (req.method != "HEAD") res.body = std::move(obj->data);
  res.set_header("Content-Type", obj->content_type);
  // A download parameter, even an empty one, makes the reply an attachment. A non-empty value
  // names the file, otherwise the key's last segment does, so "?download=" attaches "y.pdf" for
  // the key "w-1/x/y.pdf".
  auto dl = query_param(req.query, "download");
  std::string name = dl && !dl->empty() ? download_name(*dl) : std::string(key_file_name(key));
  res.set_header("Content-Disposition", content_disposition(dl.has_value(), name));
  // Uploaded content must not run as a page of this origin.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", "sandbox");
  // The reply may be reused for 60 seconds, and only by the browser's private cache.
  res.set_header("Cache-Control", "private, max-age=60");
  return res;
}

// Returns nullopt for an unknown bucket, a refused key, a missing row, or a file that cannot be
// opened; database content that fails to decode throws instead.
std::optional<Object> Service::get(std::string_view bucket, std::string_view key) {
  if (!bucket_area(bucket) || key_problem(key)) return std::nullopt;
  Object obj;
  std::string id;
  bool have_blob = false;
  {
    // The connection is released at the end of this block, before any file is read.
    auto conn = engine_.acquire();
    db::Params ps{std::string(bucket), std::string(key)};
    if (bytes_in_db_) {
      auto r = conn->query(
          "SELECT o.id, o.content_type, encode(b.data, 'base64') FROM storage_objects o "
          "LEFT JOIN storage_blobs b ON b.id = o.id WHERE o.bucket = ? AND o.name = ?",
          ps);
      if (r.empty()) return std::nullopt;
      id = text_of(r.rows[0][0]);
      obj.content_type = text_of(r.rows[0][1]);
      // With the LEFT JOIN a missing blob arrives as null, which is not a string, so have_blob
      // stays false and the file is read.
      if (auto* text = std::get_if<std::string>(&r.rows[0][2])) {
        auto bytes = base64_decode(*text);
        if (!bytes) throw std::runtime_error("stored object " + id + " does not decode");
        obj.data = std::move(*bytes);
        have_blob = true;
      }
    } else {
      auto r = conn->query("SELECT id, content_type FROM storage_objects WHERE bucket = ? AND name = ?", ps);
      if (r.empty()) return std::nullopt;
      id = text_of(r.rows[0][0]);
      obj.content_type = text_of(r.rows[0][1]);
    }
  }
  if (have_blob) return obj;
  // SQLite, or an object stored on PostgreSQL before its bytes moved into the database.
  std::ifstream in(object_file(bucket, id), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  obj.data = std::move(ss).str();
  return obj;
}

// All keys are checked before the caller is identified, and one bad key refuses the whole request.
http::Response Service::remove(const http::Request& req, const std::string& bucket) {
  json::object body = parse_body(req);
  auto* prefixes = body.if_contains("prefixes");
  if (!prefixes || !prefixes->is_array() || prefixes->as_array().size() > 1000)
    throw Refusal{400, "InvalidRequest", "prefixes must be an array of at most 1000 keys"};
  std::vector<std::string> keys;
  for (const auto& v : prefixes->as_array()) {
    if (!v.is_string()) throw Refusal{400, "InvalidRequest", "prefixes must be strings"};
    keys.emplace_back(v.as_string());
    check_key(keys.back());
  }
  access::Caller c = caller_with_memberships(req);
  const char* area = bucket_area(bucket);
  json::array out;
  std::vector<std::string> gone;
  // One transaction covers every key, so a guard refusal on any key rolls back all deletions of
  // the request; the lists are cleared so that each run of the callback starts clean.
  db::with_transaction(engine_, true, [&](db::Connection& conn) {
    out.clear();
    gone.clear();
    for (const auto& key : keys) {
      // Objects of workspaces the caller may not delete in stay invisible, as if absent.
      if (!c.can(key_workspace(key), area, "delete")) continue;
      auto r = conn.query(std::string("SELECT ") + kObjectColumns + " FROM storage_objects WHERE bucket = ? AND name = ?",
                          {bucket, key});
      if (r.empty()) continue;
      // Guards see the row still present, inside the same transaction.
      check_guards(conn, bucket, key);
      conn.query("DELETE FROM storage_objects WHERE bucket = ? AND name = ?", {bucket, key});
      if (bytes_in_db_) conn.query("DELETE FROM storage_blobs WHERE id = ?", {text_of(r.rows[0][1])});
      // The reply lists only the removed objects, in request order, each as it was before
      // deletion.
      out.push_back(file_object(bucket, r.rows[0]));
      gone.push_back(text_of(r.rows[0][1]));
    }
    return 0;
  });
  // Files are removed after commit, and removal errors are ignored.
  for (const auto& id : gone) {
    std::error_code ec;
    fs::remove(object_file(bucket, id), ec);
  }
  return http::Response::json(200, json::serialize(out));
}

// Guards run in order on the caller's connection; the first reason returned aborts with 403 and
// becomes the message.
void Service::check_guards(db::Connection& conn, std::string_view bucket, std::string_view key) const {
  for (const auto& guard : opt_.remove_guards)
    if (auto reason = guard(conn, bucket, key)) throw Refusal{403, "Unauthorized", *reason};
}

// For server code: no caller or permission check, but the same guards. A guard refusal becomes an
// ApiError with 42501 and removes nothing. Absent keys are skipped, and the count covers only keys
// that existed.
std::size_t Service::remove_objects(std::string_view bucket_name, const std::vector<std::string>& keys) {
  std::string bucket(bucket_name);
  if (!bucket_area(bucket)) throw ApiError(404, "not_found", "Bucket not found");
  std::vector<std::string> gone;
  try {
    db::with_transaction(engine_, true, [&](db::Connection& conn) {
      gone.clear();
      for (const auto& key : keys) {
        auto r = conn.query("SELECT id FROM storage_objects WHERE bucket = ? AND name = ?", {bucket, key});
        if (r.empty()) continue;
        check_guards(conn, bucket, key);
        conn.query("DELETE FROM storage_objects WHERE bucket = ? AND name = ?", {bucket, key});
        if (bytes_in_db_) conn.query("DELETE FROM storage_blobs WHERE id = ?", {text_of(r.rows[0][0])});
        gone.push_back(text_of(r.rows[0][0]));
      }
      return 0;
    });
  } catch (const Refusal& r) {
    throw ApiError(r.status, "42501", r.message);
  }
  for (const auto& id : gone) {
    std::error_code ec;
    fs::remove(object_file(bucket, id), ec);
  }
  return gone.size();
}

http::Response Service::list(const http::Request& req, const std::string& bucket) {
  json::object body = parse_body(req);
  std::string prefix;
  // Trailing slashes are dropped, so "ws1/" and "ws1" list the same folder.
  if (auto* p = body.if_contains("prefix"); p && p->is_string()) prefix = std::string(p->as_string());
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  std::int64_t limit = 100, offset = 0;
  // A limit or offset that is not an integer keeps the default of 100 or 0; limit is clamped to
  // 1..1000 and a negative offset becomes 0.
  if (auto* v = body.if_contains("limit"); v && v->is_int64()) limit = std::clamp<std::int64_t>(v->as_int64(), 1, 1000);
  if (auto* v = body.if_contains("offset"); v && v->is_int64()) offset = std::max<std::int64_t>(v->as_int64(), 0);
  std::string search;
  if (auto* v = body.if_contains("search"); v && v->is_string()) search = std::string(v->as_string());
  if (prefix.empty()) throw Refusal{400, "InvalidRequest", "prefix must name a workspace"};
  // Appending "/x" lets key_problem check the prefix as a folder path: "ws1/sub" passes, while
  // "ws1/../x" and "/ws1" fail.
  if (auto problem = key_problem(prefix + "/x")) throw Refusal{400, "InvalidKey", *problem};
  access::Caller c = caller_with_memberships(req);
  // Without view permission the listing is empty rather than an error.
  if (!c.can(key_workspace(prefix), bucket_area(bucket), "view")) return http::Response::json(200, "[]");
  std::string start = prefix + "/";
  auto conn = engine_.acquire();
  // substr is 1-based, so this compares the first start.size() characters with "<prefix>/"; only
  // names inside the folder match, and no LIKE wildcards are involved.
  auto r = conn->query(std::string("SELECT ") + kObjectColumns +
                           " FROM storage_objects WHERE bucket = ? AND substr(name, 1, ?) = ? ORDER BY name",
                       {bucket, std::int64_t(start.size()), start});
  json::array items;
  std::string last_folder;
  // Each name is cut to its first segment after the prefix, and deeper names become one folder
  // entry; they collapse only when rows of the same folder arrive consecutively in name order.
  for (const auto& row : r.rows) {
    std::string rest = text_of(row[0]).substr(start.size());
    std::size_t slash = rest.find('/');
    std::string name = slash == std::string::npos ? rest : rest.substr(0, slash);
    // search is a case-sensitive substring match on that first segment, applied before folders are
    // collapsed.
    if (!search.empty() && name.find(search) == std::string::npos) continue;
    if (slash != std::string::npos) {
      if (name == last_folder) continue;
      last_folder = name;
      items.push_back(json::object{{"name", name}, {"id", nullptr}, {"updated_at", nullptr}, {"created_at", nullptr},
                                   {"last_accessed_at", nullptr}, {"metadata", nullptr}});
    } else {
      json::object o = file_object(bucket, row);
      o["name"] = name;
      items.push_back(std::move(o));
    }
  }
  json::array page;
  // Paging happens in memory after filtering and collapsing, so offset 100 with limit 100 returns
  // entries 100 to 199.
  for (std::int64_t i = offset; i < std::int64_t(items.size()) && i < offset + limit; ++i) page.push_back(items[i]);
  return http::Response::json(200, json::serialize(page));
}

}  // namespace kt::storage
