/*
 * Wraps libsodium's Argon2id string hashing behind a counting gate. Every hash and verify creates
 * a Slot. Its constructor waits on cv_ until fewer than max_ calls are running, and its destructor
 * frees the place and wakes one waiter, including when hashing throws. verify_dummy creates one
 * hash of a fixed password on first use and then verifies the caller's password against it.
 */
#include "platform/auth/password.hpp"

#include <sodium.h>

#include <stdexcept>

namespace kt::auth {

// Zero limits fall back to libsodium's interactive presets. A non-positive max_parallel becomes 1,
// so the wait in Slot can always finish.
PasswordHasher::PasswordHasher(unsigned long long opslimit, std::size_t memlimit, int max_parallel)
    : ops_(opslimit ? opslimit : crypto_pwhash_OPSLIMIT_INTERACTIVE),
      mem_(memlimit ? memlimit : crypto_pwhash_MEMLIMIT_INTERACTIVE),
      max_(max_parallel > 0 ? max_parallel : 1) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
}

PasswordHasher::Slot::Slot(PasswordHasher& h_) : h(h_) {
  std::unique_lock lock(h.mu_);
  h.cv_.wait(lock, [&] { return h.running_ < h.max_; });
  ++h.running_;
  // peak_ only grows; it records the highest value running_ has reached under the lock.
  if (h.running_ > h.peak_) h.peak_ = h.running_;
}

PasswordHasher::Slot::~Slot() {
  {
    std::lock_guard lock(h.mu_);
    --h.running_;
  }
  // The notify comes after the lock is released, and one waiter is enough because exactly one
  // place was freed.
  h.cv_.notify_one();
}

std::string PasswordHasher::hash(std::string_view password) {
  // crypto_pwhash_STRBYTES includes the terminating NUL, so out is returned as a C string.
  char out[crypto_pwhash_STRBYTES];
  Slot slot(*this);
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops_, mem_, crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("password hashing failed (out of memory)");
  return out;
}

bool PasswordHasher::verify(std::string_view stored, std::string_view password) {
  // A stored hash must fit into STRBYTES together with its NUL. Empty or longer input is refused
  // without taking a slot.
  if (stored.empty() || stored.size() >= crypto_pwhash_STRBYTES) return false;
  // The copy supplies the NUL-terminated string that crypto_pwhash_str_verify reads.
  std::string s(stored);
  Slot slot(*this);
  return crypto_pwhash_str_verify(s.c_str(), password.data(), password.size()) == 0;
}

void PasswordHasher::verify_dummy(std::string_view password) {
  std::string h;
  {
    std::lock_guard lock(mu_);
    h = dummy_hash_;
  }
  // Two threads can both find no dummy hash and both create one; the last one stored is kept, and
  // each was made with the same limits.
  if (h.empty()) {
    h = hash("not-a-real-password");
    std::lock_guard lock(mu_);
    dummy_hash_ = h;
  }
  (void)verify(h, password);
}

int PasswordHasher::peak_parallel() const {
  std::lock_guard lock(mu_);
  return peak_;
}

}  // namespace kt::auth
