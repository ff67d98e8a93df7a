#pragma once
// The /rest/v1 endpoints: table reads and writes, and /rest/v1/rpc/NAME procedure calls.
// Request → grammar (parse) → planner (SQL against the catalog) → one transaction → response.
// Errors leave as {"code","message","details","hint"} with the protocol's status codes.
#include <cstddef>
#include <functional>

#include "platform/access/caller.hpp"
#include "platform/changes/change.hpp"
#include "platform/core/registry.hpp"
#include "platform/db/engine.hpp"
#include "platform/http/types.hpp"

namespace kt::rest {

// Resolves the caller of a request (the app passes the auth service's caller_for). Throws
// ApiError 401 for a bad or expired token.
using CallerFn = std::function<access::Caller(const http::Request&)>;

struct Options {
  std::size_t max_body = 16 * 1024 * 1024;  // the transport limits first; this guards direct callers
};

class Service {
 public:
  Service(db::Engine& engine, const Registry& registry, CallerFn caller_for, changes::Bus& bus, Options opts = {});

  // Handles any request whose path starts with /rest/v1.
  http::Response handle(const http::Request& req);

 private:
  db::Engine& engine_;
  const Registry& registry_;
  CallerFn caller_for_;
  changes::Bus& bus_;
  Options opts_;
};

}  // namespace kt::rest
