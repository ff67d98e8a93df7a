#pragma once
#include <string>
#include <string_view>

namespace kt::host {
// The bridge's fixed local origin, listed in connect-src.
inline constexpr const char* kIpcOrigin = "http://ipc.localhost";
// Content security policy of every served page; extra_connect (may be empty) is one more
// connect-src origin, for a default instance on local http.
std::string content_security_policy(std::string_view extra_connect);
}  // namespace kt::host
