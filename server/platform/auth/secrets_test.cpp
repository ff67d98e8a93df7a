/*
 * Checks that the first call creates a private folder and file, that later calls return the same
 * secret, that different names give different secrets, that no temporary files remain, and that an
 * unacceptable existing file throws.
 */
#include "platform/auth/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace kt::auth {
namespace {

namespace fs = std::filesystem;

// The result of stat is ignored; for a missing path the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Secrets, CreatedPrivateOnceThenReused) {
  fs::path dir = fs::temp_directory_path() / ("kt-secrets-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::string a = load_or_create_secret(dir, "jwt_secret");
  EXPECT_GE(a.size(), 32u);
  EXPECT_EQ(mode_of(dir / "secrets"), 0700u);
  EXPECT_EQ(mode_of(dir / "secrets" / "jwt_secret"), 0600u);
  EXPECT_EQ(load_or_create_secret(dir, "jwt_secret"), a);
  EXPECT_NE(load_or_create_secret(dir, "other"), a);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir / "secrets")) { (void)e; ++entries; }
  // Only jwt_secret and other may remain.
  EXPECT_EQ(entries, 2) << "no temporary files stay behind";

  // A pre-existing file that read_secret rejects must make the call throw rather than be replaced.
  std::ofstream(dir / "secrets" / "short") << "c2hvcnQ\n";
  EXPECT_THROW(load_or_create_secret(dir, "short"), std::runtime_error);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kt::auth
