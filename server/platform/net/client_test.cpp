/*
 * Checks the outbound client's address guard and its limits against a small HTTP peer that runs on
 * a loopback thread. A table test fixes which textual addresses blocked_address refuses. The other
 * tests start a Peer, point a Client at its URLs and check several things: loopback targets fail
 * before any connection is made, only hosts in allowed_hosts get through, each redirect hop is
 * checked again, Authorization is dropped when a redirect changes host, and the size and time
 * limits raise the matching Error kind.
 */
#include "platform/net/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kt::net {
namespace {

TEST(NetGuard, ClassifiesAddresses) {
  struct Case { const char* ip; bool blocked; };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.8.9.10", true},     {"10.0.0.1", true},        {"10.255.255.255", true},
      {"172.16.0.1", true},       {"172.31.255.254", true}, {"172.32.0.1", false},     {"172.15.255.255", false},
      {"192.168.1.1", true},      {"192.169.0.1", false},   {"169.254.169.254", true}, {"169.254.0.1", true},
      {"0.0.0.0", true},          {"100.100.100.200", true}, {"8.8.8.8", false},       {"93.184.216.34", false},
      {"::", true},               {"::1", true},            {"fc00::1", true},         {"fd12:3456::1", true},
      {"fe80::1", true},          {"febf::1", true},        {"ff02::1", true},         {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},  {"::ffff:8.8.8.8", false}, {"64:ff9b::a9fe:a9fe", true}, {"2001:4860:4860::8888", false},
      {"localhost", true},        {"", true},
  };
  // Streaming the address makes each failing case name itself in the test output.
  for (const auto& c : cases) EXPECT_EQ(blocked_address(c.ip), c.blocked) << c.ip;
}

// A small HTTP/1.1 peer on 127.0.0.1 with a few fixed answers.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero so the system picks a free one, and getsockname below reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The serve thread starts only after port_ is set, because url(), which it calls for
    // redirects, reads port_.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket makes a blocked accept return an error, so serve() returns
  // and join does not hang.
  ~Peer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // The redirect answers build their Location header with this too, so a hop can change the host
  // name while keeping the same port.
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  int hits() const { return hits_; }

 private:
  // Answers one request per connection and then closes it. It reads until the end of the headers
  // and ignores any body, takes the path from the request line, and picks the answer by that path.
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++hits_;
      std::string req;
      char buf[4096];
      // Stops at the blank line that ends the headers, or when the client closes or fails.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, std::size_t(n));
      }
      // For "GET /ok HTTP/1.1" this gives "/ok HTTP/1.1", and the next line cuts at the space,
      // leaving "/ok".
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      std::string status = "200 OK", extra, body = "hello";
      if (path == "/big") body.assign(100000, 'x');
      else if (path == "/to-localhost") status = "302 Found", extra = "Location: " + url("localhost", "/ok") + "\r\n";
      else if (path == "/to-other-host") status = "302 Found", extra = "Location: " + url("localhost", "/auth") + "\r\n";
      else if (path == "/loop") status = "302 Found", extra = "Location: /loop\r\n";
      else if (path == "/relative") status = "301 Moved", extra = "Location: /ok\r\n";
      else if (path == "/auth") {
        // 15 is the length of "Authorization: ", so the body becomes the header's value up to the
        // line end. When the header is absent the body is "none", which the credentials test
        // expects after a host change.
        auto p = req.find("Authorization: ");
        body = p == std::string::npos ? "none" : req.substr(p + 15, req.find("\r\n", p) - p - 15);
      } else if (path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      std::string res = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n" + extra + "\r\n" + body;
      (void)!::write(c, res.data(), res.size());
      ::close(c);
    }
  }
  int fd_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the test thread reads it while the serve thread increments it.
  std::atomic<int> hits_{0};
  std::thread thread_;
};

// Returns the kind of the Error that get throws. Any other exception escapes and fails the test,
// and a request that succeeds records a failure and returns failed.
Error::Kind fails_with(const Client& c, const std::string& url) {
  try {
    c.get(url);
  } catch (const Error& e) {
    return e.kind;
  }
  ADD_FAILURE() << url << " did not fail";
  return Error::failed;
}

TEST(NetClient, RefusesLocalAndPrivateTargetsByDefault) {
  Peer peer;
  Client c;
  EXPECT_EQ(fails_with(c, peer.url("127.0.0.1", "/ok")), Error::blocked);
  EXPECT_EQ(fails_with(c, peer.url("localhost", "/ok")), Error::blocked);  // a name that resolves to loopback
  EXPECT_EQ(fails_with(c, "http://10.1.2.3:81/"), Error::blocked);
  EXPECT_EQ(fails_with(c, "http://169.254.169.254/latest/meta-data/"), Error::blocked);
  EXPECT_EQ(fails_with(c, "http://[::1]:80/"), Error::blocked);
  EXPECT_EQ(fails_with(c, "ftp://example.org/"), Error::bad_url);
  EXPECT_EQ(fails_with(c, "file:///etc/passwd"), Error::bad_url);
  // Zero hits proves every refusal happened before any connection reached the peer.
  EXPECT_EQ(peer.hits(), 0);
}

TEST(NetClient, AllowedHostAnswersAndRedirectsAreCheckedPerHop) {
  Peer peer;
  Client c(Options{.allowed_hosts = {"127.0.0.1"}});
  auto r = c.get(peer.url("127.0.0.1", "/ok"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  auto rel = c.get(peer.url("127.0.0.1", "/relative"));
  EXPECT_EQ(rel.status, 200);
  EXPECT_EQ(rel.url, peer.url("127.0.0.1", "/ok"));
  // The redirect target resolves to loopback too, but its host was not allowed.
  EXPECT_EQ(fails_with(c, peer.url("127.0.0.1", "/to-localhost")), Error::blocked);
  // /loop redirects to itself, so the client must give up after max_redirects hops.
  EXPECT_EQ(fails_with(c, peer.url("127.0.0.1", "/loop")), Error::too_many_redirects);
}

TEST(NetClient, CredentialsAreNotForwardedToAnotherHost) {
  Peer peer;
  // Allowed hosts compare case-insensitively, so "LOCALHOST" lets the redirect to localhost
  // through. The answer "none" then shows that the header was not sent to the new host.
  Client c(Options{.allowed_hosts = {"127.0.0.1", "LOCALHOST"}});
  EXPECT_EQ(c.get(peer.url("127.0.0.1", "/auth"), {{"Authorization", "Bearer s"}}).body, "Bearer s");
  EXPECT_EQ(c.get(peer.url("127.0.0.1", "/to-other-host"), {{"Authorization", "Bearer s"}}).body, "none");
}

TEST(NetClient, LimitsSizeAndTime) {
  Peer peer;
  // 1000 bytes is below /big's 100000-byte body but above "hello", which must still arrive.
  Client small(Options{.max_response_bytes = 1000, .allowed_hosts = {"127.0.0.1"}});
  EXPECT_EQ(fails_with(small, peer.url("127.0.0.1", "/big")), Error::too_large);
  EXPECT_EQ(small.get(peer.url("127.0.0.1", "/ok")).body, "hello");
  Client quick(Options{.timeout = std::chrono::milliseconds(300), .allowed_hosts = {"127.0.0.1"}});
  EXPECT_EQ(fails_with(quick, peer.url("127.0.0.1", "/slow")), Error::timeout);
}

}  // namespace
}  // namespace kt::net
