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
  EXPECT_NE(csp.find("connect-src 'self' ipc: http://ipc.localhost http://localhost:54321 https: wss:; "),
            std::string::npos);
  EXPECT_EQ(csp.find("localhost:54321"), csp.rfind("localhost:54321"));
}

}  // namespace
}  // namespace kt::host
