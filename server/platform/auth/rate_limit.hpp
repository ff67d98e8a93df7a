#pragma once
// Counts failures per key in a sliding window; a key with `limit` failures inside the window is
// blocked until the oldest of them leaves it. Memory stays bounded by `max_keys`.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kt::auth {

class RateLimiter {
 public:
  RateLimiter(int limit, std::int64_t window_seconds, std::size_t max_keys = 100000);
  bool blocked(const std::string& key, std::int64_t now);
  void record(const std::string& key, std::int64_t now);
  // Records and tells whether the key was still allowed (the event counts either way).
  bool allow(const std::string& key, std::int64_t now);
  void reset(const std::string& key);

 private:
  void prune(std::deque<std::int64_t>& q, std::int64_t now) const;
  void sweep(std::int64_t now);
  int limit_;
  std::int64_t window_;
  std::size_t max_keys_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::int64_t>> hits_;
};

}  // namespace kt::auth
