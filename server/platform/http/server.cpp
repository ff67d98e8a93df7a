#include "platform/http/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "platform/http/edge.hpp"
#include "platform/http/log.hpp"
#include "platform/http/ws_frame.hpp"

namespace kt::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

thread_local bool t_io_thread = false;

// Something the server must wind down on stop: an HTTP connection or a WebSocket.
struct Tracked {
  virtual ~Tracked() = default;
  virtual void server_stopping() = 0;  // finish what is in flight, then close
  virtual void force_close() = 0;      // close now
  virtual bool holds_requests() const = 0;  // stop() waits for these (HTTP), not for sockets
};

std::string remote_of(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

}  // namespace

struct Server::Impl {
  Options opt;
  Router& router;
  CorsPolicy cors;
  std::vector<std::pair<std::string, WsAccept>> ws_routes;

  // Declared before the io_context: handlers still queued at destruction untrack themselves.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Tracked*, std::weak_ptr<Tracked>> live;
  bool stop_requested = false;
  bool running = false;
  std::atomic<bool> stopping{false};

  asio::io_context ioc;
  // Handlers of requests that may write; their answers go back to the connection's strand.
  asio::io_context write_ioc;
  asio::strand<asio::io_context::executor_type> accept_strand{ioc.get_executor()};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer accept_retry{accept_strand};
  unsigned short bound_port = 0;

  Impl(Options o, Router& r) : opt(std::move(o)), router(r) {
    cors.allowed_origins = opt.allowed_origins;
    beast::error_code ec;
    auto addr = asio::ip::make_address(opt.host, ec);
    if (ec) throw std::runtime_error("invalid listen address '" + opt.host + "'");
    tcp::endpoint ep(addr, opt.port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      throw std::runtime_error("cannot listen on " + opt.host + ":" + std::to_string(opt.port) + ": " + ec.message());
    bound_port = acceptor.local_endpoint().port();
  }

  void track(const std::shared_ptr<Tracked>& t) {
    std::lock_guard lock(mu);
    live.emplace(t.get(), t);
  }
  void untrack(Tracked* t) {
    std::lock_guard lock(mu);
    live.erase(t);
    cv.notify_all();
  }
  // Caller holds mu.
  bool requests_drained() const {
    for (auto& [t, w] : live)
      if (!w.expired() && t->holds_requests()) return false;
    return true;
  }
  std::vector<std::shared_ptr<Tracked>> snapshot() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Tracked>> out;
    for (auto& [_, w] : live)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }

  std::size_t max_body_limit() const {
    std::size_t m = opt.body_limit;
    for (auto& [_, l] : opt.body_limits) m = std::max(m, l);
    return m;
  }
  // The limit for a raw request target (decoding is not needed: prefixes are plain ASCII).
  std::size_t body_limit_for(std::string_view target) const {
    std::string_view path = target.substr(0, target.find('?'));
    std::size_t best_len = 0, limit = opt.body_limit;
    for (auto& [prefix, l] : opt.body_limits) {
      bool match = path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                   (path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/');
      if (match && prefix.size() >= best_len) {
        best_len = prefix.size();
        limit = l;
      }
    }
    return limit;
  }

  const WsAccept* ws_route(std::string_view path) const {
    for (auto& [p, fn] : ws_routes)
      if (p == path) return &fn;
    return nullptr;
  }

  void do_accept();
  void shutdown();
};

namespace {

// Copies the parsed head of a request into the plain struct handlers see.
template <class Body>
void fill_request(Request& req, const bh::request<Body>& msg, const std::string& remote) {
  req.method = std::string(msg.method_string());
  req.remote_addr = remote;
  req.headers.reserve(std::distance(msg.begin(), msg.end()));
  for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  split_target(req, std::string(msg.target()));
}

bool skip_handler_header(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
         beast::iequals(name, "Transfer-Encoding");
}

using Message = bh::response<bh::string_body>;

std::shared_ptr<Message> to_beast(Response&& res, bool head, bool keep_alive) {
  auto out = std::make_shared<Message>();
  out->version(11);
  out->result(static_cast<unsigned>(res.status));
  std::optional<std::string> explicit_length;
  for (auto& h : res.headers) {
    if (beast::iequals(h.name, "Content-Length")) explicit_length = h.value;
    if (skip_handler_header(h.name)) continue;
    out->insert(h.name, h.value);
  }
  if (head) {
    // Length of the body a GET would have carried; a handler may state it itself.
    if (explicit_length) out->set(bh::field::content_length, *explicit_length);
    else if (res.status != 204 && res.status != 304) out->content_length(res.body.size());
  } else if (res.status == 204 || res.status == 304 || res.status < 200) {
    // These carry no body and, per HTTP, no Content-Length either.
  } else {
    out->body() = std::move(res.body);
    out->prepare_payload();
  }
  out->keep_alive(keep_alive);
  return out;
}

// ---------------------------------------------------------------------------------------------
// WebSocket connection
//
// Beast answers the handshake; after it the connection speaks frames itself. A frame to a
// connection with nothing in flight goes straight to the kernel from the sending thread (one
// send, no hand-over); only what the kernel does not take at once is written from the strand.
// Under fan-out that keeps the cost per frame at one syscall.

class WsSession : public WsSink, public Tracked, public std::enable_shared_from_this<WsSession> {
 public:
  static constexpr auto idle_timeout = std::chrono::seconds(300);
  // A peer that stops reading is cut off before its backlog grows without bound.
  static constexpr std::size_t max_backlog = 64u << 20;

  WsSession(beast::tcp_stream&& stream, Server::Impl& srv)
      : handshake_(std::move(stream)), srv_(srv), reader_(srv.opt.body_limit) {}
  ~WsSession() override { srv_.untrack(this); }

  void send_text(std::string_view text) override { send_frame(ws::Op::text, text); }
  void close() override {
    asio::post(executor_, [self = shared_from_this()] { self->request_close(ws::normal_closure); });
  }
  void server_stopping() override {
    asio::post(executor_, [self = shared_from_this()] { self->request_close(ws::going_away); });
  }
  void force_close() override {
    asio::post(executor_, [self = shared_from_this()] { self->finish(); });
  }
  bool holds_requests() const override { return false; }

  // Runs on the connection's strand.
  void start(bh::request<bh::string_body> upgrade, std::shared_ptr<WsListener> listener, std::string early_bytes) {
    listener_ = std::move(listener);
    early_ = std::move(early_bytes);
    beast::get_lowest_layer(handshake_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    handshake_.set_option(t);
    upgrade_ = std::move(upgrade);
    handshake_.async_accept(upgrade_, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  // The accept function said no: answer with a plain HTTP error and close.
  void reject(const Request& req) {
    Response r = error_response(403, "42501", "WebSocket connection refused");
    apply_cors(r, req, srv_.cors);
    auto msg = to_beast(std::move(r), false, false);
    auto& stream = handshake_.next_layer();
    stream.expires_after(srv_.opt.request_timeout);
    bh::async_write(stream, *msg, [self = shared_from_this(), msg](beast::error_code, std::size_t) {
      beast::error_code ec;
      self->handshake_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
      self->handshake_.next_layer().socket().close(ec);
    });
  }

 private:
  // Any thread.
  void send_frame(ws::Op op, std::string_view payload) {
    std::unique_lock lk(out_mu_);
    if (out_closed_) return;
    if (!open_ || write_active_) {
      ws::append_frame(pending_, op, payload);
      if (pending_.size() > max_backlog) {
        out_closed_ = true;
        pending_.clear();
        lk.unlock();
        asio::post(executor_, [self = shared_from_this()] { self->finish(); });
      }
      return;
    }
    // Nothing in flight: try the kernel directly.
    thread_local std::string frame;
    frame.clear();
    ws::append_frame(frame, op, payload);
    std::size_t sent = 0;
    while (sent < frame.size()) {
      ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // The peer is gone: the read side notices and winds the connection down.
      out_closed_ = true;
      return;
    }
    if (sent == frame.size()) return;
    pending_.assign(frame, sent);
    write_active_ = true;
    lk.unlock();
    asio::post(executor_, [self = shared_from_this()] { self->write_pending(); });
  }

  // Strand. Writes what is pending, then whatever arrived meanwhile.
  void write_pending() {
    {
      std::lock_guard lk(out_mu_);
      if (pending_.empty() || !open_) {
        write_active_ = false;
        if (open_ && close_queued_) after_close_sent_locked();
        return;
      }
      inflight_.swap(pending_);
      pending_.clear();
      write_active_ = true;
    }
    asio::async_write(socket_, asio::buffer(inflight_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->inflight_.clear();
      self->write_pending();
    });
  }

  // Called with out_mu_ held once the close frame is in the kernel.
  void after_close_sent_locked() {
    close_queued_ = false;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }

  void on_accept(beast::error_code ec) {
    tcp::socket sock = handshake_.next_layer().release_socket();
    if (ec) {
      beast::error_code ignored;
      sock.close(ignored);
      return finish();
    }
    socket_ = std::move(sock);
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    {
      std::lock_guard lk(out_mu_);
      fd_ = socket_.native_handle();
      open_ = true;
      if (!pending_.empty() && !write_active_) {
        write_active_ = true;
        asio::post(executor_, [self = shared_from_this()] { self->write_pending(); });
      } else if (close_queued_ && !write_active_) {
        after_close_sent_locked();
      }
    }
    last_read_ = std::chrono::steady_clock::now();
    arm_idle_timer();
    if (!early_.empty()) {
      std::string bytes = std::move(early_);
      if (!consume(bytes)) return;
    }
    read();
  }

  void arm_idle_timer() {
    idle_timer_.expires_after(std::chrono::seconds(30));
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (std::chrono::steady_clock::now() - self->last_read_ > idle_timeout) return self->finish();
      self->arm_idle_timer();
    });
  }

  void read() {
    socket_.async_read_some(asio::buffer(read_buf_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->finish();
      self->last_read_ = std::chrono::steady_clock::now();
      if (self->consume(std::string_view(self->read_buf_.data(), n))) self->read();
    });
  }

  // Returns false once the connection is done reading.
  bool consume(std::string_view bytes) {
    events_.clear();
    std::uint16_t fail = reader_.feed(bytes, events_);
    for (auto& e : events_) {
      if (closed_) return false;
      switch (e.op) {
        case ws::Op::text:
          if (listener_ && !close_requested_) {
            try {
              listener_->on_text(e.data);
            } catch (const std::exception& ex) {
              log::error(std::string("websocket listener failed: ") + ex.what());
              request_close(ws::internal_error);
            }
          }
          break;
        case ws::Op::ping:
          send_frame(ws::Op::pong, e.data);
          break;
        case ws::Op::close:
          // The peer closes: answer in kind (unless we began), then the peer's end of the stream ends it.
          if (!close_requested_) {
            close_requested_ = true;
            queue_close(e.code == ws::no_status ? ws::normal_closure : e.code);
          }
          return !closed_;
        default:
          break;  // binary messages and pongs carry nothing for us
      }
    }
    if (fail) {
      request_close(fail);
      return !closed_;
    }
    return !closed_;
  }

  void request_close(std::uint16_t code) {
    if (closed_ || close_requested_) return;
    close_requested_ = true;
    queue_close(code);
  }

  void queue_close(std::uint16_t code) {
    std::string body;
    ws::append_close(body, code);
    std::unique_lock lk(out_mu_);
    if (out_closed_) return;
    out_closed_ = true;
    pending_ += body;  // frames already queued go first; nothing after the close
    close_queued_ = true;
    if (open_ && !write_active_) {
      write_active_ = true;
      lk.unlock();
      write_pending();
    }
  }

  void finish() {
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard lk(out_mu_);
      out_closed_ = true;
      open_ = false;
      pending_.clear();
      beast::error_code ec;
      socket_.close(ec);  // under the lock: no direct send can be using the descriptor
      handshake_.next_layer().socket().close(ec);
    }
    idle_timer_.cancel();
    srv_.untrack(this);  // a listener may keep the sink alive; the socket is done
    auto l = std::move(listener_);  // breaks the listener → sink cycle
    if (l) {
      try {
        l->on_close();
      } catch (const std::exception& e) {
        log::error(std::string("websocket listener failed on close: ") + e.what());
      }
    }
  }

  websocket::stream<beast::tcp_stream> handshake_;
  asio::any_io_executor executor_{handshake_.get_executor()};
  tcp::socket socket_{executor_};
  asio::steady_timer idle_timer_{executor_};
  Server::Impl& srv_;
  bh::request<bh::string_body> upgrade_;
  std::shared_ptr<WsListener> listener_;
  ws::Reader reader_;
  std::vector<ws::Event> events_;
  std::array<char, 16 * 1024> read_buf_{};
  std::string early_;
  std::chrono::steady_clock::time_point last_read_;
  bool close_requested_ = false, closed_ = false;  // strand only

  // Outgoing side, shared between the strand and sending threads.
  std::mutex out_mu_;
  int fd_ = -1;
  bool open_ = false;          // handshake done, socket not closed
  bool write_active_ = false;  // the strand owns the socket's write side
  bool out_closed_ = false;    // a close frame is queued, or the connection is gone: no more frames
  bool close_queued_ = false;  // shut the write side down once the close frame is out
  std::string pending_, inflight_;
};

// ---------------------------------------------------------------------------------------------
// HTTP connection

class HttpSession : public Tracked, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Server::Impl& srv)
      : remote_(remote_of(socket)), stream_(std::move(socket)), srv_(srv) {}
  ~HttpSession() override { srv_.untrack(this); }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

  void server_stopping() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_ && !self->upgraded_) self->close_socket();
    });
  }
  void force_close() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->upgraded_) self->close_socket();
    });
  }
  bool holds_requests() const override { return true; }

 private:
  void read_header() {
    if (srv_.stopping) return close_socket();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opt.header_limit));
    parser_->body_limit(srv_.max_body_limit());  // narrowed to the route's limit once the target is known
    stream_.expires_after(buf_.size() > 0 ? srv_.opt.request_timeout : srv_.opt.idle_timeout);
    bh::async_read_header(stream_, buf_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) return on_read_error(ec);
    auto& msg = parser_->get();
    if (websocket::is_upgrade(msg)) return upgrade();
    if (parser_->is_done()) return handle();
    std::size_t limit = srv_.body_limit_for(msg.target());
    if (auto len = parser_->content_length(); len && *len > limit)
      return fail_and_close(413, "PGRST413", "Payload Too Large");
    parser_->body_limit(limit);
    // A large upload on a slow line needs longer than an API call: allow 32 KiB/s on top.
    std::uint64_t expected = parser_->content_length().value_or(limit);
    body_timeout_ = srv_.opt.request_timeout + std::chrono::seconds(expected / (32 * 1024));
    if (beast::iequals(msg[bh::field::expect], "100-continue")) {
      auto cont = std::make_shared<bh::response<bh::empty_body>>(bh::status::continue_, 11);
      bh::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close_socket();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(body_timeout_);
    bh::async_read(stream_, buf_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec) return on_read_error(ec);
    handle();
  }

  void on_read_error(beast::error_code ec) {
    if (ec == bh::error::body_limit) return fail_and_close(413, "PGRST413", "Payload Too Large");
    if (ec == bh::error::header_limit) return fail_and_close(431, "PGRST100", "Request Header Fields Too Large");
    if (ec.category() == beast::error_code(bh::error::body_limit).category() && ec != bh::error::end_of_stream &&
        ec != bh::error::partial_message)
      return fail_and_close(400, "PGRST100", "malformed HTTP request");
    close_socket();  // end of stream, timeout, reset, or shutdown
  }

  // The head as far as it was parsed, for CORS on error answers.
  Request partial_request() {
    Request req;
    if (parser_) {
      for (const auto& f : parser_->get()) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    return req;
  }

  void fail_and_close(int status, std::string_view code, std::string_view message) {
    Response r = error_response(status, code, message);
    apply_cors(r, partial_request(), srv_.cors);
    auto msg = to_beast(std::move(r), false, false);
    stream_.expires_after(srv_.opt.request_timeout);
    bh::async_write(stream_, *msg, [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
      if (ec) return self->close_socket();
      self->drain();
    });
  }

  // Half-close and read away what the client still sends, so that our answer is not lost to a
  // connection reset before the client has read it.
  void drain() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    drain_buf_.resize(16 * 1024);
    stream_.expires_after(std::chrono::seconds(2));
    drain_more();
  }
  void drain_more() {
    stream_.async_read_some(asio::buffer(drain_buf_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close_socket();
      self->drain_more();
    });
  }

  void handle() {
    busy_ = true;
    auto method = parser_->get().method();
    if (method == bh::verb::get || method == bh::verb::head || method == bh::verb::options) {
      respond(run_handler());
      return;
    }
    // Nothing else touches the parser or the stream until the answer is posted back.
    asio::post(srv_.write_ioc, [self = shared_from_this()] {
      auto answer = self->run_handler();
      asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
        self->respond(std::move(answer));
      });
    });
  }

  struct Answer {
    std::shared_ptr<Message> msg;
    bool keep = false;
  };

  Answer run_handler() {
    auto started = std::chrono::steady_clock::now();
    auto& msg = parser_->get();
    Request req;
    Response res;
    try {
      fill_request(req, msg, remote_);
      req.body = std::move(msg.body());
      res = dispatch(srv_.router, req, srv_.cors);
    } catch (const ApiError& e) {
      res = error_response(e);
      apply_cors(res, req, srv_.cors);
    }
    bool keep = msg.keep_alive() && !srv_.stopping;
    int status = res.status;
    auto out = to_beast(std::move(res), msg.method() == bh::verb::head, keep);
    if (srv_.opt.access_log) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // Path only: query strings may carry keys or one-time tokens.
      log::info(req.method + " " + (req.raw_path.empty() ? std::string("?") : req.raw_path) + " " +
                std::to_string(status) + " " + std::to_string(ms.count()) + "ms");
    }
    return {std::move(out), keep};
  }

  // On the strand.
  void respond(Answer answer) {
    bool keep = answer.keep;
    stream_.expires_after(srv_.opt.request_timeout);
    auto out = std::move(answer.msg);
    bh::async_write(stream_, *out, [self = shared_from_this(), out, keep](beast::error_code ec, std::size_t) {
      self->busy_ = false;
      if (ec) return self->close_socket();
      if (!keep || self->srv_.stopping) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return self->close_socket();
      }
      self->read_header();
    });
  }

  void upgrade() {
    auto& msg = parser_->get();
    Request req;
    try {
      fill_request(req, msg, remote_);
    } catch (const ApiError& e) {
      return fail_and_close(e.status, e.code, e.what());
    }
    const WsAccept* accept = srv_.ws_route(req.path);
    if (!accept || srv_.stopping) return fail_and_close(404, "PGRST125", "Invalid path specified in request URL");
    upgraded_ = true;
    stream_.expires_never();
    auto ws = std::make_shared<WsSession>(std::move(stream_), srv_);
    srv_.track(ws);
    std::shared_ptr<WsListener> listener;
    try {
      listener = (*accept)(req, ws);
    } catch (const std::exception& e) {
      log::error(std::string("websocket accept failed: ") + e.what());
    }
    if (!listener) return ws->reject(req);
    bh::request<bh::string_body> up(parser_->release());
    // Bytes the client sent right behind the upgrade request belong to the WebSocket.
    ws->start(std::move(up), std::move(listener), beast::buffers_to_string(buf_.data()));
  }

  void close_socket() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  std::string remote_;
  beast::tcp_stream stream_;
  Server::Impl& srv_;
  beast::flat_buffer buf_;
  std::optional<bh::request_parser<bh::string_body>> parser_;
  std::vector<char> drain_buf_;
  std::chrono::seconds body_timeout_{30};
  bool busy_ = false;
  bool upgraded_ = false;
};

}  // namespace

void Server::Impl::do_accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
      // Usually out of file descriptors: back off instead of spinning.
      log::warn("accept failed: " + ec.message());
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([this](beast::error_code e) {
        if (!e) do_accept();
      });
      return;
    }
    auto session = std::make_shared<HttpSession>(std::move(socket), *this);
    track(session);
    session->start();
    do_accept();
  });
}

void Server::Impl::shutdown() {
  stopping = true;
  asio::post(accept_strand, [this] {
    beast::error_code ec;
    acceptor.close(ec);
    accept_retry.cancel();
  });
  for (auto& s : snapshot()) s->server_stopping();
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, opt.drain_timeout, [&] { return requests_drained(); }))
    log::warn("stopping: requests still running after the drain timeout, closing their connections");
  // WebSocket peers got a close frame; give them a moment to answer it, then cut.
  cv.wait_for(lock, std::chrono::seconds(1), [&] { return live.empty(); });
  if (!live.empty()) {
    lock.unlock();
    for (auto& s : snapshot()) s->force_close();
    lock.lock();
    cv.wait_for(lock, std::chrono::seconds(1), [&] { return live.empty(); });
  }
}

Server::Server(Options options, Router& router) : impl_(std::make_unique<Impl>(std::move(options), router)) {}

Server::~Server() {
  stop();
}

void Server::set_websocket(std::string path, WsAccept accept) {
  impl_->ws_routes.emplace_back(std::move(path), std::move(accept));
}

unsigned short Server::port() const { return impl_->bound_port; }

void Server::run() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stop_requested || s.running) return;
    s.running = true;
  }
  asio::post(s.accept_strand, [&s] { s.do_accept(); });
  auto guard = asio::make_work_guard(s.ioc);
  int n = s.opt.threads > 0 ? s.opt.threads
                            : std::max(4, 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  auto write_guard = asio::make_work_guard(s.write_ioc);
  int w = s.opt.write_threads > 0 ? s.opt.write_threads
                                  : std::max(32, 8 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  std::vector<std::thread> threads;
  threads.reserve(n + w);
  auto loop = [](asio::io_context& ioc) {
    t_io_thread = true;
    for (;;) {
      try {
        ioc.run();
        break;
      } catch (const std::exception& e) {
        log::error(std::string("event loop: ") + e.what());
      }
    }
  };
  for (int i = 0; i < n; ++i) threads.emplace_back(loop, std::ref(s.ioc));
  for (int i = 0; i < w; ++i) threads.emplace_back(loop, std::ref(s.write_ioc));
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.stop_requested; });
  }
  s.shutdown();
  guard.reset();
  write_guard.reset();
  s.ioc.stop();
  s.write_ioc.stop();
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(s.mu);
    s.running = false;
  }
  s.cv.notify_all();
}

void Server::stop() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.stop_requested = true;
  s.cv.notify_all();
  if (t_io_thread) return;
  s.cv.wait(lock, [&] { return !s.running; });
}

}  // namespace kt::http
