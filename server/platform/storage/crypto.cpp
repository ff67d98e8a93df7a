/*
 * Provides the byte-level helpers that signed links and stored blobs rely on: a base64url codec
 * and a padded standard base64 codec built on one shared alphabet, HMAC-SHA256 and SHA-256 hex
 * digests from OpenSSL, random bytes, a comparison whose time does not depend on where
 * equal-length inputs differ, and a per-install key file. The standard base64 functions are thin
 * translations over the base64url pair, so both accept exactly the same canonical bit patterns.
 * load_or_create_secret draws its key from random_bytes and calls itself again when another
 * process created the file first.
 */
#include "platform/storage/crypto.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kt::storage {

namespace {
// Index i holds the base64url character for the 6-bit value i; b64_value is its inverse and
// returns -1 for every other character, including '+', '/' and '='.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string base64url_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size so the unsigned arithmetic never goes below zero; the loop stops with
  // 0, 1 or 2 bytes left over.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters (12 bits, the last 4 zero); two bytes give three
  // characters. No '=' is added, so 4 input bytes give 6 characters.
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // Padding is stripped first so padded standard base64 text is accepted. A remainder of one
  // character holds only 6 bits, too few for any byte, so "abcde" is refused.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // acc is unsigned, so high bits shifted out simply wrap away; only its lowest 13 bits are ever
    // read.
    acc = acc << 6 | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Once 8 bits are pending, the top 8 of them become one byte and bits keeps the rest; 4
      // characters give 24 bits and so 3 bytes.
      out += char(acc >> bits & 0xFF);
    }
  }
  // Only the canonical spelling: leftover bits must be zero, so one byte string has one text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out = base64url_encode(bytes);
  // Same bit layout as base64url; only the characters for 62 and 63 differ, and '=' pads to a
  // multiple of 4, so 2 bytes give 3 characters plus one '='.
  for (auto& c : out) c = c == '-' ? '+' : c == '_' ? '/' : c;
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string url;
  url.reserve(text.size());
  for (char c : text) {
    // Line breaks are dropped, but any '-' or '_' makes the text invalid, so only the standard
    // alphabet is read; '+' and '/' are mapped back before the shared decoder runs.
    if (c == '\n' || c == '\r') continue;
    if (c == '-' || c == '_') return std::nullopt;
    url += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return base64url_decode(url);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  // For SHA-256 len is 32, so the result is 32 raw bytes, not text.
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string sha256_hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  // Each digest byte becomes two lowercase hex digits, high nibble first, giving 64 characters.
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // A failing random source raises instead of returning unfilled bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    throw std::runtime_error("random source failed");
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // Different lengths compare unequal at once; equal-length contents go to CRYPTO_memcmp, whose
  // time depends on the length, not on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string load_or_create_secret(const std::filesystem::path& file, std::size_t n) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An existing file wins and is returned as read, whatever its length above the 16-byte minimum,
  // so n applies only when the file is created.
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    if (s.size() < 16) throw std::runtime_error("secret file " + file.filename().string() + " is too short");
    return s;
  }
  fs::create_directories(file.parent_path());
  ::chmod(file.parent_path().c_str(), 0700);
  // The folder is narrowed to 0700 and the file is created with mode 0600 before any key byte is
  // written to it.
  std::string secret = random_bytes(n);
  // O_EXCL: when two starts race, the loser reads the winner's key.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Retrying reads the file another process has just created instead of replacing its key.
    if (errno == EEXIST) return load_or_create_secret(file, n);
    throw std::system_error(errno, std::generic_category(), "cannot create secret file");
  }
  // Write and fsync must both succeed; a short write counts as failure, and the caller gets an
  // exception rather than a key that was never stored.
  bool ok = ::write(fd, secret.data(), secret.size()) == ssize_t(secret.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write secret file");
  return secret;
}

}  // namespace kt::storage
