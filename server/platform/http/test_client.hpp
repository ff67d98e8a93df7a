/*
 * Conn owns one blocking loopback socket and buf_, which holds bytes received but not yet
 * consumed. Every reader takes from buf_ first and refills it through read_more, so bytes that
 * arrive past one reply or frame are kept for the next call. read_reply parses the head up to the
 * blank line and then takes exactly Content-Length bytes. The WebSocket helpers send masked frames
 * and read unmasked server frames of at most 65535 bytes. Every wait is bounded by SO_RCVTIMEO,
 * and a timeout or close surfaces as std::runtime_error.
 */
#pragma once
// A deliberately small HTTP/1.1 and WebSocket client on plain sockets for the transport tests,
// so that they exercise the server byte by byte and do not share its parser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

namespace kt::http::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Lookups must use lower-case names; a missing header yields an empty string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Conn {
 public:
  explicit Conn(unsigned short port, int timeout_seconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // The receive timeout makes each blocking recv give up after timeout_seconds, so a silent
    // server fails the test instead of hanging it.
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~Conn() { if (fd_ >= 0) ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, and
      // try_send depends on that.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<std::size_t>(n);
    }
  }
  // Like send, but reports whether everything went out (the peer may close early).
  bool try_send(const std::string& data) {
    try { send(data); return true; } catch (const std::exception&) { return false; }
  }

  // Reads one response; `head` = the request was HEAD (no body follows the header).
  Reply read_reply(bool head = false) {
    auto end = fill_until("\r\n\r\n");
    std::string head_text = buf_.substr(0, end);
    // The head and its four-byte blank line are consumed; whatever follows stays in buf_ as the
    // body or the next reply.
    buf_.erase(0, end + 4);
    Reply r;
    auto line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    if (status_line.size() < 12) throw std::runtime_error("bad status line: " + status_line);
    // The code is the three characters after "HTTP/1.1 ", at offsets 9 to 11: "HTTP/1.1 404 Not
    // Found" gives 404.
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      auto e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        // Only leading spaces are trimmed, and a repeated header keeps its last value.
        value.erase(0, value.find_first_not_of(' '));
        r.headers[name] = value;
      }
      pos = e + 2;
    }
    // HEAD replies, 204, 304 and 1xx carry no body, so nothing more is read for them.
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    // Without Content-Length the body is taken as empty, and any bytes already received stay in
    // buf_.
    std::size_t len = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    fill_bytes(len);
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // True when the server closed the connection (EOF) within the receive timeout.
  bool closed_by_peer() {
    // Buffered bytes mean data is still pending, so the connection is not reported as closed. A
    // byte read here goes into buf_ for later readers, and a timeout also returns false.
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) buf_.push_back(c);
    return n == 0;
  }

  // --- WebSocket -----------------------------------------------------------------------------
  Reply ws_handshake(const std::string& target) {
    send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // The 101 reply has no body, and frames that arrived with it stay in buf_ for ws_read.
    return read_reply(true);
  }
  void ws_send(const std::string& payload, std::uint8_t opcode = 0x1) {
    std::string f;
    // FIN is always set, so every message goes out as one unfragmented frame.
    f.push_back(static_cast<char>(0x80 | opcode));
    // The 0x80 bit marks the frame as masked. Lengths up to 125 fit the 7-bit field; longer
    // payloads use the marker 126 and a 16-bit big-endian length, so 300 becomes 0x01 0x2C.
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    std::mt19937 rng(std::random_device{}());
    char mask[4];
    for (auto& m : mask) m = static_cast<char>(rng());
    f.append(mask, 4);
    // Each payload byte is XORed with the mask key, cycling through its four bytes.
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i % 4]);
    send(f);
  }
  struct Frame { int opcode; std::string payload; };
  Frame ws_read() {
    fill_bytes(2);
    // FIN is ignored, so a fragmented message comes back one frame per call.
    int opcode = static_cast<unsigned char>(buf_[0]) & 0x0f;
    // Server frames carry no mask key, so the mask bit is dropped. A value of 126 means bytes 2
    // and 3 hold the real length.
    std::size_t len = static_cast<unsigned char>(buf_[1]) & 0x7f;
    std::size_t hdr = 2;
    if (len == 126) {
      fill_bytes(4);
      len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
      hdr = 4;
    } else if (len == 127) {
      throw std::runtime_error("frame too large for the test client");
    }
    fill_bytes(hdr + len);
    Frame fr{opcode, buf_.substr(hdr, len)};
    buf_.erase(0, hdr + len);
    return fr;
  }

 private:
  // Returns the marker's offset in buf_ without consuming anything. It keeps reading until the
  // marker appears, or read_more throws.
  std::size_t fill_until(const std::string& marker) {
    for (;;) {
      auto p = buf_.find(marker);
      if (p != std::string::npos) return p;
      read_more();
    }
  }
  void fill_bytes(std::size_t n) {
    while (buf_.size() < n) read_more();
  }
  void read_more() {
    char tmp[8192];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // 0 means the peer closed the connection; a negative result covers the SO_RCVTIMEO timeout.
    if (n <= 0) throw std::runtime_error(n == 0 ? "connection closed" : "receive timeout or error");
    buf_.append(tmp, static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace kt::http::testing
