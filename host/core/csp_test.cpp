/*
 * Pins the exact policy text with no extra origin, and checks that a local http instance appears
 * only inside connect-src, once as http and once as ws.
 */
#include "core/csp.hpp"

#include <gtest/gtest.h>

namespace kt::host {
namespace {

TEST(Csp, DirectivesInOrder) {
  EXPECT_EQ(content_security_policy(""),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https:; font-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost https: wss:; frame-src 'self' blob:");
}

TEST(Csp, LocalInstanceJoinsConnectSrcOnly) {
  auto csp = content_security_policy("http://localhost:54321");
  const std::string connect =
      "connect-src 'self' ipc: http://ipc.localhost http://localhost:54321 ws://localhost:54321 https: wss:; ";
  auto at = csp.find(connect);
  ASSERT_NE(at, std::string::npos);
  // Only connect-src names it (once as http, once as ws for the change feeds).
  EXPECT_EQ(csp.find("localhost:54321"), at + connect.find("localhost:54321"));
  EXPECT_EQ(csp.rfind("localhost:54321"), at + connect.rfind("localhost:54321"));
}

}  // namespace
}  // namespace kt::host
