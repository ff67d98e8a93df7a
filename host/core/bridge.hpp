// Dispatches page requests {"cmd": "plugin:x|y", "args": {...}} to host operations after the
// permission check. Replies may come later (downloads), always on the caller's thread.
#pragma once
#include <boost/json.hpp>

#include <functional>
#include <map>
#include <string>

namespace kt::host {

struct BridgeResult {
  bool ok = true;
  boost::json::value value;  // on success
  std::string error;         // on failure; reaches the page as the rejection reason

  static BridgeResult success(boost::json::value v = nullptr) { return {true, std::move(v), {}}; }
  static BridgeResult failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

using BridgeReply = std::function<void(BridgeResult)>;
using BridgeHandler = std::function<void(const boost::json::object& args, BridgeReply reply)>;

class Bridge {
 public:
  // Registers an operation; registering one outside the granted set is a programming error.
  void on(const std::string& op, BridgeHandler handler);
  void on_sync(const std::string& op, std::function<BridgeResult(const boost::json::object&)> fn);
  // Handles one raw request (JSON text); exactly one reply per call.
  void handle(std::string_view request_json, BridgeReply reply) const;

 private:
  std::map<std::string, BridgeHandler, std::less<>> handlers_;
};

}  // namespace kt::host
