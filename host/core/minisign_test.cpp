// Keys and signatures come from the minisign tool itself, so the format is checked against it.
#include "core/minisign.hpp"
#include "core/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kt::host {
namespace {
namespace fs = std::filesystem;

// Reads the whole file in binary mode; a missing file gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Encodes with the standard base64 alphabet, matching the build setting and manifest forms. The
// encoded length counts the terminating NUL, which the resize drops.
std::string b64(const std::string& s) {
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

class Minisign : public ::testing::Test {
 protected:
  // Runs once for the suite. It creates two passwordless key pairs, a and b, with the minisign
  // tool, then writes a 5022-byte package and three signatures over it.
  static void SetUpTestSuite() {
    ASSERT_EQ(sodium_init() >= 0, true);
    // The process id in the directory name keeps concurrent test runs from sharing keys.
    dir = fs::temp_directory_path() / ("kt-minisign-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const char* k : {"a", "b"}) {
      std::string cmd = "minisign -G -W -f -p " + (dir / (std::string(k) + ".pub")).string() + " -s " +
                        (dir / (std::string(k) + ".key")).string() + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << "minisign missing? " << cmd;
    }
    spit(dir / "pkg", "ELF new program bytes\n" + std::string(5000, 'x'));
    // pkg is signed by a both without and with -l, and also by b. This gives both algorithm tags
    // and a key-id mismatch case.
    sign("a", "pkg", "pkg.ed.minisig", false);
    sign("a", "pkg", "pkg.legacy.minisig", true);
    sign("b", "pkg", "pkg.b.minisig", false);
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }
  // stdin is /dev/null so the tool cannot wait for input. -t sets the trusted comment that the
  // tests later check and edit.
  static void sign(const char* key, const char* file, const char* sig, bool legacy) {
    std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " +
                      (dir / (std::string(key) + ".key")).string() + " -m " + (dir / file).string() + " -x " +
                      (dir / sig).string() + " -t 'kontorra 0.9.0' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static inline fs::path dir;
};

TEST_F(Minisign, ToolSignaturesVerifyInEveryKeyAndSignatureForm) {
  std::string pub = slurp(dir / "a.pub"), pkg = slurp(dir / "pkg");
  for (const char* sig : {"pkg.ed.minisig", "pkg.legacy.minisig"}) {
    std::string s = slurp(dir / sig);
    EXPECT_EQ(minisign_verify(pub, s, pkg), std::nullopt) << sig;            // file texts
    // The same files, base64-wrapped, exercise the unwrap path used for build setting and manifest
    // values.
    EXPECT_EQ(minisign_verify(b64(pub), b64(s), pkg), std::nullopt) << sig;  // build setting / manifest
  }
  EXPECT_NE(slurp(dir / "pkg.ed.minisig").find("trusted comment: kontorra 0.9.0"), std::string::npos);
}

TEST_F(Minisign, Failures) {
  std::string pub_a = b64(slurp(dir / "a.pub")), pub_b = b64(slurp(dir / "b.pub")), pkg = slurp(dir / "pkg");
  std::string sig_a = slurp(dir / "pkg.ed.minisig"), sig_legacy = slurp(dir / "pkg.legacy.minisig");
  std::string sig_b = b64(slurp(dir / "pkg.b.minisig"));
  // Signed with b, checked with a.
  EXPECT_EQ(minisign_verify(pub_a, sig_b, pkg), std::string(kErrWrongKey));
  EXPECT_EQ(minisign_verify(pub_b, b64(sig_a), pkg), std::string(kErrWrongKey));
  // Package changed by one byte (prehashed and legacy).
  std::string bad = pkg;
  // Flips the lowest bit of byte 100 in the 5022-byte package.
  bad[100] ^= 1;
  EXPECT_EQ(minisign_verify(pub_a, sig_a, bad), std::string(kErrBadSignature));
  EXPECT_EQ(minisign_verify(pub_a, sig_legacy, bad), std::string(kErrBadSignature));
  // A single appended byte also breaks the signature.
  EXPECT_EQ(minisign_verify(pub_a, sig_a, pkg + "x"), std::string(kErrBadSignature));
  // Trusted comment edited: the global signature no longer matches.
  std::string edited = sig_a;
  // The replacement has the same 14 characters, so the file still parses and only the global
  // signature over the comment fails.
  edited.replace(edited.find("kontorra 0.9.0"), 14, "kontorra 9.9.9");
  EXPECT_EQ(minisign_verify(pub_a, edited, pkg), std::string(kErrBadSignature));
  // Unparsable signature text is reported as a failed verification, not as a separate error.
  EXPECT_EQ(minisign_verify(pub_a, "garbage", pkg), std::string(kErrBadSignature));
  // This text cannot decode to a 42-byte "Ed" key line, so the key error is returned.
  EXPECT_EQ(minisign_verify("not a key", sig_a, pkg), std::string("invalid public key"));
}

TEST_F(Minisign, InstallReplacesOnlyAfterVerification) {
  std::string pub = b64(slurp(dir / "a.pub")), pkg = slurp(dir / "pkg");
  std::string sig = b64(slurp(dir / "pkg.ed.minisig")), sig_b = b64(slurp(dir / "pkg.b.minisig"));
  fs::path target = dir / "kontorra-desktop";
  spit(target, "old program");
  std::string bad = pkg;
  bad[10] ^= 1;
  // A tampered package and a foreign-key signature are both rejected, and the target keeps its old
  // contents.
  EXPECT_EQ(install_executable(target, bad, sig, pub), std::string(kErrBadSignature));
  EXPECT_EQ(install_executable(target, pkg, sig_b, pub), std::string(kErrWrongKey));
  EXPECT_EQ(slurp(target), "old program");
  // An unwritable destination directory yields an error text.
  EXPECT_EQ(install_executable((dir / "no-such-dir/kontorra-desktop").string(), pkg, sig, pub).has_value(), true);

  // Only a verified package replaces the target, which then carries the owner execute bit.
  EXPECT_EQ(install_executable(target, pkg, sig, pub), std::nullopt);
  EXPECT_EQ(slurp(target), pkg);
  EXPECT_TRUE((fs::status(target).permissions() & fs::perms::owner_exec) != fs::perms::none);
  // No temporary files left beside the program.
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".update-"), std::string::npos) << e.path();
}

TEST_F(Minisign, CheckAndDownloadThroughFetch) {
  std::string pub = b64(slurp(dir / "a.pub")), pkg = slurp(dir / "pkg");
  std::string sig = b64(slurp(dir / "pkg.ed.minisig"));
  std::string manifest = R"({"version":"0.9.0","notes":"n","platforms":{"linux-x86_64":{"url":"https://d/p","signature":")" +
                         sig + R"("}}})";
  std::string served_pkg = pkg;
  // Fake network: serves the manifest and the package by URL and answers anything else with a
  // fetch error. served_pkg is captured by reference, so later edits reach the next download.
  Fetch fetch = [&](const std::string& url) -> std::variant<Fetched, FetchError> {
    if (url == "https://d/latest.json") return Fetched{manifest};
    if (url == "https://d/p") return Fetched{served_pkg};
    return FetchError{"404"};
  };
  // The offer appears because 0.9.0 is newer than the passed 0.8.94. Equal and newer current
  // versions offer nothing below.
  auto r = check_for_update(fetch, "https://d/latest.json", "linux-x86_64", "0.8.94");
  ASSERT_TRUE(r.offer) << r.error;
  EXPECT_EQ(r.offer->version, "0.9.0");
  EXPECT_FALSE(check_for_update(fetch, "https://d/latest.json", "linux-x86_64", "0.9.0").offer);
  EXPECT_FALSE(check_for_update(fetch, "https://d/latest.json", "linux-x86_64", "1.0.0").offer);
  EXPECT_EQ(check_for_update(fetch, "https://d/other.json", "linux-x86_64", "0.8.94").error,
            "Could not fetch a valid release JSON from the remote");

  auto d = download_update(fetch, *r.offer, pub);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.package, pkg);
  // Changes the served bytes after the offer was made. download_update must then reject them
  // against the manifest's signature and return no package.
  served_pkg[3] ^= 1;  // tampered on the way
  d = download_update(fetch, *r.offer, pub);
  EXPECT_EQ(d.error, kErrBadSignature);
  EXPECT_EQ(d.package, "");
}

}  // namespace
}  // namespace kt::host
