#include "platform/http/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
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

class WsSession : public WsSink, public Tracked, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream&& stream, Server::Impl& srv) : ws_(std::move(stream)), srv_(srv) {}
  ~WsSession() override { srv_.untrack(this); }

  void send_text(std::string frame) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), f = std::move(frame)]() mutable {
      self->enqueue(std::move(f));
    });
  }
  void close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->request_close(websocket::close_code::normal); });
  }
  void server_stopping() override {
    asio::post(ws_.get_executor(),
               [self = shared_from_this()] { self->request_close(websocket::close_code::going_away); });
  }
  void force_close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }
  bool holds_requests() const override { return false; }

  // Runs on the connection's strand.
  void start(bh::request<bh::string_body> upgrade, std::shared_ptr<WsListener> listener) {
    listener_ = std::move(listener);
    beast::get_lowest_layer(ws_).expires_never();  // the websocket stream keeps its own timers
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(srv_.opt.body_limit);
    upgrade_ = std::move(upgrade);
    ws_.async_accept(upgrade_, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  // The accept function said no: answer with a plain HTTP error and close.
  void reject(const Request& req) {
    Response r = error_response(403, "42501", "WebSocket connection refused");
    apply_cors(r, req, srv_.cors);
    auto msg = to_beast(std::move(r), false, false);
    auto& stream = ws_.next_layer();
    stream.expires_after(srv_.opt.request_timeout);
    bh::async_write(stream, *msg, [self = shared_from_this(), msg](beast::error_code, std::size_t) {
      beast::error_code ec;
      self->ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
      self->ws_.next_layer().socket().close(ec);
    });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return finish();
    accepted_ = true;
    if (close_requested_) {
      if (!writing_) send_close();
    } else if (!writing_) {
      write_next();
    }
    read();
  }

  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return finish();
    bool text = ws_.got_text();
    std::string frame = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    if (text && listener_) {
      try {
        listener_->on_text(frame);
      } catch (const std::exception& e) {
        log::error(std::string("websocket listener failed: ") + e.what());
        request_close(websocket::close_code::internal_error);
      }
    }
    read();
  }

  void enqueue(std::string frame) {
    if (closed_ || close_requested_) return;
    queue_.push_back(std::move(frame));
    if (accepted_ && !writing_) write_next();
  }

  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      if (close_requested_ && !close_sent_) send_close();
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->writing_ = false;
        return self->finish();
      }
      self->queue_.pop_front();
      self->write_next();
    });
  }

  void request_close(websocket::close_code code) {
    if (closed_ || close_requested_) return;
    close_requested_ = true;
    close_code_ = code;
    queue_.clear();  // frames not yet started are dropped; the peer is going away
    if (accepted_ && !writing_) send_close();
  }

  void send_close() {
    if (close_sent_ || closed_) return;
    close_sent_ = true;
    ws_.async_close(close_code_, [self = shared_from_this()](beast::error_code) {
      // The pending read completes with "closed" and calls finish().
    });
  }

  void finish() {
    if (closed_) return;
    closed_ = true;
    srv_.untrack(this);  // a listener may keep the sink alive; the socket is done
    queue_.clear();
    auto l = std::move(listener_);  // breaks the listener → sink cycle
    if (l) {
      try {
        l->on_close();
      } catch (const std::exception& e) {
        log::error(std::string("websocket listener failed on close: ") + e.what());
      }
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  Server::Impl& srv_;
  beast::flat_buffer buf_;
  bh::request<bh::string_body> upgrade_;
  std::shared_ptr<WsListener> listener_;
  std::deque<std::string> queue_;
  websocket::close_code close_code_ = websocket::close_code::normal;
  bool accepted_ = false, writing_ = false, close_requested_ = false, close_sent_ = false, closed_ = false;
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
    stream_.expires_after(srv_.opt.request_timeout);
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
    ws->start(std::move(up), std::move(listener));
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
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&s] {
      t_io_thread = true;
      for (;;) {
        try {
          s.ioc.run();
          break;
        } catch (const std::exception& e) {
          log::error(std::string("event loop: ") + e.what());
        }
      }
    });
  }
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.stop_requested; });
  }
  s.shutdown();
  guard.reset();
  s.ioc.stop();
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
