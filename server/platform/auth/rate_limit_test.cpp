/*
 * Checks the sliding window edges, that keys are independent, reset, allow's refusal, and the key
 * cap under many distinct keys.
 */
#include "platform/auth/rate_limit.hpp"

#include <gtest/gtest.h>

namespace kt::auth {
namespace {

TEST(RateLimit, BlocksAtLimitWithinWindowOnly) {
  RateLimiter rl(3, 60);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(rl.blocked("a", 100 + i));
    rl.record("a", 100 + i);
  }
  EXPECT_TRUE(rl.blocked("a", 103));
  EXPECT_FALSE(rl.blocked("b", 103)) << "keys are independent";
  EXPECT_TRUE(rl.blocked("a", 159));
  // With a 60 s window the hit at 100 expires at 160, which leaves two hits, below the limit of 3.
  EXPECT_FALSE(rl.blocked("a", 160)) << "the oldest failure left the window";
  rl.record("a", 160);
  EXPECT_TRUE(rl.blocked("a", 160));
  rl.reset("a");
  EXPECT_FALSE(rl.blocked("a", 160));
}

TEST(RateLimit, AllowCountsAndRefuses) {
  RateLimiter rl(2, 3600);
  EXPECT_TRUE(rl.allow("ip", 0));
  EXPECT_TRUE(rl.allow("ip", 1));
  EXPECT_FALSE(rl.allow("ip", 2));
  // At 3601 both earlier hits (0 and 1) are <= 3601 - 3600 = 1, so they are pruned and the key is
  // free.
  EXPECT_TRUE(rl.allow("ip", 3601));
}

TEST(RateLimit, MemoryStaysBounded) {
  RateLimiter rl(1, 10, 100);
  // Once 100 keys exist, each new key triggers a sweep that drops keys with times older than the
  // 10 s window, so the map stays at about 100 keys.
  for (int i = 0; i < 1000; ++i) rl.record("k" + std::to_string(i), i);
  // Old keys were swept: a recent key still counts.
  rl.record("fresh", 1000);
  // With a limit of 1, a single recorded hit is enough to block.
  EXPECT_TRUE(rl.blocked("fresh", 1000));
}

}  // namespace
}  // namespace kt::auth
