#pragma once
// The HTTP/1.1 + WebSocket listener. Handlers are synchronous and may block on the database,
// so the listener runs its event loop on several threads; all socket code stays in server.cpp.
// Requests that may write (every method but GET, HEAD and OPTIONS) run on a second, larger set of
// threads: a write waits for the disk sync of its batch, and the more writers wait together, the
// more of them one sync answers, while the event-loop threads stay few and free for reads.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/types.hpp"

namespace kt::http {

class Server {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 54321;               // 0 = any free port (see port())
    std::size_t body_limit = 10 * 1024 * 1024;  // larger bodies get 413
    // Path prefix → body limit for that area instead of body_limit (e.g. uploads); longest prefix wins.
    std::vector<std::pair<std::string, std::size_t>> body_limits;
    std::size_t header_limit = 32 * 1024;       // larger header blocks get 431
    int threads = 0;                            // event loop; 0 = max(4, 2 × cores)
    int write_threads = 0;                      // requests that may write; 0 = max(32, 8 × cores)
    std::vector<std::string> allowed_origins;   // empty = every origin ("*")
    std::chrono::seconds idle_timeout{60};      // keep-alive connection without a request
    std::chrono::seconds request_timeout{30};   // receiving one request, sending one response
    std::chrono::seconds drain_timeout{10};     // how long stop() waits for in-flight requests
    bool access_log = false;                    // one line per request: method, path, status, time
  };

  // Binds and listens at once; throws std::runtime_error when the address cannot be used.
  Server(Options options, Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Upgrades requests for exactly this (decoded) path to WebSocket. Call before run().
  void set_websocket(std::string path, WsAccept accept);

  // Serves until stop() is called; then finishes in-flight requests (bounded wait) and returns.
  void run();
  // Requests a graceful stop. From outside the server's threads it also waits until run()
  // has wound down; from inside a handler it returns at once.
  void stop();

  unsigned short port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kt::http
