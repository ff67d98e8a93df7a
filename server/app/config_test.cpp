/*
 * Unit tests for the settings code: listen-address parsing, argument splitting, size suffixes,
 * layering of file and command line, and public URL derivation. The ConfigFile fixture gives each
 * test a temporary path named by process id and removes it in TearDown, so a test that never
 * writes the path sees a missing file.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace kt::app {
namespace {

TEST(Listen, ParsesHostAndPort) {
  struct Case { const char* text; const char* host; unsigned short port; };
  const Case ok[] = {
      {"127.0.0.1:54321", "127.0.0.1", 54321},
      {"0.0.0.0:8080", "0.0.0.0", 8080},
      {"[::1]:9000", "::1", 9000},
      {":7000", "127.0.0.1", 7000},
      {"localhost:1", "127.0.0.1", 1},
  };
  for (const auto& c : ok) {
    std::string host;
    unsigned short port = 0;
    parse_listen(c.text, host, port);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  // The bad cases cover, in order: no colon, an empty port, a port out of range, a sign, trailing
  // characters, and empty text.
  for (const char* bad : {"127.0.0.1", "h:", "h:65536", "h:-1", "h:12x", ""}) {
    std::string host;
    unsigned short port = 0;
    EXPECT_THROW(parse_listen(bad, host, port), UsageError) << bad;
  }
}

TEST(Args, SplitsOptionsFlagsAndPositional) {
  ArgSpec spec{{"data", "allow-origin", "email"}, {"overwrite"}};
  // allow-origin is given once inline and once separately, and both values are kept in order.
  // "file.db" between them stays positional.
  Args a = parse_args({"--data", "/d", "--allow-origin=http://a", "file.db", "--allow-origin", "http://b", "--overwrite"},
                      spec);
  EXPECT_EQ(a.need("data"), "/d");
  EXPECT_EQ(a.all("allow-origin"), (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_EQ(a.positional, (std::vector<std::string>{"file.db"}));
  EXPECT_TRUE(a.flag("overwrite"));
  EXPECT_FALSE(a.get("email").has_value());
  EXPECT_THROW(a.need("email"), UsageError);

  // One case each for an unknown name, a valued option as the last word, a flag with an inline
  // value, and a single-dash word.
  const std::vector<std::vector<std::string>> bad = {
      {"--unknown", "x"}, {"--data"}, {"--overwrite=yes"}, {"-d", "x"},
  };
  for (const auto& words : bad) EXPECT_THROW(parse_args(words, spec), UsageError) << words[0];
}

TEST(Sizes, AcceptsBytesAndUnits) {
  EXPECT_EQ(parse_size("1024", "x"), 1024u);
  EXPECT_EQ(parse_size("10M", "x"), 10u * 1024 * 1024);
  EXPECT_EQ(parse_size("2k", "x"), 2048u);
  // "" and "M" leave no digits, "0" is rejected as zero, and "1.5M" stops from_chars at the '.'.
  for (const char* bad : {"", "0", "M", "-1", "1.5M", "12Q"}) EXPECT_THROW(parse_size(bad, "x"), UsageError) << bad;
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    file = std::filesystem::temp_directory_path() / ("kt-config-" + std::to_string(::getpid()) + ".json");
  }
  void TearDown() override { std::filesystem::remove(file); }
  void write(const std::string& text) { std::ofstream(file) << text; }
  std::filesystem::path file;
};

TEST_F(ConfigFile, FileSetsValuesAndTheCommandLineWins) {
  // The public URL's trailing slash must be stripped, and "2M" must become 2097152 bytes.
  write(R"({"listen":"0.0.0.0:8000","public_url":"https://api.firma.de/","allowed_origins":["https://app.firma.de"],
            "body_limit":"2M","threads":6,"diagnostics":true})");
  Settings s;
  load_config_file(file, s);
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.port, 8000);
  EXPECT_EQ(s.effective_public_url(), "https://api.firma.de");
  EXPECT_EQ(s.allowed_origins, (std::vector<std::string>{"https://app.firma.de"}));
  EXPECT_EQ(s.body_limit, 2u * 1024 * 1024);
  EXPECT_EQ(s.threads, 6);
  EXPECT_TRUE(s.diagnostics);

  ArgSpec spec{{"listen", "public-url", "allow-origin", "body-limit"}, {}};
  apply_args(parse_args({"--listen", "127.0.0.1:9999", "--body-limit", "4096"}, spec), s);
  EXPECT_EQ(s.port, 9999);
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.body_limit, 4096u);
  // allow-origin was never given on the command line, so the list from the file survives.
  EXPECT_EQ(s.allowed_origins, (std::vector<std::string>{"https://app.firma.de"}));  // untouched
}

TEST_F(ConfigFile, MissingFileKeepsDefaults) {
  Settings s;
  // The fixture path was never written, so loading returns early and every default remains.
  load_config_file(file, s);
  EXPECT_EQ(s.effective_public_url(), "http://127.0.0.1:54321");
  EXPECT_EQ(s.body_limit, 10u * 1024 * 1024);
}

TEST_F(ConfigFile, RejectsMalformedOrUnknownSettings) {
  // Each text trips a different rule. "nohost" passes the key check and fails in parse_listen for
  // lack of a colon.
  for (const char* text : {"not json", "[1]", R"({"lissten":"x"})", R"({"threads":"4"})", R"({"body_limit":-1})",
                           R"({"allowed_origins":[1]})", R"({"diagnostics":"yes"})", R"({"listen":"nohost"})"}) {
    write(text);
    Settings s;
    EXPECT_THROW(load_config_file(file, s), UsageError) << text;
  }
}

TEST(PublicUrl, DerivedFromListenAddress) {
  Settings s;
  s.host = "0.0.0.0";
  s.port = 8080;
  EXPECT_EQ(s.effective_public_url(), "http://127.0.0.1:8080");
  s.host = "::1";
  // Any host containing a colon is bracketed in the derived URL.
  EXPECT_EQ(s.effective_public_url(), "http://[::1]:8080");
  ArgSpec spec{{"public-url"}, {}};
  EXPECT_THROW(apply_args(parse_args({"--public-url", "ftp://x"}, spec), s), UsageError);
}

}  // namespace
}  // namespace kt::app
