/*
 * Tests StaticFiles through serve on a temporary folder built for each test. The folder holds a
 * dist tree with a page, hashed assets and links, plus a secret file and a sibling folder beside
 * dist that must stay out of reach. Each test builds requests with the fixture's get helper and
 * checks status, body and headers. is_api_path, content_type_for and page_config are also called
 * directly. The folder is named after the process id and removed in both SetUp and TearDown, so
 * leftovers from an aborted run do not disturb the next run.
 */
#include "platform/http/static_files.hpp"

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>

namespace kt::http {
namespace {

namespace fs = std::filesystem;

// Header names are compared ignoring case, and an absent header reads as an empty string.
std::string header(const Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) return h.value;
  return {};
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before StaticFiles reads it.
  std::ofstream(p, std::ios::binary) << text;
}

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("kt-static-" + std::to_string(::getpid()));
    fs::remove_all(base);
    dist = base / "dist";
    write(dist / "index.html", "<!doctype html>PAGE");
    write(dist / "assets" / "index-3f9a.js", "console.log(1)");
    write(dist / "assets" / "index-77aa.css", "body{}");
    write(dist / "assets" / "logo.svg", "<svg/>");
    write(dist / "favicon.png", "PNG");
    write(dist / "fonts" / "a.woff2", "W2");
    write(base / "secret.txt", "SECRET");
    // dist-other begins with the same text as dist, so a plain string-prefix check would wrongly
    // let it in.
    write(base / "dist-other" / "x.js", "OTHER");
    // leak.txt and up lead out of dist, while alias.js stays inside. resolve must refuse the first
    // two after following the links and accept the third.
    fs::create_symlink(base / "secret.txt", dist / "leak.txt");
    fs::create_directory_symlink(base, dist / "up");
    fs::create_symlink(dist / "assets" / "index-3f9a.js", dist / "assets" / "alias.js");
    // StaticFiles sits in an optional because its constructor checks for the index.html written
    // above, so it has to be built last.
    files.emplace(dist);
  }
  void TearDown() override { fs::remove_all(base); }

  Response get(std::string path, std::string method = "GET") {
    Request r;
    r.method = std::move(method);
    r.path = path;
    // All three path fields get the same text; serve only reads path and method.
    r.raw_path = path;
    r.target = path;
    return files->serve(r);
  }

  fs::path base, dist;
  std::optional<StaticFiles> files;
};

TEST_F(StaticFilesTest, ServesFilesWithTypeAndCaching) {
  struct Case {
    std::string path, body, type, cache;
  } cases[] = {
      {"/", "<!doctype html>PAGE", "text/html; charset=utf-8", "no-cache"},
      {"/index.html", "<!doctype html>PAGE", "text/html; charset=utf-8", "no-cache"},
      {"/assets/index-3f9a.js", "console.log(1)", "text/javascript; charset=utf-8", "public, max-age=31536000, immutable"},
      {"/assets/index-77aa.css", "body{}", "text/css; charset=utf-8", "public, max-age=31536000, immutable"},
      {"/assets/logo.svg", "<svg/>", "image/svg+xml", "public, max-age=31536000, immutable"},
      {"/favicon.png", "PNG", "image/png", "no-cache"},
      {"/fonts/a.woff2", "W2", "font/woff2", "no-cache"},
      // A link that stays inside the folder is fine.
      {"/assets/alias.js", "console.log(1)", "text/javascript; charset=utf-8", "public, max-age=31536000, immutable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    EXPECT_EQ(header(r, "Cache-Control"), c.cache);
  }
  EXPECT_EQ(get("/assets/index-3f9a.js", "HEAD").body, "console.log(1)");  // the transport drops it, keeps the length
}

TEST_F(StaticFilesTest, PagePathsFallBackToIndexButMissingAssetsDoNot) {
  // Each of these falls back to the page. "/einstellungen/" loses its trailing slash as an empty
  // segment, and an image extension outside assets still counts as a page path.
  for (std::string p : {"/kontakte", "/rechnungen/2024/17", "/einstellungen/", "/nicht-da.png"}) {
    SCOPED_TRACE(p);
    auto r = get(p);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<!doctype html>PAGE");
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
  }
  EXPECT_EQ(get("/assets/index-0000.js").status, 404);
  // "/assets" is a folder, not a regular file, so resolve refuses it and the asset rule gives 404
  // instead of the page.
  EXPECT_EQ(get("/assets").status, 404);
}

TEST_F(StaticFilesTest, ApiPathsNeverGetThePage) {
  // "//rest/v1" shows that leading slashes are collapsed, and "/HEALTH" shows that case is
  // ignored.
  for (std::string p : {"/rest", "/rest/v2/x", "/auth/v1/unknown", "/storage", "/realtime/v1/x", "/functions",
                        "/functions/v1/", "/health", "/HEALTH", "//rest/v1"}) {
    SCOPED_TRACE(p);
    auto r = get(p);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("PAGE"), std::string::npos);
  }
  EXPECT_TRUE(is_api_path("/functions/v1/einladung"));
  EXPECT_FALSE(is_api_path("/healthcheck"));
  EXPECT_FALSE(is_api_path("/restaurants"));
}

TEST_F(StaticFilesTest, NothingOutsideTheFolderIsReachable) {
  // Paths arrive percent-decoded; each names something outside dist or an unsafe segment.
  std::string outside[] = {
      "/../secret.txt",       "/assets/../../secret.txt", "/./index.html",     "/..",
      "/assets/..",           "/leak.txt",                "/up/secret.txt",    "/up/dist/index.html",
      "/..\\secret.txt",      "/assets\\..\\..\\secret.txt", std::string("/index.html\0.png", 16),
      "/../dist-other/x.js",  "/assets/../../dist-other/x.js",
  };
  // Most entries end at the page, not at 404. Dot segments, backslashes and the NUL make resolve
  // refuse the path, and "/leak.txt" canonicalises outside dist; both then fall back.
  // "/up/dist/index.html" canonicalises back into dist and serves the page, while "/assets/.." is
  // refused as an asset.
  for (const auto& p : outside) {
    SCOPED_TRACE(p);
    auto r = get(p);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(r.body.find("OTHER"), std::string::npos);
    // Either refused or the page itself, never a file from elsewhere.
    EXPECT_TRUE(r.status == 404 || r.body == "<!doctype html>PAGE") << r.status << " " << r.body;
  }
  // An absolute path is just a path below the root.
  EXPECT_EQ(get(base.string() + "/secret.txt").body, "<!doctype html>PAGE");
}

TEST_F(StaticFilesTest, OnlyGetAndHead) {
  for (std::string m : {"POST", "PUT", "DELETE", "PATCH"}) {
    auto r = get("/index.html", m);
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(header(r, "Allow"), "GET, HEAD");
  }
}

TEST_F(StaticFilesTest, RefusesAFolderWithoutPage) {
  // "nowhere" does not exist, and dist-other exists but has no index.html.
  EXPECT_THROW(StaticFiles(base / "nowhere"), std::runtime_error);
  EXPECT_THROW(StaticFiles(base / "dist-other"), std::runtime_error);
}

TEST(PageConfig, NamesTheInstance) {
  // The trailing slash in the URL must be gone from the returned "url".
  auto r = page_config("https://kontorra.firma.de/", "anon.key.value");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(boost::json::parse(r.body),
            boost::json::parse(R"({"url":"https://kontorra.firma.de","anon_key":"anon.key.value"})"));
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  // Only the first 16 characters, "application/json", are compared, so a parameter such as a
  // charset may follow.
  EXPECT_EQ(header(r, "Content-Type").substr(0, 16), "application/json");
}

TEST(ContentType, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"a.HTML", "text/html; charset=utf-8"}, {"x.webmanifest", "application/manifest+json"},
               {"x.ico", "image/x-icon"},               {"noext", "application/octet-stream"},
               {"dir.d/noext", "application/octet-stream"}, {"x.unknown", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace kt::http
