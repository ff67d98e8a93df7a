/*
 * Keeps a deque of event times for each key, oldest first, all guarded by one mutex. prune drops
 * times that have left the window, and blocked compares what remains with limit_. record appends a
 * time and trims the deque to limit_. allow records only when the key is not blocked. Once the map
 * holds max_keys_ keys, sweep removes keys with no live times before a new key may enter.
 */
#include "platform/auth/rate_limit.hpp"

namespace kt::auth {

RateLimiter::RateLimiter(int limit, std::int64_t window_seconds, std::size_t max_keys)
    : limit_(limit), window_(window_seconds), max_keys_(max_keys) {}

void RateLimiter::prune(std::deque<std::int64_t>& q, std::int64_t now) const {
  while (!q.empty() && q.front() <= now - window_) q.pop_front();
}

void RateLimiter::sweep(std::int64_t now) {
  for (auto it = hits_.begin(); it != hits_.end();) {
    prune(it->second, now);
    // erase returns the next iterator, so the loop stays valid while it removes keys.
    it = it->second.empty() ? hits_.erase(it) : std::next(it);
  }
}

bool RateLimiter::blocked(const std::string& key, std::int64_t now) {
  std::lock_guard lock(mu_);
  auto it = hits_.find(key);
  if (it == hits_.end()) return false;
  prune(it->second, now);
  return static_cast<int>(it->second.size()) >= limit_;
}

void RateLimiter::record(const std::string& key, std::int64_t now) {
  std::lock_guard lock(mu_);
  if (hits_.size() >= max_keys_ && !hits_.count(key)) sweep(now);
  // When every key is still live, a new key is not stored, so later calls to blocked for that key
  // return false.
  if (hits_.size() >= max_keys_ && !hits_.count(key)) return;  // full of live keys: stop counting new ones
  auto& q = hits_[key];
  prune(q, now);
  q.push_back(now);
  // A key never needs more entries than the limit to stay blocked.
  while (static_cast<int>(q.size()) > limit_) q.pop_front();
}

// A refused call is not recorded, so refusals do not extend the block.
bool RateLimiter::allow(const std::string& key, std::int64_t now) {
  bool ok = !blocked(key, now);
  if (ok) record(key, now);
  return ok;
}

void RateLimiter::reset(const std::string& key) {
  std::lock_guard lock(mu_);
  hits_.erase(key);
}

}  // namespace kt::auth
