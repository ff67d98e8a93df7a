/*
 * Makes outgoing HTTP(S) requests through libcurl. Connections to loopback, private, link-local,
 * multicast and similar addresses are refused unless the host is on the allowlist. Client::send
 * uses one curl easy handle per hop and follows redirects in its own loop, so each target is
 * parsed and checked and gets a fresh Hop. The socket, body and header callbacks share that Hop
 * through their user pointers. The socket callback checks the address curl is about to connect to,
 * the body callback enforces the size limit, and send turns their flags and curl's result into
 * Error kinds. Credentials are dropped once a redirect leaves the first host.
 */
#include "platform/net/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace kt::net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower((unsigned char)c));
  return out;
}

bool blocked_v4(std::uint32_t a) {  // host byte order
  auto in = [&](std::uint32_t net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8)      // 0.0.0.0/8 unspecified / this network
         || in(0x0A000000, 8)   // 10/8
         || in(0x7F000000, 8)   // 127/8 loopback
         || in(0xA9FE0000, 16)  // 169.254/16 link-local, cloud metadata
         || in(0xAC100000, 12)  // 172.16/12
         || in(0xC0A80000, 16)  // 192.168/16
         || in(0x64400000, 10)  // 100.64/10 shared space (also holds a cloud metadata address)
         || in(0xE0000000, 4)   // multicast
         || a == 0xFFFFFFFF;    // broadcast
}

bool blocked_v6(const unsigned char* b) {
  static const unsigned char zero[16] = {};
  if (std::memcmp(b, zero, 16) == 0) return true;                          // ::
  if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) return true;            // ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                                  // fc00::/7 unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;                  // fe80::/10 link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;                  // fec0::/10 old site-local
  if (b[0] == 0xFF) return true;                                           // multicast
  auto v4 = [&](int at) {
    return blocked_v4(std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3]);
  };
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, mapped, 12) == 0) return v4(12);                       // ::ffff:a.b.c.d
  if (std::memcmp(b, zero, 12) == 0) return v4(12);                         // ::a.b.c.d (deprecated)
  static const unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, nat64, 12) == 0) return v4(12);                        // 64:ff9b::a.b.c.d
  return false;
}

// Per-hop state shared by the three curl callbacks; it lives on send's stack while
// curl_easy_perform runs, and opt gives on_body the size limit.
struct Hop {
  const Options* opt;
  bool host_allowed = false;
  bool refused = false;
  std::string body;
  bool too_large = false;
  std::vector<http::Header> headers;
};

curl_socket_t open_socket(void* clientp, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(clientp);
  // Only ordinary connection sockets are opened, and allowlisted hosts skip the address check.
  // refused is recorded so send can report Error::blocked instead of curl's generic connect
  // failure.
  if (purpose != CURLSOCKTYPE_IPCXN || (!hop->host_allowed && blocked_address(&address->addr))) {
    hop->refused = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket out of processes started through exec.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t on_body(char* ptr, size_t size, size_t n, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  size_t len = size * n;
  // Returning fewer bytes than were handed in makes curl abort the transfer; with a limit of 1000
  // and 900 bytes stored, a 200-byte chunk stops it.
  if (hop->body.size() + len > hop->opt->max_response_bytes) {
    hop->too_large = true;
    return 0;
  }
  hop->body.append(ptr, len);
  return len;
}

size_t on_header(char* ptr, size_t size, size_t n, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  std::string_view line(ptr, size * n);
  // curl reports the header block of every response, interim ones included, so only the headers of
  // the last block are kept.
  if (line.starts_with("HTTP/")) hop->headers.clear();  // a new response (e.g. after 100 Continue)
  std::size_t colon = line.find(':');
  // Status lines and the blank line that ends the block have no colon and are skipped.
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    hop->headers.push_back({std::string(line.substr(0, colon)), std::string(v)});
  }
  return size * n;
}

struct UrlParts {
  std::string scheme, host;
};
// Lowercases scheme and host so they compare equal to the lowercased allowlist; brackets are
// stripped from IPv6 literals, so "[::1]" is compared as "::1".
std::optional<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char *scheme = nullptr, *host = nullptr;
  UrlParts p;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) p.scheme = lower(scheme);
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) p.host = lower(host);
  curl_free(scheme);
  curl_free(host);
  if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  if ((p.scheme != "http" && p.scheme != "https") || p.host.empty()) return std::nullopt;
  return p;
}

std::string resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return {};
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

void global_init() {
  // call_once runs the global libcurl setup a single time, even when Clients are built on several
  // threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool blocked_address(const sockaddr* addr) {
  if (!addr) return true;
  if (addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return blocked_v4(ntohl(in->sin_addr.s_addr));
  }
  if (addr->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return blocked_v6(in6->sin6_addr.s6_addr);
  }
  // Address families other than IPv4 and IPv6 are treated as blocked.
  return true;
}

bool blocked_address(std::string_view ip) {
  std::string s(ip);
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return blocked_v4(ntohl(a4.s_addr));
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) return blocked_v6(a6.s6_addr);
  // Text that parses as neither IPv4 nor IPv6 is reported as blocked.
  return true;
}

// The match ignores case and the first one wins; an empty view means the header is absent or
// empty. The view points into headers and stays valid while the Response lives.
std::string_view Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (lower(h.name) == lower(name)) return h.value;
  return {};
}

Client::Client(Options opt) : opt_(std::move(opt)) {
  global_init();
  // Allowlist entries are lowercased to match the lowercased hosts that parse_url returns.
  for (auto& h : opt_.allowed_hosts) h = lower(h);
}

Response Client::get(const std::string& url, std::vector<http::Header> headers) const {
  return send(Request{"GET", url, std::move(headers), {}});
}

Response Client::post(const std::string& url, std::string body, std::vector<http::Header> headers) const {
  return send(Request{"POST", url, std::move(headers), std::move(body)});
}

Response Client::send(const Request& req) const {
  std::string url = req.url;
  std::string method = req.method;
  std::string body = req.body;
  std::vector<http::Header> headers = req.headers;
  std::string first_host;
  // Each iteration is one hop with its own curl handle and Hop, so the checks and limits apply to
  // every redirect target.
  for (int hops = 0;; ++hops) {
    auto parts = parse_url(url);
    if (!parts) throw Error(Error::bad_url, "only http and https URLs with a host can be reached");
    // Credentials go only to the host they were meant for.
    if (hops == 0) first_host = parts->host;
    else if (parts->host != first_host)
      std::erase_if(headers, [](const http::Header& hd) {
        std::string n = lower(hd.name);
        return n == "authorization" || n == "cookie" || n == "proxy-authorization";
      });
    Hop hop{&opt_};
    hop.host_allowed = std::find(opt_.allowed_hosts.begin(), opt_.allowed_hosts.end(), parts->host) != opt_.allowed_hosts.end();

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) throw Error(Error::failed, "curl is not available");
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, so every hop is checked
    // An empty string turns off proxies taken from environment variables, so curl connects
    // straight to the address that open_socket checks.
    curl_easy_setopt(c, CURLOPT_PROXY, "");           // no proxy from the environment
    // NOSIGNAL stops curl from using signals for timeouts, which matters when requests run on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(opt_.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(opt_.timeout.count()));
    // curl can refuse early when the server announces a larger size; on_body enforces the limit on
    // the bytes that actually arrive.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(opt_.max_response_bytes));
    // An empty string accepts every encoding curl supports, and curl decodes the body before
    // on_body counts it.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, opt_.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    else if (method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
      // POSTFIELDS does not copy the data; body is a local that outlives curl_easy_perform.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
    for (const auto& hd : headers) {
      // Names with CR, LF or a colon and values with CR or LF are rejected, so a header cannot
      // split into extra lines.
      if (hd.name.find_first_of("\r\n:") != std::string::npos || hd.value.find_first_of("\r\n") != std::string::npos)
        throw Error(Error::failed, "invalid request header");
      list.reset(curl_slist_append(list.release(), (hd.name + ": " + hd.value).c_str()));
    }
    if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    CURLcode rc = curl_easy_perform(c);
    // A refused socket also makes curl fail, so the flag is checked before the result code;
    // too_large is likewise checked before the generic failure.
    if (hop.refused) throw Error(Error::blocked, "connections to " + parts->host + " are not allowed");
    if (hop.too_large || rc == CURLE_FILESIZE_EXCEEDED) throw Error(Error::too_large, "the response is too large");
    if (rc == CURLE_OPERATION_TIMEDOUT) throw Error(Error::timeout, "the request timed out");
    if (rc != CURLE_OK) throw Error(Error::failed, curl_easy_strerror(rc));

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    Response res{int(status), std::move(hop.headers), std::move(hop.body), url};
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::string_view location = res.header("location");
    // A redirect status without a Location header is returned as an ordinary response.
    if (!redirect || location.empty()) return res;
    // hops counts the redirects already followed, so with max_redirects 3 a redirect on the fourth
    // request throws.
    if (hops >= opt_.max_redirects) throw Error(Error::too_many_redirects, "too many redirects");
    std::string next = resolve_location(url, std::string(location));
    if (next.empty()) throw Error(Error::bad_url, "invalid redirect target");
    // 303 always switches to GET; 301 and 302 switch only after a POST; 307 and 308 keep the
    // method and body.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
    url = std::move(next);
  }
}

}  // namespace kt::net
