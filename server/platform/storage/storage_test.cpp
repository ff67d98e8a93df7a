#include "platform/storage/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/access/schema.hpp"
#include "platform/access/testing.hpp"
#include "platform/storage/keys.hpp"

namespace kt::storage {
namespace {

namespace json = boost::json;

const std::string kOwner = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kGuest = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string kStranger = "cccccccc-0000-4000-8000-000000000003";

class StorageTest : public ::testing::Test {
 protected:
  StorageTest()
      : db([](Registry& r) {
          access::register_schema(r);
          register_schema(r);
        }),
        svc(*db.engine, identify, Options{db.dir, 1000}) {
    ws = db.add_workspace("A");
    other_ws = db.add_workspace("B");
    db.add_member(ws, kOwner, access::kMemberRoleId);
    db.add_member(ws, kGuest, access::kGuestRoleId);
    db.add_member(other_ws, kStranger, access::kMemberRoleId);
  }

  static access::Caller identify(const http::Request& req) {
    std::string_view auth = req.header("authorization");
    if (auth.starts_with("Bearer user:")) return testing::TestDb::user(std::string(auth.substr(12)));
    if (auth.starts_with("Bearer bad")) throw ApiError(401, "PGRST301", "JWT expired");
    return access::Caller{};
  }

  http::Response call(std::string method, std::string path, std::string body = {}, std::string user = kOwner,
                      std::vector<http::Header> headers = {}) {
    http::Request r;
    r.method = std::move(method);
    auto q = path.find('?');
    r.path = "/storage/v1" + path.substr(0, q);
    if (q != std::string::npos) r.query = path.substr(q + 1);
    r.body = std::move(body);
    if (!user.empty()) r.headers.push_back({"Authorization", "Bearer user:" + user});
    for (auto& h : headers) r.headers.push_back(h);
    return svc.handle(r);
  }
  http::Response upload(const std::string& key, const std::string& data, std::string user = kOwner,
                        std::string type = "application/pdf", bool upsert = false) {
    return call("POST", "/object/documents/" + key, data, user,
                {{"Content-Type", type}, {"x-upsert", upsert ? "true" : "false"}});
  }
  std::string signed_url(const std::string& key, std::int64_t secs = 60, std::string user = kOwner) {
    auto r = call("POST", "/object/sign/documents/" + key, json::serialize(json::object{{"expiresIn", secs}}), user);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? std::string(json::parse(r.body).at("signedURL").as_string()) : std::string();
  }
  static std::string header(const http::Response& r, std::string_view name) {
    for (auto& h : r.headers)
      if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) return h.value;
    return {};
  }

  testing::TestDb db;
  Service svc;
  std::string ws, other_ws;
};

TEST_F(StorageTest, UploadSignDownloadAndRefuseDuplicates) {
  std::string key = ws + "/1a2b3c4d-Rechnung M\xC3\xA4rz.pdf";
  auto r = upload(key, "%PDF-1.7 bytes");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json::parse(r.body);
  EXPECT_EQ(body.at("Key").as_string(), "documents/" + key);
  EXPECT_TRUE(catalog::valid_uuid(body.at("Id").as_string()));

  auto dup = upload(key, "other");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, R"({"statusCode":"409","error":"Duplicate","message":"The resource already exists"})");

  std::string url = signed_url(key);
  ASSERT_TRUE(url.starts_with("/object/sign/documents/" + key + "?token=")) << url;  // unencoded, relative
  auto dl = call("GET", url, {}, "");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "%PDF-1.7 bytes");  // the first upload stays
  EXPECT_EQ(header(dl, "content-type"), "application/pdf");
  EXPECT_TRUE(header(dl, "content-disposition").starts_with("inline;"));

  auto att = call("GET", url + "&download=", {}, "");
  EXPECT_EQ(header(att, "content-disposition"),
            "attachment; filename=\"1a2b3c4d-Rechnung M__rz.pdf\"; filename*=UTF-8''1a2b3c4d-Rechnung%20M%C3%A4rz.pdf");
  auto named = call("GET", url + "&download=Beleg+1.pdf", {}, "");
  EXPECT_TRUE(header(named, "content-disposition").starts_with("attachment; filename=\"Beleg 1.pdf\""));
  // What the client sends for a name with umlauts: form-encoded, then encodeURI'd.
  struct Case { std::string param, disposition_tail; };
  const Case names[] = {
      {"Rechnung+M%25C3%25A4rz.pdf", "filename*=UTF-8''Rechnung%20M%C3%A4rz.pdf"},
      {"Rechnung%20M%C3%A4rz.pdf", "filename*=UTF-8''Rechnung%20M%C3%A4rz.pdf"},
      {"100%25.pdf", "filename*=UTF-8''100%25.pdf"},
      {"a%2500.pdf", "filename*=UTF-8''a%2500.pdf"},  // would decode to a NUL: kept once-decoded
  };
  for (const auto& c : names) {
    std::string cd = header(call("GET", url + "&download=" + c.param, {}, ""), "content-disposition");
    EXPECT_TRUE(cd.ends_with(c.disposition_tail)) << c.param << " → " << cd;
  }

  // Bytes on disk: private file mode, and the signing key is private too.
  struct stat st{};
  ASSERT_EQ(::stat((db.dir / "secrets" / "storage_link_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StorageTest, UpsertReplacesWhenAsked) {
  std::string key = ws + "/a.txt";
  ASSERT_EQ(upload(key, "one", kOwner, "text/plain").status, 200);
  ASSERT_EQ(upload(key, "two", kOwner, "text/csv", true).status, 200);
  auto dl = call("GET", signed_url(key), {}, "");
  EXPECT_EQ(dl.body, "two");
  EXPECT_EQ(header(dl, "content-type"), "text/csv");
  EXPECT_EQ(db.count("SELECT count(*) FROM storage_objects"), 1);
}

TEST_F(StorageTest, GetReadsBytesForServerCodeAndFilesStayOnePerObject) {
  std::string key = ws + "/beleg.xml";
  ASSERT_EQ(upload(key, "<a/>", kOwner, "application/xml").status, 200);
  ASSERT_EQ(upload(key, "<b/>", kOwner, "text/xml", true).status, 200);
  auto got = svc.get("documents", key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "<b/>");
  EXPECT_EQ(got->content_type, "text/xml");
  EXPECT_FALSE(svc.get("documents", ws + "/fehlt.xml"));
  EXPECT_FALSE(svc.get("messenger", key));
  EXPECT_FALSE(svc.get("documents", ws + "/../" + key));
  // The overwritten file is gone; a removed object takes its file along.
  auto files = [&] {
    std::size_t n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(db.dir / "storage")) n += e.is_regular_file();
    return n;
  };
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(svc.remove_objects("documents", {key}), 1u);
  EXPECT_EQ(files(), 0u);
  EXPECT_FALSE(svc.get("documents", key));
}

TEST_F(StorageTest, MultipartUploadTakesTheTypeFromThePart) {
  std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"cacheControl\"\r\n\r\n3600\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"\"; filename=\"x.png\"\r\nContent-Type: image/png\r\n\r\n"
      "\x89PNG\r\n--B--\r\n";
  auto r = call("POST", "/object/documents/" + ws + "/x.png", body, kOwner,
                {{"Content-Type", "multipart/form-data; boundary=B"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto dl = call("GET", signed_url(ws + "/x.png"), {}, "");
  EXPECT_EQ(dl.body, "\x89PNG");
  EXPECT_EQ(header(dl, "content-type"), "image/png");
}

TEST_F(StorageTest, AccessFollowsTheWorkspaceOfTheKey) {
  std::string key = ws + "/secret.pdf";
  ASSERT_EQ(upload(key, "x").status, 200);
  struct Case { const char* what; http::Response res; int status; };
  std::vector<Case> cases = {
      {"stranger uploads into A", upload(ws + "/y.pdf", "y", kStranger), 403},
      {"guest may not upload", upload(ws + "/y.pdf", "y", kGuest), 403},
      {"anonymous upload", upload(ws + "/y.pdf", "y", ""), 403},
      {"stranger signs A's key", call("POST", "/object/sign/documents/" + key, R"({"expiresIn":60})", kStranger), 404},
      {"no such object", call("POST", "/object/sign/documents/" + ws + "/none.pdf", R"({"expiresIn":60})"), 404},
      {"plain GET without link", call("GET", "/object/documents/" + key), 400},
      {"unknown bucket", call("POST", "/object/sign/public/" + key, R"({"expiresIn":60})"), 404},
  };
  for (auto& c : cases) EXPECT_EQ(c.res.status, c.status) << c.what << ": " << c.res.body;
  // A guest may view: the link is issued.
  EXPECT_FALSE(signed_url(key, 60, kGuest).empty());
  // The stranger's removal leaves the object alone.
  auto rm = call("DELETE", "/object/documents", json::serialize(json::object{{"prefixes", json::array{key}}}), kStranger);
  EXPECT_EQ(rm.body, "[]");
  EXPECT_EQ(db.count("SELECT count(*) FROM storage_objects"), 1);
  http::Request bad;
  bad.method = "POST";
  bad.path = "/storage/v1/object/documents/" + ws + "/q.pdf";
  bad.headers = {{"Authorization", "Bearer bad"}};
  EXPECT_EQ(svc.handle(bad).status, 401);
}

TEST_F(StorageTest, TamperedExpiredAndForeignTokensAreRefused) {
  std::string key = ws + "/a.pdf";
  ASSERT_EQ(upload(key, "a").status, 200);
  ASSERT_EQ(upload(ws + "/b.pdf", "b").status, 200);
  std::string url = signed_url(key);
  std::string token = url.substr(url.find("token=") + 6);
  std::string flipped = token;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  const std::pair<std::string, const char*> cases[] = {
      {"/object/sign/documents/" + key + "?token=" + flipped, "tampered"},
      {"/object/sign/documents/" + ws + "/b.pdf?token=" + token, "other key"},
      {"/object/sign/documents/" + key, "no token"},
      {svc.link("documents", key, -5), "expired"},
  };
  for (auto& [u, what] : cases) {
    auto r = call("GET", u, {}, "");
    EXPECT_EQ(r.status, 400) << what;
    EXPECT_EQ(json::parse(r.body).at("error"), "InvalidJWT") << what;
  }
}

TEST_F(StorageTest, BadKeysAndLimits) {
  for (const std::string& key : std::vector<std::string>{ws + "/../x.pdf", ws + "//x.pdf", "x.pdf", ws + "/a\\b.pdf", ws + "/./x"}) {
    auto r = upload(key, "x");
    EXPECT_EQ(r.status, 400) << key;
    EXPECT_EQ(json::parse(r.body).at("statusCode"), "400");
  }
  EXPECT_EQ(upload(ws + "/big.bin", std::string(1001, 'x')).status, 413);
  EXPECT_EQ(upload(ws + "/ok.bin", std::string(1000, 'x')).status, 200);
  for (std::string body : std::vector<std::string>{"", "[]", R"({"expiresIn":0})", R"({"expiresIn":"60"})", R"({"expiresIn":99999999999})"})
    EXPECT_EQ(call("POST", "/object/sign/documents/" + ws + "/ok.bin", body).status, 400) << body;
}

TEST_F(StorageTest, BatchSignRemoveAndList) {
  ASSERT_EQ(upload(ws + "/x.pdf", "x").status, 200);
  ASSERT_EQ(upload(ws + "/sub/y.pdf", "y").status, 200);
  auto r = call("POST", "/object/sign/documents",
                json::serialize(json::object{{"expiresIn", 60}, {"paths", json::array{ws + "/x.pdf", ws + "/missing.pdf"}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto arr = json::parse(r.body).as_array();
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0].at("error"), nullptr);
  EXPECT_EQ(call("GET", std::string(arr[0].at("signedURL").as_string()), {}, "").body, "x");
  EXPECT_EQ(arr[1].at("signedURL"), nullptr);
  EXPECT_TRUE(arr[1].at("error").is_string());

  auto list = json::parse(call("POST", "/object/list/documents", json::serialize(json::object{{"prefix", ws}})).body).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name"), "sub");
  EXPECT_EQ(list[0].at("id"), nullptr);
  EXPECT_EQ(list[1].at("name"), "x.pdf");
  EXPECT_EQ(list[1].at("metadata").at("size"), 1);

  std::string url = signed_url(ws + "/x.pdf");
  auto rm = call("DELETE", "/object/documents", json::serialize(json::object{{"prefixes", json::array{ws + "/x.pdf"}}}));
  ASSERT_EQ(rm.status, 200);
  EXPECT_EQ(json::parse(rm.body).as_array().at(0).at("name").as_string(), ws + "/x.pdf");
  EXPECT_EQ(call("GET", url, {}, "").status, 404);
  EXPECT_EQ(upload(ws + "/x.pdf", "again").status, 200);  // the key is free again
}

// A registered guard keeps an object against removal and overwriting, through the REST routes
// and for server code alike; server code gets ApiErrors it can catch.
TEST_F(StorageTest, RemoveGuardsKeepObjects) {
  Options opt{db.dir, 1000};
  opt.remove_guards.push_back([](db::Connection&, std::string_view bucket, std::string_view key) -> std::optional<std::string> {
    if (bucket == "documents" && key.ends_with("/locked.pdf")) return std::string("Gesperrt.");
    return std::nullopt;
  });
  Service guarded(*db.engine, identify, opt);
  auto as_owner = [&](std::string method, std::string path, std::string body, std::vector<http::Header> h = {}) {
    http::Request r;
    r.method = std::move(method);
    r.path = "/storage/v1" + path;
    r.body = std::move(body);
    r.headers = std::move(h);
    r.headers.push_back({"Authorization", "Bearer user:" + kOwner});
    return guarded.handle(r);
  };
  const std::string locked = ws + "/locked.pdf", free = ws + "/free.pdf";
  ASSERT_EQ(as_owner("POST", "/object/documents/" + locked, "bleibt", {{"Content-Type", "application/pdf"}}).status, 200);
  ASSERT_EQ(as_owner("POST", "/object/documents/" + free, "geht", {{"Content-Type", "application/pdf"}}).status, 200);

  auto rm = as_owner("DELETE", "/object/documents", json::serialize(json::object{{"prefixes", json::array{free, locked}}}));
  EXPECT_EQ(rm.status, 403);
  EXPECT_EQ(json::parse(rm.body).at("message"), "Gesperrt.");
  EXPECT_EQ(db.count("SELECT count(*) FROM storage_objects"), 2);  // one refusal refuses the whole request

  auto over = as_owner("PUT", "/object/documents/" + locked, "leer", {{"Content-Type", "application/pdf"}});
  EXPECT_EQ(over.status, 403);
  try {
    guarded.put("documents", locked, "application/pdf", "leer", /*upsert=*/true);
    ADD_FAILURE() << "server overwrite of a guarded object";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 403);
  }
  try {
    guarded.put("documents", free, "application/pdf", "x", /*upsert=*/false);
    ADD_FAILURE() << "duplicate key";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 409);
  }
  EXPECT_THROW(guarded.remove_objects("documents", {locked}), ApiError);
  EXPECT_EQ(guarded.remove_objects("documents", {free, ws + "/missing.pdf"}), 1u);
  EXPECT_EQ(call("GET", guarded.link("documents", locked, 60), {}, "").status, 200);
  EXPECT_EQ(call("GET", guarded.link("documents", locked, 60), {}, "").body, "bleibt");
}

}  // namespace
}  // namespace kt::storage
