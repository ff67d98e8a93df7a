/*
 * Exercises the autostart entry in a throwaway temp folder. It round-trips enable and disable,
 * then pins the exact Exec quoting for plain, spaced and escaped paths.
 */
#include "platform/linux/autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace kt::host {
namespace {
namespace fs = std::filesystem;

TEST(Autostart, EnableDisableRoundTrip) {
  // The process id keeps parallel runs apart; removing the folder first clears leftovers from an
  // aborted run.
  fs::path dir = fs::temp_directory_path() / ("kt-autostart-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  XdgAutostart a(dir.string(), "de.kontorra.kontorra", "/opt/Kontorra/kontorra-desktop");
  EXPECT_FALSE(a.is_enabled());
  ASSERT_TRUE(a.enable());
  EXPECT_TRUE(a.is_enabled());
  std::ifstream in(dir / "autostart/de.kontorra.kontorra.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\nExec=\"/opt/Kontorra/kontorra-desktop\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(a.is_enabled());
  EXPECT_TRUE(a.disable());  // already off is fine
  // A user who turned the entry off in the desktop's settings sees it as off.
  ASSERT_TRUE(a.enable());
  // Appending Hidden=true imitates a settings tool switching the entry off while its Exec line
  // remains.
  std::ofstream(dir / "autostart/de.kontorra.kontorra.desktop", std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(a.is_enabled());
  fs::remove_all(dir);
}

TEST(Autostart, ExecQuoting) {
  struct Case { const char* path; const char* quoted; };
  // Expected values are C++ literals: a dollar or quote gains two backslashes, and a single
  // backslash becomes four.
  for (auto c : {Case{"/usr/bin/k", "\"/usr/bin/k\""}, Case{"/home/a b/k", "\"/home/a b/k\""},
                 Case{"/x/$HOME", "\"/x/\\\\$HOME\""}, Case{"/x/a\"b", "\"/x/a\\\\\"b\""},
                 Case{"/x/a\\b", "\"/x/a\\\\\\\\b\""}})
    EXPECT_EQ(desktop_exec_quote(c.path), c.quoted) << c.path;
}

}  // namespace
}  // namespace kt::host
