#pragma once
// /realtime/v1/websocket: channels with postgres_changes bindings over one socket per client.
// Committed changes arrive from the change bus; each is delivered only to channels whose caller
// may read the row at that moment (the table's read policy, evaluated on a read connection).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/access/caller.hpp"
#include "platform/catalog/catalog.hpp"
#include "platform/changes/change.hpp"
#include "platform/db/engine.hpp"
#include "platform/http/types.hpp"

namespace kt::realtime {

// A user access token → the caller; throws ApiError for a bad or expired token.
using TokenIdentify = std::function<access::Caller(std::string_view token)>;

struct Options {
  std::string anon_key;            // the public key; as a token it means "anonymous"
  bool require_apikey = true;      // refuse sockets whose apikey is not the public key
  std::size_t max_channels = 100;  // per socket
};

struct HubState;

class Hub {
 public:
  Hub(db::Engine& engine, const catalog::Catalog& cat, changes::Bus& bus, TokenIdentify identify, Options opt);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // For http::Server::set_websocket("/realtime/v1/websocket", hub.acceptor()).
  http::WsAccept acceptor();
  // Blocks until every change published so far has been delivered.
  void flush();
  std::size_t connection_count() const;
  // Stops delivery; sockets stay open until the transport closes them.
  void stop();

 private:
  std::shared_ptr<HubState> state_;
};

}  // namespace kt::realtime
