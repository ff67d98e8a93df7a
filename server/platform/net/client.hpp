#pragma once
// Outbound HTTP(S) for server functions and jobs: timeouts, a response size limit, a bounded
// number of redirects, and no connections to loopback, private, link-local, metadata or
// unspecified addresses — checked on the resolved address at connect time, for every hop —
// unless an administrator allowed the host.
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.hpp"

struct sockaddr;

namespace kt::net {

struct Options {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};         // whole exchange, per hop
  std::size_t max_response_bytes = 20 * 1024 * 1024;
  int max_redirects = 5;
  // Hosts (names or IP literals, compared case-insensitively) that may be reached even when
  // they resolve to a blocked address, e.g. an on-premises mail server. Empty by default.
  std::vector<std::string> allowed_hosts;
  std::string user_agent = "kontorra-server";
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<http::Header> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::vector<http::Header> headers;  // of the last hop
  std::string body;
  std::string url;                    // the last hop's URL
  std::string_view header(std::string_view name) const;
};

struct Error : std::runtime_error {
  enum Kind { blocked, timeout, too_large, bad_url, too_many_redirects, failed } kind;
  Error(Kind k, const std::string& msg) : std::runtime_error(msg), kind(k) {}
};

class Client {
 public:
  explicit Client(Options opt = {});
  // Throws net::Error; any HTTP status is a Response.
  Response send(const Request& req) const;
  Response get(const std::string& url, std::vector<http::Header> headers = {}) const;
  Response post(const std::string& url, std::string body, std::vector<http::Header> headers = {}) const;
  const Options& options() const { return opt_; }

 private:
  Options opt_;
};

// Is a connection to this address refused (unless the host is allowed)?
bool blocked_address(const sockaddr* addr);
// The same for a textual IPv4/IPv6 address; non-addresses count as blocked.
bool blocked_address(std::string_view ip);

}  // namespace kt::net
