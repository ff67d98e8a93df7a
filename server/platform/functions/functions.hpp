#pragma once
// /functions/v1/<name>: server functions registered by modules, called by signed-in users (or
// anonymously where a function declares it). Errors are JSON {"error": "<German text>"}.
#include <boost/json.hpp>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/access/caller.hpp"
#include "platform/changes/change.hpp"
#include "platform/core/registry.hpp"
#include "platform/db/engine.hpp"
#include "platform/http/types.hpp"

namespace kt::net { class Client; }
namespace kt::storage { class Service; }

namespace kt {

// What a server function gets besides the request.
struct FunctionContext {
  access::Caller& caller;
  db::Engine& engine;
  const Registry& registry;
  changes::Bus& bus;
  net::Client* net = nullptr;          // outbound HTTP with the private-address guard
  storage::Service* storage = nullptr; // file storage for generated files

  // Runs fn in one transaction as the caller (memberships loaded); the changes it records reach
  // the change bus after commit.
  boost::json::value transaction(bool write, const std::function<boost::json::value(Context&)>& fn);
  // Loads the caller's memberships (for permission checks before any transaction).
  void load_memberships();
  // The request body as a JSON object; throws ApiError 400 otherwise.
  static boost::json::object json_body(const http::Request& req);
};

namespace functions {

// Identifies the caller of a request; throws ApiError on a bad token.
using Identify = std::function<access::Caller(const http::Request&)>;

struct Options {
  std::size_t max_body_bytes = 10 * 1024 * 1024;  // larger requests → 413
};

class Service {
 public:
  Service(db::Engine& engine, const Registry& reg, changes::Bus& bus, Identify identify, Options opt = {},
          net::Client* net = nullptr, storage::Service* storage = nullptr);
  // Every request under /functions/v1. Never throws.
  http::Response handle(const http::Request& req);

 private:
  db::Engine& engine_;
  const Registry& reg_;
  changes::Bus& bus_;
  Identify identify_;
  Options opt_;
  net::Client* net_;
  storage::Service* storage_;
};

// {"error": text} with that status.
http::Response error(int status, std::string_view text);
// A JSON answer with Content-Type application/json.
http::Response json_response(int status, const boost::json::value& v);

// Functions that exist only for tests of the calling convention (never registered unless the
// instance is started with the test setting): "diag-echo" (signed-in users: who am I, what did
// I send), "diag-respond" (anonymous: answers with the status and body kind it is asked for),
// and the job "diag-count" (every second) with "diag-job-runs" (runs per server process).
void register_diagnostics(Registry& reg);

}  // namespace functions
}  // namespace kt
