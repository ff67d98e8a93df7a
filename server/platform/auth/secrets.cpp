/*
 * Loads or creates per-instance secrets stored as base64url text files. read_secret strips
 * trailing whitespace, decodes strictly and requires at least 32 bytes. A new secret is written to
 * a temporary file named after the process, synced, and published with link(). Because link()
 * fails rather than replaces an existing file, processes starting at the same time end up with one
 * secret.
 */
#include "platform/auth/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/auth/crypto.hpp"

namespace kt::auth {

namespace fs = std::filesystem;

namespace {

std::string read_secret(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read secret file " + file.filename().string());
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  auto raw = base64url_decode(text);
  if (!raw || raw->size() < 32) throw std::runtime_error("secret file " + file.filename().string() + " is malformed");
  return *raw;
}

}  // namespace

std::string load_or_create_secret(const fs::path& data_dir, const std::string& name, std::size_t bytes) {
  // Raising the size to 32 guarantees that a newly created file passes read_secret's length check.
  if (bytes < 32) bytes = 32;
  fs::path dir = data_dir / "secrets";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error("cannot create the secrets folder");
  ::chmod(dir.c_str(), 0700);
  fs::path file = dir / name;
  // An existing file is always read and never overwritten; if it is malformed, the call throws.
  if (fs::exists(file, ec)) return read_secret(file);

  std::string raw = random_bytes(bytes);
  std::string text = base64url_encode(raw) + "\n";
  // The process id in the name keeps two processes from writing the same temporary file.
  fs::path tmp = dir / ("." + name + ".tmp." + std::to_string(::getpid()));
  // Mode 0600 at creation means the file is never readable by others while it is written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create secret file " + name);
  // A short write or a failed fsync both count as failure.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write secret file " + name);
  }
  // link() fails when another process created the file first; then its secret wins.
  if (::link(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return read_secret(file);
    throw std::runtime_error("cannot store secret file " + name);
  }
  ::unlink(tmp.c_str());
  return raw;
}

}  // namespace kt::auth
