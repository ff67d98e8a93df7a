/*
 * Checks that hashes are Argon2id strings with a fresh salt, that only the right password
 * verifies, and that malformed stored strings are refused. It also checks that the gate never lets
 * more than two hashes run at once.
 */
#include "platform/auth/password.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>
#include <vector>

namespace kt::auth {
namespace {

TEST(Password, Argon2idHashAndVerify) {
  // The minimum libsodium limits keep each hash cheap enough to run many times in a test.
  PasswordHasher h(crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
  std::string a = h.hash("geheim-123");
  std::string b = h.hash("geheim-123");
  EXPECT_EQ(a.rfind("$argon2id$", 0), 0u) << a;
  EXPECT_NE(a, b) << "salted";
  EXPECT_TRUE(h.verify(a, "geheim-123"));
  EXPECT_FALSE(h.verify(a, "geheim-124"));
  EXPECT_FALSE(h.verify(a, ""));
  EXPECT_FALSE(h.verify("", "geheim-123"));
  EXPECT_FALSE(h.verify("$argon2id$kaputt", "geheim-123"));
  EXPECT_FALSE(h.verify(std::string(500, 'x'), "geheim-123"));
}

TEST(Password, AtMostTwoHashesAtOnce) {
  PasswordHasher h(crypto_pwhash_OPSLIMIT_MIN, 8u << 20, 2);
  std::vector<std::thread> ts;
  // Six threads against a limit of two force at least four of them to wait in Slot.
  for (int i = 0; i < 6; ++i) ts.emplace_back([&] { (void)h.hash("pw-" + std::to_string(i)); });
  for (auto& t : ts) t.join();
  EXPECT_GE(h.peak_parallel(), 1);
  EXPECT_LE(h.peak_parallel(), 2);
}

}  // namespace
}  // namespace kt::auth
