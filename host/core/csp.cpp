#include "core/csp.hpp"

namespace kt::host {

std::string content_security_policy(std::string_view extra_connect) {
  std::string connect = std::string("'self' ipc: ") + kIpcOrigin;
  if (!extra_connect.empty()) {
    connect += " " + std::string(extra_connect);
    // The change feeds of a local http instance run over ws:// on the same host and port.
    if (extra_connect.substr(0, 7) == "http://") connect += " ws://" + std::string(extra_connect.substr(7));
  }
  connect += " https: wss:";
  return "default-src 'self'; "
         "script-src 'self' 'unsafe-inline'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: https:; "
         "font-src 'self' data:; "
         "connect-src " + connect + "; "
         "frame-src 'self' blob:";
}

}  // namespace kt::host
