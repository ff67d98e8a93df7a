/*
 * Exercises parse_manifest on both manifest shapes, checks each error message text for malformed
 * input, and runs is_rfc3339 over accepted and rejected date strings.
 */
#include "core/manifest.hpp"

#include <gtest/gtest.h>

namespace kt::host {
namespace {

// Returns the error message, or "(no error)" when the manifest parsed, so each case can compare
// against one string.
std::string error_of(const std::string& json) {
  auto r = parse_manifest(json, "linux-x86_64");
  auto* e = std::get_if<ManifestError>(&r);
  return e ? e->message : "(no error)";
}

// With several platforms present, only the entry for linux-x86_64 supplies url and signature.
TEST(Manifest, PlatformForm) {
  auto r = parse_manifest(R"({"version":"0.9.0","notes":"Neu","pub_date":"2026-07-26T17:22:34.180Z",
    "platforms":{"darwin-x86_64":{"url":"https://d/mac","signature":"m"},
                 "linux-x86_64":{"url":"https://d/linux","signature":"sig"}}})",
                          "linux-x86_64");
  auto* o = std::get_if<UpdateOffer>(&r);
  ASSERT_TRUE(o) << std::get<ManifestError>(r).message;
  EXPECT_EQ(o->version, "0.9.0");
  EXPECT_EQ(o->body, "Neu");
  EXPECT_EQ(o->date, "2026-07-26T17:22:34.180Z");
  EXPECT_EQ(o->url, "https://d/linux");
  EXPECT_EQ(o->signature, "sig");
}

// Without "platforms", url and signature are read from the root, and a missing pub_date leaves
// date empty.
TEST(Manifest, TopLevelForm) {
  auto r = parse_manifest(R"({"version":"0.9.0","url":"https://d/pkg","signature":"s"})", "linux-x86_64");
  auto* o = std::get_if<UpdateOffer>(&r);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->url, "https://d/pkg");
  EXPECT_EQ(o->date, "");
}

TEST(Manifest, ErrorTexts) {
  struct Case { const char* json; const char* error; };
  const char* unreadable = "Could not fetch a valid release JSON from the remote";
  for (auto c : {
           // The first five cases, from non-JSON to the two-part version "0.9", all collapse into
           // the single unreadable message.
           Case{"not json", unreadable},
           Case{"[]", unreadable},
           Case{R"({"url":"u","signature":"s"})", unreadable},
           Case{R"({"version":7,"url":"u","signature":"s"})", unreadable},
           Case{R"({"version":"0.9","url":"u","signature":"s"})", unreadable},
           Case{R"({"version":"0.9.0","pub_date":"gestern","url":"u","signature":"s"})",
                "invalid value for `pub_date`: \"gestern\""},
           Case{R"({"version":"0.9.0","pub_date":"2026-02-30T10:00:00Z","url":"u","signature":"s"})",
                "invalid value for `pub_date`: \"2026-02-30T10:00:00Z\""},
           Case{R"({"version":"0.9.0","pub_date":12,"url":"u","signature":"s"})", "invalid value for `pub_date`: 12"},
           Case{R"({"version":"0.9.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})",
                "the platform `linux-x86_64` was not found in the response `platforms` object"},
           Case{R"({"version":"0.9.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
                "the `url` field was not set on the updater response"},
           Case{R"({"version":"0.9.0","platforms":{"linux-x86_64":{"url":"u"}}})",
                "the `signature` field was not set on the updater response"},
           // A top-level url does not stand in for a missing platform entry.
           Case{R"({"version":"0.9.0","url":"u","signature":"s","platforms":{}})",
                "the platform `linux-x86_64` was not found in the response `platforms` object"},
           Case{R"({"version":"0.9.0","signature":"s"})", "the `url` field was not set on the updater response"},
           Case{R"({"version":"0.9.0","url":"u"})", "the `signature` field was not set on the updater response"},
       })
    EXPECT_EQ(error_of(c.json), c.error) << c.json;
}

// Accepted forms include fractions, a numeric offset and a space instead of "T".
TEST(Manifest, Rfc3339) {
  for (const char* ok : {"2026-07-26T17:22:34Z", "2026-07-26T17:22:34.180Z", "2024-02-29T00:00:00+02:00",
                         "2026-01-01 10:00:00-05:30"})
    EXPECT_TRUE(is_rfc3339(ok)) << ok;
  // Rejects a date without time, February 29 in 2025, month 13, hour 24, a missing zone, a dot
  // with no digits, an offset without colon, and the empty string.
  for (const char* bad : {"2026-07-26", "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-07-26T24:00:00Z",
                          "2026-07-26T17:22:34", "2026-07-26T17:22:34.Z", "2026-07-26T17:22:34+0200", ""})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

}  // namespace
}  // namespace kt::host
