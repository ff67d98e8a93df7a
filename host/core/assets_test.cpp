/*
 * Checks the asset helpers: path normalisation and content types on fixed cases, that the
 * compiled-in web table holds exactly the files of the built page, byte for byte after
 * decompression, and the entry-page fallback. A last case shows that broken compressed data gives
 * nullopt instead of a body.
 */
#include "core/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kt::host {
namespace {

TEST(Assets, NormalisesRequestPaths) {
  struct Case { const char* in; const char* out; };
  for (auto c : {Case{"/", "/index.html"}, Case{"", "/index.html"}, Case{"/index.html?x=1", "/index.html"},
                 Case{"/assets/a.js#frag", "/assets/a.js"}, Case{"sw.js", "/sw.js"}})
    EXPECT_EQ(normalise_asset_path(c.in), c.out) << c.in;
}

TEST(Assets, ContentTypes) {
  struct Case { const char* path; const char* type; };
  for (auto c : {Case{"/index.html", "text/html; charset=utf-8"}, Case{"/assets/x.js", "text/javascript; charset=utf-8"},
                 Case{"/assets/x.css", "text/css; charset=utf-8"}, Case{"/favicon.svg", "image/svg+xml"},
                 Case{"/manifest.webmanifest", "application/manifest+json"}, Case{"/a.woff2", "font/woff2"},
                 Case{"/x.unknown", "application/octet-stream"}, Case{"/js", "application/octet-stream"}})
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// Every file of web/dist is in the compiled-in table and decompresses to the same bytes.
TEST(Assets, EmbeddedTableMatchesBuiltPage) {
  namespace fs = std::filesystem;
  // Reads the built files from web/dist under the source tree, so this test needs the page built
  // before it runs.
  fs::path dist = fs::path(KT_SOURCE_DIR) / "web/dist";
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // The site path is "/" plus the path relative to dist with forward slashes, e.g.
    // "/assets/index-abc.js", which is the form the table stores.
    std::string site = "/" + fs::relative(e.path(), dist).generic_string();
    const Asset* a = find_asset(kEmbeddedWeb, site);
    ASSERT_NE(a, nullptr) << site;
    std::ifstream in(e.path(), std::ios::binary);
    std::string want((std::istreambuf_iterator<char>(in)), {});
    auto got = decompress(*a);
    ASSERT_TRUE(got) << site;
    EXPECT_EQ(*got, want) << site;
    // The compressed entry may be at most 63 bytes larger than the original, which catches entries
    // stored without useful compression.
    EXPECT_LT(a->size, want.size() + 64) << site;
  }
  // Every table entry was matched to a file, so equal counts mean the table holds no extra
  // entries.
  EXPECT_EQ(files, kEmbeddedWeb.count);
  EXPECT_GT(files, 0u);
}

TEST(Assets, ServesEntryPageForRoutesButNotForMissingFiles) {
  auto root = serve_asset(kEmbeddedWeb, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, "/index.html");
  EXPECT_NE(root->body.find("<div id=\"root\""), std::string::npos);
  // The query is stripped first, then the extensionless route falls back to the entry page.
  auto route = serve_asset(kEmbeddedWeb, "/einstellungen/programm?tab=1");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->path, "/index.html");
  EXPECT_FALSE(serve_asset(kEmbeddedWeb, "/assets/missing-chunk.js"));
  EXPECT_FALSE(serve_asset(kEmbeddedWeb, "/missing.css"));
}

TEST(Assets, CorruptDataIsRefused) {
  // Five bytes that are not a valid brotli stream; plain_size 100 cannot be reached, so decompress
  // must refuse.
  static const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  Asset a{"/x.js", junk, sizeof junk, 100};
  EXPECT_FALSE(decompress(a));
}

}  // namespace
}  // namespace kt::host
