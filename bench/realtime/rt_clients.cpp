// Load side of the realtime benchmark: N WebSocket clients in one epoll loop, each joined to a
// channel on one table, and the writes (one rpc/melde_geraet every EVERY_MS for SECONDS, over
// keep-alive connections). Measures commit → receipt from each event's commit_timestamp and
// request → receipt from the time each write was sent; prints one JSON line with the figures.
// Kept lean on purpose: on a small machine the clients share the cores with the server.
//
//   kt-rt-clients HOST PORT WS_TARGET APIKEY TOKEN CLIENTS TABLE SECONDS EVERY_MS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// Wall-clock time, not steady time, because it is subtracted from the server's commit_timestamp,
// which is also a wall-clock value.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Any setup or connection error ends the run with status 1 before the JSON line is printed.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "kt-rt-clients: " << what << "\n";
  std::exit(1);
}

// "2026-12-16T22:10:00.123456+00:00" → milliseconds since the epoch (-1 when unreadable).
std::int64_t parse_ts(std::string_view s) {
  int Y, M, D, h, m, sec;
  // Fewer than 19 characters, or six fields that do not parse, give -1.
  if (s.size() < 19 || std::sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &M, &D, &h, &m, &sec) != 6)
    return -1;
  std::tm tm{};
  tm.tm_year = Y - 1900, tm.tm_mon = M - 1, tm.tm_mday = D, tm.tm_hour = h, tm.tm_min = m, tm.tm_sec = sec;
  // timegm reads the fields as UTC; any zone offset is applied further down.
  std::int64_t ms = std::int64_t(timegm(&tm)) * 1000;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    int digits = 0, frac = 0;
    // Only the first three fraction digits are kept and the rest skipped; shorter fractions are
    // padded, so ".123456" gives 123 and ".5" gives 500.
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
      if (digits < 3) frac = frac * 10 + (s[i] - '0'), ++digits;
    while (digits < 3) frac *= 10, ++digits;
    ms += frac;
  }
  // An offset needs "+hh:mm" (six characters); "+02:00" gives off = 7200000, which is subtracted
  // to reach UTC, while a "-" offset adds it.
  if (i < s.size() && (s[i] == '+' || s[i] == '-') && i + 6 <= s.size()) {
    int oh = std::stoi(std::string(s.substr(i + 1, 2))), om = std::stoi(std::string(s.substr(i + 4, 2)));
    std::int64_t off = (oh * 60 + om) * 60000;
    ms -= s[i] == '+' ? off : -off;
  }
  return ms;
}

// The string value of "name" in a JSON text (the measured fields carry no escapes).
std::string_view field(std::string_view text, std::string_view name) {
  // Matches only a string value written as "name":"…" with no space after the colon; the first
  // occurrence wins, and an empty view means absent or unterminated.
  std::string pat = "\"" + std::string(name) + "\":\"";
  auto at = text.find(pat);
  if (at == std::string_view::npos) return {};
  auto start = at + pat.size();
  auto end = text.find('"', start);
  return end == std::string_view::npos ? std::string_view{} : text.substr(start, end - start);
}

// Builds one client-to-server WebSocket text frame: 0x81 is FIN plus the text opcode, and 0x80 in
// the length byte marks the payload as masked. A 7-bit length is used below 126; otherwise 126 is
// followed by a 16-bit big-endian length.
std::string masked_text(std::string_view payload) {
  // Fixed seed and static state: the mask sequence is the same on every run and continues across
  // calls.
  static std::mt19937 rng(42);
  std::string f;
  f.push_back(char(0x81));
  if (payload.size() < 126) f.push_back(char(0x80 | payload.size()));
  else {
    f.push_back(char(0x80 | 126));
    f.push_back(char(payload.size() >> 8));
    f.push_back(char(payload.size() & 0xff));
  }
  char mask[4];
  for (auto& c : mask) c = char(rng());
  f.append(mask, 4);
  // Masking XORs byte i with mask[i mod 4].
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(char(payload[i] ^ mask[i & 3]));
  return f;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may write only part, so the loop repeats; MSG_NOSIGNAL turns a closed peer into an
    // error return instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) die("send failed");
    data.remove_prefix(std::size_t(n));
  }
}

// One WebSocket subscriber. buf holds received bytes not yet parsed; upgraded turns true after the
// 101 header, and joined after an ok join reply.
struct Client {
  int fd = -1;
  std::string buf;
  bool upgraded = false, joined = false;
};

// Shared by all clients. commit and request hold one millisecond sample per received event per
// client; delivered counts those events; sent maps each write's device key to its send time; the
// last_* fields cache the previous event's parsed values.
struct Stats {
  std::vector<std::int64_t> commit, request;
  std::uint64_t delivered = 0;
  std::unordered_map<std::string, std::int64_t> sent;
  std::string last_ts_text, last_key;
  std::int64_t last_ts = -1, last_sent = -1;
};

// Returns false when a frame of the join failed.
bool consume(Client& c, Stats& st, int& joined) {
  if (!c.upgraded) {
    auto end = c.buf.find("\r\n\r\n");
    if (end == std::string::npos) return true;
    // Only the first 12 characters are compared; any status other than 101 ends the process and
    // prints the status line.
    if (c.buf.compare(0, 12, "HTTP/1.1 101") != 0) die("upgrade refused: " + c.buf.substr(0, c.buf.find('\r')));
    c.upgraded = true;
    c.buf.erase(0, end + 4);
  }
  std::size_t pos = 0;
  // Taken once per call, so every frame from one recv gets the same receipt time.
  const std::int64_t now = now_ms();
  while (c.buf.size() - pos >= 2) {
    auto b = [&](std::size_t i) { return std::uint8_t(c.buf[pos + i]); };
    // Server frames are unmasked. A length of 126 means a 16-bit length follows, and 127 means a
    // 64-bit length; e.g. 0x7e followed by 0x01 0x00 gives len 256 and head 4.
    std::uint64_t len = b(1) & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (c.buf.size() - pos < 4) break;
      len = (std::uint64_t(b(2)) << 8) | b(3), head = 4;
    } else if (len == 127) {
      if (c.buf.size() - pos < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
      head = 10;
    }
    // An incomplete frame stays in buf, starting at pos, for the next recv.
    if (c.buf.size() - pos < head + len) break;
    const bool is_text = (b(0) & 0x0f) == 1;
    std::string_view text(c.buf.data() + pos + head, len);
    pos += head + len;
    // Only opcode 1 frames are examined; other frames are skipped without a reply.
    if (!is_text) continue;
    if (text.find("\"postgres_changes\",{\"ids\"") != std::string_view::npos) {
      ++st.delivered;
      // Every client gets the same event: parse its fields once, not once per client.
      auto ts_text = field(text, "commit_timestamp");
      // Consecutive clients usually carry the same text, so the timestamp is parsed only when it
      // differs from the last one.
      if (ts_text != st.last_ts_text) {
        st.last_ts_text.assign(ts_text);
        st.last_ts = parse_ts(ts_text);
      }
      // An unreadable timestamp adds no sample; the figure compares this machine's clock with the
      // server's.
      if (st.last_ts >= 0) st.commit.push_back(now - st.last_ts);
      auto key = field(text, "device_key");
      if (key != st.last_key) {
        st.last_key.assign(key);
        auto it = st.sent.find(st.last_key);
        // A key not in sent (an event not caused by this run) gives -1, so no request sample is
        // taken.
        st.last_sent = it == st.sent.end() ? -1 : it->second;
      }
      if (st.last_sent >= 0) st.request.push_back(now - st.last_sent);
    } else if (!c.joined && text.find("\"phx_reply\"") != std::string_view::npos) {
      // A reply without "ok" makes main exit with 1 and no JSON line.
      if (text.find("\"status\":\"ok\"") == std::string_view::npos) {
        std::cerr << "join refused: " << text << "\n";
        return false;
      }
      c.joined = true;
      ++joined;
    }
  }
  // The parsed prefix is erased once after the loop instead of once per frame.
  c.buf.erase(0, pos);
  return true;
}

// Expects v sorted; the index is p/100·size rounded down and clamped to the last element, e.g. 200
// samples at p = 99 gives index 198, and a single sample gives index 0. Empty input gives -1.
std::int64_t pct(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return -1;
  return v[std::min(v.size() - 1, std::size_t(p / 100 * double(v.size())))];
}

// One keep-alive HTTP connection for the writes.
struct Writer {
  int fd = -1;
  std::string buf;
  // Set while one request is outstanding; a connection never carries a second request before the
  // answer.
  bool busy = false;
};

int open_conn(const sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
  int one = 1;
  // Disables Nagle so small requests and frames go out at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Status of a complete HTTP answer at the start of buf (removed), 0 while incomplete.
int take_response(std::string& buf) {
  auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t length = 0;
  std::string head = buf.substr(0, end);
  for (auto& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  // The header is lowercased so the length header matches in any case; without it the body length
  // is taken as 0.
  if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
  if (buf.size() < end + 4 + length) return 0;
  // Characters 9–11 of "HTTP/1.1 200 OK" are the status code.
  int status = std::stoi(buf.substr(9, 3));
  buf.erase(0, end + 4 + length);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) die("usage: kt-rt-clients HOST PORT WS_TARGET APIKEY TOKEN CLIENTS TABLE SECONDS EVERY_MS");
  const std::string host = argv[1], target = argv[3], apikey = argv[4], token = argv[5], table = argv[7];
  const int port = std::stoi(argv[2]), n = std::stoi(argv[6]);
  const double seconds = std::stod(argv[8]), every_ms = std::stod(argv[9]);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) die("bad host " + host);

  // This high bit marks writer connections in the epoll data; values without it are client
  // indices.
  constexpr std::uint32_t writer_tag = 0x80000000u;
  int ep = epoll_create1(0);
  std::vector<Client> clients(static_cast<std::size_t>(n));
  Stats st;
  int joined = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = open_conn(addr);
    clients[i].fd = fd;
    // The upgrade request and the join frame go out together without waiting for 101; consume
    // handles the answer and the join reply in order. Each client joins its own topic,
    // realtime:bench-i.
    send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
                 masked_text("[\"1\",\"1\",\"realtime:bench-" + std::to_string(i) +
                             "\",\"phx_join\",{\"config\":{\"postgres_changes\":[{\"event\":\"*\",\"schema\":\"public\","
                             "\"table\":\"" + table + "\"}]},\"access_token\":\"" + token + "\"}]"));
    epoll_event ev{EPOLLIN, {.u32 = std::uint32_t(i)}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }

  std::vector<Writer> writers;
  // Rounded down; e.g. 10 seconds every 100 ms gives 100 writes.
  const int writes = int(seconds * 1000 / every_ms);
  // next_write stays -1 until every client has joined, which keeps the write schedule from
  // starting.
  int next_write = -1, ok = 0, failed = 0, in_flight = 0, max_in_flight = 0;
  std::chrono::steady_clock::time_point w0;
  // expected stays -1 until all writes are answered; drain_until then bounds the wait for events.
  std::int64_t join_ms = 0, expected = -1, drain_until = 0;
  // Reuses the first idle writer, otherwise opens a new one, so the number of connections grows to
  // the peak count in flight.
  auto write = [&](int k) {
    std::size_t w = 0;
    while (w < writers.size() && writers[w].busy) ++w;
    if (w == writers.size()) {
      writers.push_back(Writer{open_conn(addr), {}, false});
      epoll_event ev{EPOLLIN, {.u32 = writer_tag | std::uint32_t(w)}};
      epoll_ctl(ep, EPOLL_CTL_ADD, writers[w].fd, &ev);
    }
    // The key is unique per write, which lets a received event's device_key find its send time.
    std::string key = "bench-" + std::to_string(k);
    std::string body = "{\"p_device_key\":\"" + key + "\",\"p_label\":\"bench\"}";
    // Recorded before sending, so request latency includes the send itself.
    st.sent[key] = now_ms();
    send_all(writers[w].fd, "POST /rest/v1/rpc/melde_geraet HTTP/1.1\r\nHost: " + host + "\r\napikey: " + apikey +
                                "\r\nAuthorization: Bearer " + token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body);
    writers[w].busy = true;
    max_in_flight = std::max(max_in_flight, ++in_flight);
  };

  std::vector<epoll_event> events(1024);
  std::vector<char> tmp(1 << 16);
  for (;;) {
    if (next_write < 0 && joined == n) {
      // join_ms is measured from before the first connect to the moment every client has joined.
      join_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      next_write = 0;
      w0 = std::chrono::steady_clock::now();
    }
    int timeout = 50;
    if (next_write >= 0 && next_write < writes) {
      // Write k is due at w0 + k·every_ms (every_ms 100, k = 3 gives 300 ms); after a delay,
      // overdue writes are sent back to back because continue skips epoll_wait.
      auto due = w0 + std::chrono::microseconds(std::int64_t(next_write * every_ms * 1000));
      auto now = std::chrono::steady_clock::now();
      if (due <= now) {
        write(next_write++);
        continue;
      }
      // Waits until the next write is due, rounded down to milliseconds; 0 just polls.
      timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count());
    } else if (next_write == writes && in_flight == 0 && expected < 0) {
      // Each successful write should reach every client, so expected is ok·n; failed writes are
      // not counted. The drain waits at most 15 seconds.
      expected = std::int64_t(ok) * n;
      drain_until = now_ms() + 15000;
    }
    if (expected >= 0 && (std::int64_t(st.delivered) >= expected || now_ms() > drain_until)) break;
    // Without a write due, 50 ms keeps the join and drain checks running.
    int k = epoll_wait(ep, events.data(), int(events.size()), timeout);
    for (int e = 0; e < k; ++e) {
      std::uint32_t id = events[e].data.u32;
      if (id & writer_tag) {
        Writer& w = writers[id & ~writer_tag];
        // One recv per event; epoll is level-triggered here, so bytes left over are reported
        // again.
        ssize_t r = ::recv(w.fd, tmp.data(), tmp.size(), 0);
        if (r <= 0) die("a write connection was closed");
        w.buf.append(tmp.data(), std::size_t(r));
        // Each complete answer frees its writer and counts as ok for 2xx, otherwise as failed.
        while (int status = take_response(w.buf)) {
          (status >= 200 && status < 300 ? ok : failed)++;
          w.busy = false;
          --in_flight;
        }
        continue;
      }
      Client& c = clients[id];
      ssize_t r = ::recv(c.fd, tmp.data(), tmp.size(), 0);
      if (r <= 0) die("a client lost its connection");
      c.buf.append(tmp.data(), std::size_t(r));
      if (!consume(c, st, joined)) return 1;
    }
  }
  // The window runs from the first scheduled write to the end of the drain.
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  // Sorted for pct; after sorting, the last element is commit_max.
  std::sort(st.commit.begin(), st.commit.end());
  std::sort(st.request.begin(), st.request.end());
  std::cout << "{\"join_ms\":" << join_ms << ",\"ok\":" << ok << ",\"failed\":" << failed
            << ",\"max_in_flight\":" << max_in_flight << ",\"expected\":" << expected
            << ",\"delivered\":" << st.delivered << ",\"window_s\":" << window
            << ",\"commit_p50\":" << pct(st.commit, 50) << ",\"commit_p99\":" << pct(st.commit, 99)
            << ",\"commit_max\":" << (st.commit.empty() ? -1 : st.commit.back())
            << ",\"request_p50\":" << pct(st.request, 50) << ",\"request_p99\":" << pct(st.request, 99) << "}"
            << std::endl;
  for (auto& c : clients) ::close(c.fd);
  for (auto& w : writers) ::close(w.fd);
  return 0;
}
