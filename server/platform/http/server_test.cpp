/*
 * Runs a real Server on a free port in a background thread and drives it with raw HTTP and
 * WebSocket bytes through Conn, checking keep-alive, decoding, CORS, body and header limits,
 * malformed input, timeouts, the split between event-loop and write threads, and graceful stop.
 * Each LiveServer test must call start() first, which registers probe handlers and a WebSocket
 * route, then runs the server; TearDown stops it and joins the runner thread. The handlers share
 * state with the tests through the slow_started_ promise, the gather counter under mu_, and the
 * kept listeners and sinks.
 */
#include "platform/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/core/error.hpp"
#include "platform/http/log.hpp"
#include "platform/http/test_client.hpp"

namespace kt::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Reply;
namespace json = boost::json;

// Echoes each text frame back with an "echo:" prefix; the text "bye" makes it close the connection
// from the server side instead.
class EchoListener : public WsListener {
 public:
  explicit EchoListener(std::shared_ptr<WsSink> sink) : sink_(std::move(sink)) {}
  void on_text(std::string_view frame) override {
    if (frame == "bye") return sink_->close();
    sink_->send_text("echo:" + std::string(frame));
  }
  // Dropping the sink here releases the listener's hold on the session, which in turn held this
  // listener until finish() moved it out.
  void on_close() override {
    closed = true;
    sink_.reset();
  }
  // Atomic because on_close runs on a server thread while the test thread polls it.
  std::atomic<bool> closed{false};

 private:
  std::shared_ptr<WsSink> sink_;
};

class LiveServer : public ::testing::Test {
 protected:
  void start(const std::function<void(Server::Options&)>& tweak = {}) {
    Server::Options opt;
    opt.threads = 4;
    if (tweak) tweak(opt);
    log::set_level(log::Level::off);
    // Accepts any method and reflects the decoded path, the raw path, the query, the body, the
    // remote address and the apikey header, so tests can check how the request was parsed.
    router_.add("*", "/echo", [](const Request& q) {
      json::object o;
      o["method"] = q.method;
      o["path"] = q.path;
      o["raw_path"] = q.raw_path;
      o["query"] = q.query;
      o["body"] = q.body;
      o["remote"] = q.remote_addr;
      o["apikey"] = q.header("apikey");
      return Response::json(200, json::serialize(o));
    });
    // A promise can be fulfilled only once, so each test may send at most one /slow request; a
    // second would throw inside the handler.
    router_.add("*", "/slow", [this](const Request&) {
      slow_started_.set_value();
      std::this_thread::sleep_for(800ms);
      return Response::json(200, R"({"slow":true})");
    });
    // Being a GET, this blocks an event-loop thread rather than a write thread for 1.5 s.
    router_.add("GET", "/pause", [](const Request&) {
      std::this_thread::sleep_for(1500ms);
      return Response::json(200, "{}");
    });
    // Like writers of one group commit: each waits until all of them have arrived.
    router_.add("POST", "/gather", [this](const Request&) {
      // Each call counts itself and waits up to 5 s for kGather arrivals, answering 504 on
      // timeout; all kGather calls must therefore be blocked on distinct threads at once.
      std::unique_lock lock(mu_);
      ++gathered_;
      gather_cv_.notify_all();
      bool all = gather_cv_.wait_for(lock, 5s, [this] { return gathered_ >= kGather; });
      return Response::json(all ? 200 : 504, "{}");
    });
    // The test expects a 500 whose body omits this exception text.
    router_.add("GET", "/fail", [](const Request&) -> Response { throw std::runtime_error("db password=hunter2"); });
    // An ApiError keeps its own status and code in the answer, here 409 and 23505.
    router_.add("GET", "/conflict", [](const Request&) -> Response { throw ApiError(409, "23505", "duplicate"); });
    opt.host = "127.0.0.1";
    opt.port = 0;
    server_ = std::make_unique<Server>(opt, router_);
    // Refuses (null listener, hence 403) unless the query holds apikey=good; "welcome" is sent
    // before the handshake has finished, so the session queues it and delivers it once the socket
    // is open.
    server_->set_websocket("/realtime/v1/websocket", [this](const Request& q, std::shared_ptr<WsSink> sink)
                                                          -> std::shared_ptr<WsListener> {
      if (q.query.find("apikey=good") == std::string::npos) return nullptr;
      sink->send_text("welcome");
      auto l = std::make_shared<EchoListener>(sink);
      std::lock_guard lock(mu_);
      listeners_.push_back(l);
      sinks_.push_back(sink);
      return l;
    });
    // run() blocks until stop(), so it gets its own thread.
    runner_ = std::thread([this] { server_->run(); });
  }
  // After a test that already stopped and joined, stop() finds running false and returns at once,
  // and runner_ is no longer joinable.
  void TearDown() override {
    if (server_) server_->stop();
    if (runner_.joinable()) runner_.join();
    log::set_level(log::Level::info);
  }
  unsigned short port() const { return server_->port(); }

  Router router_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
  std::promise<void> slow_started_;
  // Twelve concurrent writers are more than the single event-loop thread of the write test could
  // hold.
  static constexpr int kGather = 12;
  int gathered_ = 0;
  std::condition_variable gather_cv_;
  std::mutex mu_;
  std::vector<std::shared_ptr<EchoListener>> listeners_;
  std::vector<std::shared_ptr<WsSink>> sinks_;
};

// Throws if the reply body is not a JSON object, so a wrong body fails the test loudly.
json::object body(const Reply& r) { return json::parse(r.body).as_object(); }

TEST_F(LiveServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  Conn c(port());
  // The percent-encoded segment must come back decoded in path but unchanged in raw_path; the
  // query stays raw, '+' included. With no allowed origins configured, CORS answers "*".
  c.send("GET /echo/M%C3%BCller?select=*&name=eq.a+b HTTP/1.1\r\nHost: x\r\napikey: pk\r\nOrigin: http://page\r\n\r\n");
  Reply a = c.read_reply();
  ASSERT_EQ(a.status, 200);
  auto o = body(a);
  EXPECT_EQ(o.at("path").as_string(), "/echo/M\xC3\xBCller");
  EXPECT_EQ(o.at("raw_path").as_string(), "/echo/M%C3%BCller");
  EXPECT_EQ(o.at("query").as_string(), "select=*&name=eq.a+b");
  EXPECT_EQ(o.at("remote").as_string(), "127.0.0.1");
  EXPECT_EQ(o.at("apikey").as_string(), "pk");
  EXPECT_EQ(a.header("access-control-allow-origin"), "*");
  EXPECT_NE(a.header("access-control-expose-headers").find("Content-Range"), std::string::npos);

  // Content-Length 11 covers the 9-byte JSON plus CRLF, so the trailing CRLF belongs to the body,
  // as checked below.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"a\":\"b\"}\r\n");
  Reply b = c.read_reply();
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(body(b).at("body").as_string(), "{\"a\":\"b\"}\r\n");
  EXPECT_EQ(body(b).at("method").as_string(), "POST");

  // HEAD: the length of the would-be body, no body; the next reply must parse cleanly.
  c.send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply h = c.read_reply(/*head=*/true);
  EXPECT_EQ(h.status, 200);
  EXPECT_GT(std::stoul(h.header("content-length")), 0u);
  // Still the same connection: the HEAD reply must have left no stray bytes behind.
  c.send("GET /conflict HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply e = c.read_reply();
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(body(e).at("code").as_string(), "23505");
}

TEST_F(LiveServer, ErrorsAreJsonAndNeverLeakInternals) {
  start();
  Conn c(port());
  // Two requests pipelined in one write; the second is read from the buffer left after the first,
  // so the 500 must not end the connection.
  c.send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply f = c.read_reply();
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(body(f).at("code").as_string(), "XX000");
  EXPECT_EQ(f.body.find("hunter2"), std::string::npos);
  Reply n = c.read_reply();
  EXPECT_EQ(n.status, 404);
  EXPECT_TRUE(body(n).contains("message"));  // a 404 always carries a JSON object
}

// An allowed origin is echoed back rather than "*".
TEST_F(LiveServer, PreflightOverTheWire) {
  start([](Server::Options& o) { o.allowed_origins = {"http://localhost:5173"}; });
  Conn c(port());
  c.send("OPTIONS /rest/v1/contacts HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:5173\r\n"
         "Access-Control-Request-Method: PATCH\r\nAccess-Control-Request-Headers: authorization,prefer\r\n\r\n");
  Reply r = c.read_reply();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(r.header("access-control-allow-methods"), "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(r.header("access-control-max-age"), "86400");
  EXPECT_NE(r.header("access-control-allow-headers").find("x-retry-count"), std::string::npos);
  EXPECT_EQ(r.header("content-length"), "");  // a 204 carries no length
  // The connection stays usable: nothing stray follows the 204.
  c.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_reply().status, 200);
}

// Content-Length 5000 is refused from the header alone; the chunked form (0x1388 = 5000 bytes) has
// no declared length, so the parser's body limit trips while reading. try_send is used because the
// server may stop reading before all bytes are sent.
TEST_F(LiveServer, BodyOverTheLimitGets413AndTheServerKeepsServing) {
  start([](Server::Options& o) { o.body_limit = 1024; });
  struct Case { const char* name; std::string request; };
  std::string big(5000, 'x');
  const Case cases[] = {
      {"content-length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + big},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + big + "\r\n0\r\n\r\n"},
  };
  for (const auto& cs : cases) {
    Conn c(port());
    c.try_send(cs.request);
    Reply r = c.read_reply();
    EXPECT_EQ(r.status, 413) << cs.name;
    EXPECT_EQ(body(r).at("code").as_string(), "PGRST413") << cs.name;
    EXPECT_EQ(body(r).at("message").as_string(), "Payload Too Large") << cs.name;
    // Error answers are built with keep-alive off, then the server half-closes and drains before
    // closing.
    EXPECT_EQ(r.header("connection"), "close") << cs.name;
    EXPECT_TRUE(c.closed_by_peer()) << cs.name;
  }
  // The limit is inclusive: exactly 1024 bytes passes because only a length above the limit is
  // refused.
  Conn ok(port());
  ok.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'y'));
  Reply r = ok.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body(r).at("body").as_string().size(), 1024u);
}

// The prefix matches "/echo/upload/a.pdf" since the next character is '/', but not
// "/echo/uploadx". Chunked uploads of 5000 bytes pass because the parser starts with the largest
// limit (8192) and is narrowed to the route's limit once the target is known.
TEST_F(LiveServer, AreaBodyLimitsOverrideTheDefault) {
  start([](Server::Options& o) {
    o.body_limit = 1024;
    o.body_limits = {{"/echo/upload", 8192}};
  });
  std::string mid(5000, 'u');
  struct Case { std::string target; bool chunked; int status; };
  const Case cases[] = {
      {"/echo/upload/a.pdf", false, 200},
      {"/echo/upload/a.pdf", true, 200},
      {"/echo/other", false, 413},
      {"/echo/other", true, 413},
      {"/echo/uploadx", false, 413},
  };
  for (const auto& c : cases) {
    Conn conn(port());
    std::string req = "POST " + c.target + " HTTP/1.1\r\nHost: x\r\n";
    if (c.chunked) req += "Transfer-Encoding: chunked\r\n\r\n1388\r\n" + mid + "\r\n0\r\n\r\n";
    else req += "Content-Length: 5000\r\n\r\n" + mid;
    conn.try_send(req);
    EXPECT_EQ(conn.read_reply().status, c.status) << c.target << (c.chunked ? " chunked" : "");
  }
  // 9000 exceeds even the area limit of 8192.
  Conn big(port());
  big.try_send("POST /echo/upload/b HTTP/1.1\r\nHost: x\r\nContent-Length: 9000\r\n\r\n" + std::string(9000, 'b'));
  EXPECT_EQ(big.read_reply().status, 413);
}

// The invalid Content-Length and the garbage line fail in the HTTP parser; the bad percent escape
// gets past the parser and is refused while the target is handled. All three must give 400 with
// code PGRST100.
TEST_F(LiveServer, MalformedRequestsGet400) {
  start();
  const char* bad[] = {
      "GET /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "NOT A REQUEST\r\n\r\n",
  };
  for (const char* b : bad) {
    Conn c(port());
    c.send(b);
    Reply r = c.read_reply();
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_EQ(body(r).at("code").as_string(), "PGRST100") << b;
  }
  Conn c(port());
  c.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_reply().status, 200);
}

// A 4096-byte header field against a 2048-byte header limit trips the parser's header limit,
// mapped to 431.
TEST_F(LiveServer, HugeHeaderGets431) {
  start([](Server::Options& o) { o.header_limit = 2048; });
  Conn c(port());
  c.try_send("GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n");
  EXPECT_EQ(c.read_reply().status, 431);
}

// The server writes the interim 100 before reading the body, so the client sends "hello" only
// after reading it.
TEST_F(LiveServer, ExpectContinueIsHonoured) {
  start();
  Conn c(port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  Reply cont = c.read_reply();
  EXPECT_EQ(cont.status, 100);
  c.send("hello");
  Reply r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body(r).at("body").as_string(), "hello");
}

// The 100 ms pause lets /pause occupy one of the four event-loop threads; the fast request must
// still finish in under a second while that thread sleeps 1.5 s.
TEST_F(LiveServer, SlowHandlerDoesNotBlockOtherConnections) {
  start();
  Conn slow(port());
  slow.send("GET /pause HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  Conn fast(port());
  fast.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(fast.read_reply().status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  EXPECT_EQ(slow.read_reply().status, 200);
}

// Eleven writers block in /gather; if they ran on the sole event-loop thread, the first would hold
// it and every request would stall until the 5 s timeout. The twelfth writer releases them all.
TEST_F(LiveServer, WaitingWritesDoNotHoldTheEventLoop) {
  // One event-loop thread: the writes must wait elsewhere, or neither they nor the read get done.
  start([](Server::Options& o) { o.threads = 1; });
  std::vector<std::unique_ptr<Conn>> writers;
  for (int i = 0; i < kGather - 1; ++i) {
    writers.push_back(std::make_unique<Conn>(port()));
    writers.back()->send("POST /gather HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  }
  Conn reader(port());
  reader.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reader.read_reply().status, 200);
  Conn last(port());
  last.send("POST /gather HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(last.read_reply().status, 200);
  for (auto& w : writers) EXPECT_EQ(w->read_reply().status, 200);
  // The connections go on serving after an answer that came from the other threads.
  writers[0]->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(writers[0]->read_reply())["method"].as_string(), "GET");
}

// The handler sees stopping set only after it has started, so keep-alive is computed as off when
// it returns and the reply carries Connection: close.
TEST_F(LiveServer, GracefulStopLetsAnInFlightWriteFinish) {
  start();
  Conn c(port());
  c.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(slow_started_.get_future().wait_for(5s), std::future_status::ready);
  server_->stop();
  runner_.join();
  Reply r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"slow":true})");
  EXPECT_EQ(r.header("connection"), "close");
}

// Between requests the read buffer is empty, so the idle timeout of 1 s applies rather than the
// request timeout.
TEST_F(LiveServer, IdleKeepAliveConnectionsTimeOut) {
  start([](Server::Options& o) { o.idle_timeout = std::chrono::seconds(1); });
  Conn c(port(), 5);
  c.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_reply().status, 200);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

// Body timeout = request timeout + length / 32 KiB: 1 s + 102400 / 32768 = 1 + 3 = 4 s, so the
// half sent after a 1.5 s pause still arrives in time. The small request gets 1 + 10 / 32768 = 1
// s, which the 1.5 s pause overruns.
TEST_F(LiveServer, LargeBodiesGetTimeInProportionSmallOnesDoNot) {
  start([](Server::Options& o) {
    o.request_timeout = std::chrono::seconds(1);
    o.body_limits = {{"/echo/upload", 256 * 1024}};
  });
  std::string half(50 * 1024, 'h');  // 100 KiB in all → about 3 s more than the base second
  Conn big(port());
  big.send("POST /echo/upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(2 * half.size()) +
           "\r\n\r\n" + half);
  std::this_thread::sleep_for(1500ms);
  big.send(half);
  EXPECT_EQ(big.read_reply().status, 200);

  Conn small(port());
  small.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  std::this_thread::sleep_for(1500ms);
  small.try_send("defghij");
  EXPECT_TRUE(small.closed_by_peer());
}

TEST_F(LiveServer, WebSocketEchoAndServerPush) {
  start();
  Conn c(port());
  Reply hs = c.ws_handshake("/realtime/v1/websocket?apikey=good&vsn=2.0.0");
  ASSERT_EQ(hs.status, 101);
  auto first = c.ws_read();
  EXPECT_EQ(first.opcode, 1);
  EXPECT_EQ(first.payload, "welcome");  // queued before the handshake finished, delivered after it

  c.ws_send("ping-1");
  EXPECT_EQ(c.ws_read().payload, "echo:ping-1");
  std::string longer(300, 'z');
  c.ws_send(longer);
  EXPECT_EQ(c.ws_read().payload, "echo:" + longer);

  // Many sends from several threads at once: every frame arrives intact.
  std::shared_ptr<WsSink> sink;
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(sinks_.size(), 1u);
    sink = sinks_[0];
  }
  // 4 threads × 25 frames = 100 concurrent sends; the outgoing lock keeps each frame whole. A set
  // is compared because order across threads is not fixed, and size 100 shows none was lost or
  // doubled.
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t)
    pushers.emplace_back([sink, t] {
      for (int i = 0; i < 25; ++i) sink->send_text("push-" + std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& p : pushers) p.join();
  std::set<std::string> got;
  for (int i = 0; i < 100; ++i) got.insert(c.ws_read().payload);
  EXPECT_EQ(got.size(), 100u);
  EXPECT_TRUE(got.count("push-3-24"));

  // An empty ping (0x9) is answered with a pong (0xA) through the same send path.
  c.ws_send("", 0x9);  // ping → pong
  EXPECT_EQ(c.ws_read().opcode, 0xA);

  // "bye" makes the listener close; the server sends its close frame, then shuts its write side.
  // The client echoes the two-byte status code in its own close and half-closes, and the server's
  // read error ends the session and calls on_close.
  c.ws_send("bye");  // listener closes from its side
  auto close = c.ws_read();
  EXPECT_EQ(close.opcode, 0x8);
  c.ws_send(close.payload.substr(0, 2), 0x8);
  c.shutdown_write();
  EXPECT_TRUE(c.closed_by_peer());
  // Polls up to 50 × 20 ms = 1 s, since on_close runs on a server thread.
  for (int i = 0; i < 50 && !listeners_[0]->closed; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(listeners_[0]->closed);
}

// A refused accept answers 403 through reject(); an unregistered path answers 404 before any
// session is built. Neither harms later connections.
TEST_F(LiveServer, WebSocketRefusedOrUnknownPath) {
  start();
  {
    Conn c(port());
    EXPECT_EQ(c.ws_handshake("/realtime/v1/websocket?apikey=bad").status, 403);
  }
  {
    Conn c(port());
    EXPECT_EQ(c.ws_handshake("/elsewhere").status, 404);
  }
  Conn c(port());
  c.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_reply().status, 200);
}

// The idle keep-alive connection is closed at once because it is not busy, the WebSocket gets a
// going-away close frame, and the GET /slow runs to completion. The 800 ms handler plus up to two
// one-second waits for the WebSocket stay under 5 s; afterwards the acceptor is closed, so
// connecting throws.
TEST_F(LiveServer, GracefulStopLetsTheInFlightRequestFinish) {
  start();
  Conn idle(port());  // an idle keep-alive connection must not hold up the stop
  idle.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(idle.read_reply().status, 200);
  Conn ws(port());
  ASSERT_EQ(ws.ws_handshake("/realtime/v1/websocket?apikey=good").status, 101);
  ASSERT_EQ(ws.ws_read().payload, "welcome");

  Conn c(port());
  c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(slow_started_.get_future().wait_for(5s), std::future_status::ready);
  auto t0 = std::chrono::steady_clock::now();
  server_->stop();  // returns once run() has wound down
  auto took = std::chrono::steady_clock::now() - t0;
  runner_.join();

  Reply r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"slow":true})");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_EQ(ws.ws_read().opcode, 0x8);  // going away
  EXPECT_THROW(Conn{port()}, std::runtime_error);
}

// The second server binds the first one's port while it still listens, which fails; the host must
// be a literal IP address, since make_address does not resolve names. The first server never runs,
// so its destructor's stop() finds running false and returns.
TEST(ServerSetup, RefusesAnAddressInUseAndBadHosts) {
  Router router;
  Server::Options any;
  any.port = 0;
  Server first(any, router);
  Server::Options taken = any;
  taken.port = first.port();
  EXPECT_THROW(Server(taken, router), std::runtime_error);
  Server::Options bad_host = any;
  bad_host.host = "not-an-ip";
  EXPECT_THROW(Server(bad_host, router), std::runtime_error);
}

}  // namespace
}  // namespace kt::http
