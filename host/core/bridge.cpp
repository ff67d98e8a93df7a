/*
 * Routes page requests to registered handlers. Registration and dispatch both check the operation
 * against the permission set; handle parses the JSON request, looks up the handler for "cmd" and
 * passes it the "args" object. Every failure path, from a malformed request to a thrown exception,
 * ends in a failure reply instead of propagating.
 */
#include "core/bridge.hpp"

#include "core/permissions.hpp"

#include <stdexcept>

namespace kt::host {

void Bridge::on(const std::string& op, BridgeHandler handler) {
  // Refusing here keeps the handler map limited to granted operations.
  if (!is_granted(op)) throw std::logic_error("operation outside the permission set: " + op);
  handlers_[op] = std::move(handler);
}

void Bridge::on_sync(const std::string& op, std::function<BridgeResult(const boost::json::object&)> fn) {
  // Wraps a synchronous function so that it replies at once with its own result.
  on(op, [fn = std::move(fn)](const boost::json::object& args, BridgeReply reply) { reply(fn(args)); });
}

void Bridge::handle(std::string_view request_json, BridgeReply reply) const {
  boost::system::error_code ec;
  auto doc = boost::json::parse(request_json, ec);
  const boost::json::object* req = ec ? nullptr : doc.if_object();
  const boost::json::string* cmd = req ? (req->if_contains("cmd") ? req->at("cmd").if_string() : nullptr) : nullptr;
  // Unparsable text, a non-object root, or a missing or non-string "cmd" all get the same reply.
  if (!cmd) return reply(BridgeResult::failure("Ungültige Anfrage"));
  std::string_view op(*cmd);
  // The permission is checked again per request, so a granted-but-unregistered operation and a
  // forbidden one get different messages.
  if (!is_granted(op)) return reply(BridgeResult::failure("Nicht erlaubt: " + std::string(op)));
  auto it = handlers_.find(op);
  if (it == handlers_.end()) return reply(BridgeResult::failure("Nicht verfügbar: " + std::string(op)));
  // A missing or null "args" becomes this shared empty object; any other non-object value is
  // rejected.
  static const boost::json::object empty;
  const boost::json::object* args = &empty;
  if (auto* a = req->if_contains("args")) {
    if (a->is_object()) args = &a->get_object();
    else if (!a->is_null()) return reply(BridgeResult::failure("Ungültige Anfrage"));
  }
  // Only exceptions thrown while the handler runs on this call become failure replies; work
  // finished later must reply on its own.
  try {
    it->second(*args, reply);
  } catch (const std::exception& e) {
    reply(BridgeResult::failure(e.what()));
  }
}

}  // namespace kt::host
