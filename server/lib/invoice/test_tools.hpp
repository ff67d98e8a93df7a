/*
 * Helpers for tests that shell out to validators: run a command and capture its combined output
 * and exit status, quote arguments for the shell, read and write whole files, and locate the
 * validation corpus and a fresh temporary directory.
 */
#pragma once
// Running the command-line validators from tests (header-only, tests only).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kt::invoice::testing {

struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr
};

inline Outcome run(const std::string& command) {
  Outcome r;
  // stderr joins the same pipe; status stays -1 if popen fails or the child does not exit
  // normally.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Inside single quotes the shell takes everything literally; a quote closes, escapes and
    // reopens, so it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// The shared corpus with the official validation artefacts, beside the checkout.
inline std::filesystem::path corpus_dir() {
  const char* shared = std::getenv("KT_SHARED_DIR");
  const char* src = std::getenv("KT_SOURCE_DIR");
  std::filesystem::path base = src ? src : KT_SOURCE_DIR;
  // Tried in order: the shared-dir variable, a sibling of the source tree, a fixed path; only one
  // holding en16931-validation counts, else the result is empty.
  for (auto p : {shared ? std::filesystem::path(shared) / "corpus" : std::filesystem::path(),
                 base / ".." / "shared" / "corpus", std::filesystem::path("/work/shared/corpus")})
    if (!p.empty() && std::filesystem::exists(p / "en16931-validation")) return p;
  return {};
}

inline std::filesystem::path temp_dir(const std::string& name) {
  // The process id keeps parallel runs apart; leftovers from an earlier run are removed first.
  auto p = std::filesystem::temp_directory_path() / ("kt-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace kt::invoice::testing
