/*
 * Checks detached minisign signatures with libsodium. Key and signature texts are first unwrapped
 * from base64 if needed, split into non-empty lines and cut into fixed-size fields.
 * minisign_verify parses the key, then the signature, and compares their 8-byte key ids. It then
 * checks the Ed25519 signature over the data, or over the data's 64-byte BLAKE2b digest, and
 * finally checks the global signature over the signature bytes plus the trusted comment. Each
 * failure returns an error text and success returns nullopt.
 */
#include "core/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

namespace kt::host {
namespace {

// Decoded key line: an 8-byte key id at offset 2 and the 32-byte Ed25519 public key at offset 10,
// out of 42 decoded bytes.
struct PublicKey {
  std::array<unsigned char, 8> id;
  std::array<unsigned char, 32> key;
};

// prehashed is set by the "ED" algorithm tag. It means the data signature covers the BLAKE2b-512
// digest rather than the data itself.
struct Signature {
  bool prehashed;
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, 64> sig;
  std::string trusted_comment;
  std::array<unsigned char, 64> global_sig;
};

// Splits on '\n', strips a trailing '\r' and drops empty lines, so blank lines and CRLF endings
// don't shift the fixed line positions that parse_signature reads.
std::vector<std::string_view> lines(std::string_view t) {
  std::vector<std::string_view> out;
  while (!t.empty()) {
    auto nl = t.find('\n');
    auto line = t.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    t = t.substr(nl + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Accepts the file text or its base64 (the forms the build setting and the manifest use).
std::string unwrap(std::string_view text) {
  // Text holding the marker is already the file form. A base64 form is accepted only if its
  // decoding holds the marker, and anything else, such as a bare key line, is returned unchanged.
  if (text.find("untrusted comment:") != std::string_view::npos) return std::string(text);
  if (auto decoded = base64_decode(text); decoded && decoded->find("untrusted comment:") != std::string::npos)
    return *decoded;
  return std::string(text);
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
  std::string file = unwrap(text);
  std::optional<std::string> raw;
  // Takes the first line that is not the untrusted comment, so a bare key line works as well as a
  // full key file.
  for (auto line : lines(file)) {
    if (starts_with(line, "untrusted comment:")) continue;
    raw = base64_decode(line);
    break;
  }
  // 42 = 2-byte "Ed" tag + 8-byte id + 32-byte key; any other size or tag is rejected.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
  PublicKey k;
  std::memcpy(k.id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

std::optional<Signature> parse_signature(std::string_view text) {
  std::string file = unwrap(text);
  auto ls = lines(file);
  // untrusted comment, signature line, trusted comment, global signature
  if (ls.size() < 4 || !starts_with(ls[0], "untrusted comment:")) return std::nullopt;
  auto raw = base64_decode(ls[1]);
  // 74 = 2-byte algorithm tag + 8-byte key id + 64-byte signature.
  if (!raw || raw->size() != 74) return std::nullopt;
  Signature s;
  if (raw->compare(0, 2, "Ed") == 0) s.prehashed = false;
  else if (raw->compare(0, 2, "ED") == 0) s.prehashed = true;
  else return std::nullopt;
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.sig.data(), raw->data() + 10, 64);
  constexpr std::string_view tc = "trusted comment: ";
  if (!starts_with(ls[2], tc)) return std::nullopt;
  // Only the text after the prefix is kept, and it must match byte for byte what the global
  // signature covered.
  s.trusted_comment = std::string(ls[2].substr(tc.size()));
  auto global = base64_decode(ls[3]);
  if (!global || global->size() != 64) return std::nullopt;
  std::memcpy(s.global_sig.data(), global->data(), 64);
  return s;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  // Decoded output is never longer than its input, so text.size() bytes is enough; the string is
  // later trimmed to the decoded length n.
  std::string out(text.size(), '\0');
  size_t n = 0;
  const char* end = nullptr;
  // Spaces, CR, LF and tabs are skipped. end must reach the end of the input, so trailing garbage
  // fails the whole decode instead of yielding a prefix.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \r\n\t", &n, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(n);
  return out;
}

std::optional<std::string> minisign_verify(std::string_view public_key, std::string_view signature,
                                           std::string_view data) {
  if (sodium_init() < 0) return std::string("libsodium unavailable");
  auto key = parse_public_key(public_key);
  if (!key) return std::string("invalid public key");
  auto sig = parse_signature(signature);
  if (!sig) return std::string(kErrBadSignature);
  // Comparing key ids before any cryptography lets a signature from another key report
  // kErrWrongKey instead of the generic failure.
  if (sig->key_id != key->id) return std::string(kErrWrongKey);

  std::array<unsigned char, 64> digest;
  const unsigned char* msg = reinterpret_cast<const unsigned char*>(data.data());
  size_t msg_len = data.size();
  // For prehashed signatures the 64-byte BLAKE2b digest of data becomes the signed message.
  if (sig->prehashed) {
    crypto_generichash(digest.data(), digest.size(), msg, msg_len, nullptr, 0);
    msg = digest.data();
    msg_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig->sig.data(), msg, msg_len, key->key.data()) != 0)
    return std::string(kErrBadSignature);
  // The global signature binds the trusted comment to the signature.
  std::string global_msg(reinterpret_cast<const char*>(sig->sig.data()), sig->sig.size());
  // The message is the 64 raw signature bytes followed by the trusted comment, so an edited
  // comment fails here even when the data signature still holds.
  global_msg += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_sig.data(), reinterpret_cast<const unsigned char*>(global_msg.data()),
                                  global_msg.size(), key->key.data()) != 0)
    return std::string(kErrBadSignature);
  return std::nullopt;
}

}  // namespace kt::host
