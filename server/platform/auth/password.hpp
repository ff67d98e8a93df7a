#pragma once
// Argon2id password hashes. Hashing costs ~64 MiB and ~0.2 s per call, so at most
// `max_parallel` run at once; further callers wait their turn instead of exhausting memory.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace kt::auth {

class PasswordHasher {
 public:
  // opslimit/memlimit 0 = libsodium's interactive limits.
  explicit PasswordHasher(unsigned long long opslimit = 0, std::size_t memlimit = 0, int max_parallel = 2);

  std::string hash(std::string_view password);
  bool verify(std::string_view stored_hash, std::string_view password);
  // Burns the same work as a real verify; used when the account does not exist, so that the
  // answer time does not reveal which addresses have accounts.
  void verify_dummy(std::string_view password);

  int peak_parallel() const;  // highest number of concurrent hashes seen (for tests)

 private:
  struct Slot {
    explicit Slot(PasswordHasher& h);
    ~Slot();
    PasswordHasher& h;
  };
  unsigned long long ops_;
  std::size_t mem_;
  int max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int peak_ = 0;
  std::string dummy_hash_;
};

}  // namespace kt::auth
