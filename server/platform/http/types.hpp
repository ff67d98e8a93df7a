#pragma once
// Plain request/response structs: the only thing handlers see of the transport.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kt::http {

struct Header {
  std::string name;   // as received; compare case-insensitively
  std::string value;
};

struct Request {
  std::string method;        // "GET", "POST", …
  std::string target;        // raw target as received: path + "?" + query
  std::string path;          // percent-decoded path without query
  std::string raw_path;      // path as received (still percent-encoded)
  std::string query;         // raw query string (no leading "?"), not decoded
  std::vector<Header> headers;
  std::string body;
  std::string remote_addr;   // peer IP, for rate limits

  // First header with that name (case-insensitive), or empty.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  void set_header(std::string name, std::string value);
  static Response json(int status, std::string body);
  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response empty(int status);
};

using Handler = std::function<Response(const Request&)>;

// WebSocket: the transport hands each upgraded connection to a listener.
struct WsSink {
  virtual ~WsSink() = default;
  virtual void send_text(std::string_view frame) = 0;  // thread-safe; frames keep their order
  virtual void close() = 0;
};
struct WsListener {
  virtual ~WsListener() = default;
  virtual void on_text(std::string_view frame) = 0;
  virtual void on_close() = 0;
};
// Returns nullptr to refuse the upgrade.
using WsAccept = std::function<std::shared_ptr<WsListener>(const Request&, std::shared_ptr<WsSink>)>;

// Routes by method and path prefix; longest prefix wins. Method "*" matches every method.
class Router {
 public:
  void add(std::string method, std::string prefix, Handler h);
  // Returns nullptr when nothing matches.
  const Handler* find(std::string_view method, std::string_view path) const;

 private:
  struct Route { std::string method, prefix; Handler handler; };
  std::vector<Route> routes_;
};

}  // namespace kt::http
