/*
 * Pushes committed row changes to WebSocket clients that have joined channels with
 * postgres_changes bindings. The acceptor makes one Socket per connection and registers it in
 * HubState. Socket::join checks the bindings, resolves the caller from the token and stores the
 * Channel. Change batches from the bus are queued by enqueue and drained by one worker thread in
 * run, which calls deliver. For each change, deliver finds the channels with a matching binding,
 * ends expired ones, reloads memberships when the generation has moved, runs at most one SQL check
 * per distinct policy key, and sends the frames through FanOut.
 */
#include "platform/realtime/hub.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/access/memberships.hpp"
#include "platform/data/rows.hpp"
#include "platform/realtime/protocol.hpp"
#include "platform/storage/crypto.hpp"
#include "platform/storage/keys.hpp"

namespace kt::realtime {

namespace {

// Wall-clock seconds, compared with a token's exp claim in deliver.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Expiry claim of a token that auth has already verified (0 when absent).
std::int64_t token_expiry(std::string_view jwt) {
  // The payload is the segment between the first and second dot; with fewer than two dots there is
  // none, and the result is 0, which callers treat as never expiring.
  std::size_t a = jwt.find('.');
  std::size_t b = a == std::string_view::npos ? a : jwt.find('.', a + 1);
  if (b == std::string_view::npos) return 0;
  auto payload = storage::base64url_decode(jwt.substr(a + 1, b - a - 1));
  if (!payload) return 0;
  boost::system::error_code ec;
  auto v = json::parse(*payload, ec);
  if (ec || !v.is_object()) return 0;
  auto* exp = v.as_object().if_contains("exp");
  if (exp && exp->is_int64()) return exp->as_int64();
  // A fractional exp is truncated, so 100.7 becomes 100.
  if (exp && exp->is_double()) return std::int64_t(exp->as_double());
  return 0;
}

// Tables whose changes alter who may read what.
bool affects_access(std::string_view table) {
  // A change to any of these bumps the hub generation in deliver, which makes every channel reload
  // its memberships and rebuild its cached policy.
  return table == "workspace_members" || table == "roles" || table == "workspaces";
}

// The type tag keeps values of different types apart: the integer 1 gives "i1" and the string "1"
// gives "s1:1". The length prefix keeps a string that contains the 0x1f separator used in
// policy_key from imitating two parameters.
std::string value_key(const db::Value& v) {
  struct V {
    std::string operator()(std::monostate) const { return "n"; }
    std::string operator()(std::int64_t i) const { return "i" + std::to_string(i); }
    std::string operator()(double d) const { return "d" + std::to_string(d); }
    std::string operator()(const std::string& s) const { return "s" + std::to_string(s.size()) + ":" + s; }
    std::string operator()(bool b) const { return b ? "t" : "f"; }
  };
  return std::visit(V{}, v);
}

// Runs a loop over [0, n) on the calling thread and a few helper threads, returning when every
// part is done.
class FanOut {
 public:
  // Helper i takes part i+1, because part 0 belongs to the thread that calls run.
  explicit FanOut(unsigned helpers) {
    for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this, i] { work(i + 1); });
  }
  ~FanOut() {
    {
      std::lock_guard lk(mu_);
      // Set under the lock so no helper can miss the wakeup between checking its predicate and
      // waiting.
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // Publishes the job and bumps round_ so that each helper wakes once, runs part 0 itself, and
  // then waits until every helper has finished. Helpers hold only a pointer to fn, so fn must live
  // until this returns, which the wait ensures.
  void run(std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn) {
    // Small loops are not worth a hand-over.
    if (threads_.empty() || n < 64) return fn(0, n);
    {
      std::lock_guard lk(mu_);
      job_ = &fn;
      n_ = n;
      pending_ = threads_.size();
      ++round_;
    }
    cv_.notify_all();
    fn(0, part(0).second);
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [&] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  // Splits [0, n_) into threads_.size()+1 contiguous ranges with integer division. With n_ = 65
  // and 3 parts this gives [0,21), [21,43) and [43,65).
  std::pair<std::size_t, std::size_t> part(std::size_t i) const {
    std::size_t parts = threads_.size() + 1;
    return {n_ * i / parts, n_ * (i + 1) / parts};
  }
  void work(std::size_t index) {
    // The last round this helper ran, so a spurious wakeup or an already finished round never runs
    // a part twice.
    std::uint64_t seen = 0;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      auto [from, to] = part(index);
      const auto* fn = job_;
      lk.unlock();
      try {
        (*fn)(from, to);
      } catch (const std::exception& e) {
        std::cerr << "realtime: sending failed: " << e.what() << "\n";
      }
      lk.lock();
      // pending_ is reset to the helper count in each round, and the last helper to finish wakes
      // run.
      if (--pending_ == 0) done_cv_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  const std::function<void(std::size_t, std::size_t)>* job_ = nullptr;
  std::size_t n_ = 0, pending_ = 0;
  std::uint64_t round_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

unsigned fan_out_helpers() {
  // hardware_concurrency may report 0, hence the floor of 1. The cap allows four threads including
  // the caller: 8 cores give 3 helpers, and 1 core gives none, so run always works inline.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, 4u) - 1;
}

}  // namespace

// One postgres_changes subscription. Its id is sent back to the client at join and listed in the
// ids of every event it matches.
struct Binding {
  std::int64_t id;
  std::string event;  // "*", "INSERT", "UPDATE", "DELETE"
  const catalog::Table* table;
  std::vector<Condition> conditions;
};

// A joined topic on one socket. topic, join_ref, bindings and topic_json are set only in join,
// before the channel is stored, and are read later without a lock. The caller fields are guarded
// by mu, and closed is atomic because leave, on_close and deliver run on different threads.
struct Channel {
  std::string topic;
  std::optional<std::string> join_ref;
  std::vector<Binding> bindings;
  std::mutex mu;  // guards the caller fields below
  access::Caller caller;
  // 0 means the channel is never ended for expiry.
  std::int64_t token_exp = 0;
  // The hub generation whose memberships caller holds.
  std::uint64_t generation = 0;
  // The read policy of the last table delivered, for this caller and membership generation.
  const catalog::Table* policy_table = nullptr;
  // Together with policy_table, this decides whether the cached policy can be reused.
  std::uint64_t policy_generation = 0;
  catalog::Predicate policy;
  std::string policy_key;  // the predicate with its parameters: receivers with equal keys share a verdict
  std::string topic_json;  // the topic as a JSON string, ready for frames
  std::atomic<bool> closed{false};
};

class Socket;

// Shared by Hub. Sockets and the bus callback hold it only weakly, and the worker thread holds a
// raw pointer.
struct HubState : std::enable_shared_from_this<HubState> {
  HubState(db::Engine& e, const catalog::Catalog& c, TokenIdentify i, Options o)
      : engine(e), cat(c), identify(std::move(i)), opt(std::move(o)) {}

  db::Engine& engine;
  const catalog::Catalog& cat;
  TokenIdentify identify;
  Options opt;

  mutable std::mutex mu;
  std::set<std::shared_ptr<Socket>> sockets;
  // Starts at 1 so that a new Channel, at generation 0, never looks current to refresh.
  std::atomic<std::uint64_t> generation{1};
  // Binding ids are unique across all sockets of this hub.
  std::atomic<std::int64_t> next_binding_id{1000};

  std::mutex qmu;
  std::condition_variable qcv, idle_cv;
  std::deque<std::vector<changes::Change>> queue;
  // True while deliver runs outside qmu, so flush does not return while a batch is still in
  // flight.
  bool busy = false;
  bool stopping = false;
  FanOut fan_out{fan_out_helpers()};
  std::thread worker;

  void enqueue(const std::vector<changes::Change>& batch) {
    {
      std::lock_guard lk(qmu);
      // After stop, batches are dropped, so nothing new reaches the worker.
      if (stopping) return;
      queue.push_back(batch);
    }
    qcv.notify_one();
  }

  void run() {
    std::unique_lock lk(qmu);
    while (true) {
      qcv.wait(lk, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      std::vector<changes::Change> batch;
      // Take everything queued so far: one read connection serves the lot.
      while (!queue.empty()) {
        auto& next = queue.front();
        batch.insert(batch.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
        queue.pop_front();
      }
      busy = true;
      lk.unlock();
      try {
        // Runs without qmu, so the bus can keep queueing during delivery.
        deliver(batch);
      } catch (const std::exception& e) {
        std::cerr << "realtime: delivery failed: " << e.what() << "\n";
      }
      lk.lock();
      busy = false;
      // When more work arrived meanwhile, the wait predicate is already true and the loop goes
      // straight round without notifying.
      if (queue.empty()) idle_cv.notify_all();
    }
  }

  access::Caller resolve(const std::optional<std::string>& token) {
    // No token, an empty one or the anonymous key gives an anonymous caller. Any other token goes
    // through identify, and callers catch the ApiError it may raise.
    if (!token || token->empty() || *token == opt.anon_key) return access::Caller{};
    return identify(*token);
  }

  // Loads memberships when the channel's are older than the last access-relevant change.
  void refresh(Channel& ch, db::Connection* conn) {
    std::uint64_t g = generation.load();
    // Reloads when the generation has moved or memberships were reset, as the access_token handler
    // does.
    if (ch.generation == g && ch.caller.memberships) return;
    if (ch.caller.is_user()) {
      // Reuses deliver's connection when one is passed; otherwise it borrows one from the engine
      // just for the load.
      if (conn) access::load_memberships(*conn, ch.caller);
      else {
        auto c = engine.acquire();
        access::load_memberships(*c, ch.caller);
      }
    } else {
      // A non-user gets an empty list, so the check above succeeds next time without a query.
      ch.caller.memberships = std::make_shared<std::vector<access::Membership>>();
    }
    ch.generation = g;
  }

  void deliver(const std::vector<changes::Change>& batch);
  void remove(const std::shared_ptr<Socket>& s) {
    std::lock_guard lk(mu);
    sockets.erase(s);
  }
};

// One WebSocket connection. It decodes client frames, keeps its channels by topic and writes
// frames to the sink. With the hub gone, incoming text is ignored.
class Socket : public http::WsListener, public std::enable_shared_from_this<Socket> {
 public:
  Socket(std::weak_ptr<HubState> hub, std::shared_ptr<http::WsSink> sink, Vsn vsn)
      : hub_(std::move(hub)), sink_(std::move(sink)), vsn_(vsn) {}

  void on_text(std::string_view text) override;
  void on_close() override {
    {
      std::lock_guard lk(mu_);
      // Marks each channel closed before dropping it, so a deliver pass that already collected it
      // skips it.
      for (auto& [_, ch] : channels_) ch->closed = true;
      channels_.clear();
    }
    if (auto h = hub_.lock()) h->remove(shared_from_this());
  }

  void send(std::string_view frame) { sink_->send_text(frame); }
  Vsn vsn() const { return vsn_; }

  // Copies under the lock, so deliver walks the channels without holding this socket's mutex.
  std::vector<std::shared_ptr<Channel>> channels() {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<Channel>> out;
    for (auto& [_, ch] : channels_) out.push_back(ch);
    return out;
  }

  // Ends a channel from the server side (failed token).
  void close_channel(const std::shared_ptr<Channel>& ch, std::string_view message) {
    {
      std::lock_guard lk(mu_);
      auto it = channels_.find(ch->topic);
      // Leaves the topic alone if it has been rejoined since deliver took this channel, so the
      // newer channel survives.
      if (it == channels_.end() || it->second != ch) return;
      channels_.erase(it);
    }
    ch->closed = true;
    // The channel name is the topic after its first colon: "realtime:room" gives "room".
    json::object sys{{"channel", ch->topic.substr(ch->topic.find(':') + 1)},
                     {"extension", "system"},
                     {"message", message},
                     {"status", "error"}};
    send(encode_raw(ch->join_ref, std::nullopt, ch->topic, "system", json::serialize(sys), vsn_));
    send(encode_raw(ch->join_ref, ch->join_ref, ch->topic, "phx_close", "{}", vsn_));
  }

 private:
  void reply(const Frame& f, std::string_view status, const json::object& response) {
    json::object p{{"status", status}, {"response", response}};
    send(encode_raw(f.join_ref, f.ref, f.topic, "phx_reply", json::serialize(p), vsn_));
  }
  void join(HubState& hub, const Frame& f);

  std::weak_ptr<HubState> hub_;
  std::shared_ptr<http::WsSink> sink_;
  Vsn vsn_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
};

void Socket::on_text(std::string_view text) {
  auto hub = hub_.lock();
  if (!hub) return;
  auto f = decode(text, vsn_);
  if (!f) return;  // not a frame of this protocol: nothing to answer to
  if (f->topic == "phoenix") {
    if (f->event == "heartbeat") reply(*f, "ok", {});
    return;
  }
  // Join comes before the lookup because it is what creates the channel.
  if (f->event == "phx_join") return join(*hub, *f);

  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lk(mu_);
    auto it = channels_.find(f->topic);
    if (it != channels_.end()) ch = it->second;
  }
  if (!ch) {
    reply(*f, "error", {{"reason", "unmatched topic"}});
    return;
  }
  if (f->event == "phx_leave") {
    {
      std::lock_guard lk(mu_);
      channels_.erase(f->topic);
    }
    ch->closed = true;
    reply(*f, "ok", {});
    send(encode_raw(ch->join_ref, ch->join_ref, ch->topic, "phx_close", "{}", vsn_));
    return;
  }
  if (f->event == "access_token") {
    std::optional<std::string> token;
    if (f->payload.is_object())
      if (auto* t = f->payload.as_object().if_contains("access_token"); t && t->is_string())
        token = std::string(t->as_string());
    try {
      access::Caller c = hub->resolve(token);
      std::lock_guard lk(ch->mu);
      ch->caller = std::move(c);
      // Resetting memberships and the policy cache forces refresh below, and the next delivery, to
      // rebuild them for the new caller.
      ch->caller.memberships.reset();
      ch->policy_table = nullptr;
      // A missing or non-string access_token field resolves to an anonymous caller, whose channel
      // never expires.
      ch->token_exp = ch->caller.is_user() && token ? token_expiry(*token) : 0;
      hub->refresh(*ch, nullptr);
    } catch (const ApiError& e) {
      // A rejected token ends the channel instead of keeping the old identity.
      close_channel(ch, std::string("Unauthorized: ") + e.what());
    }
    return;
  }
  // Broadcast and presence are not offered; acknowledge so that pushes do not time out.
  if (f->ref) reply(*f, "ok", {});
}

void Socket::join(HubState& hub, const Frame& f) {
  auto fail = [&](const std::string& reason) { reply(f, "error", {{"reason", reason}}); };
  // 9 is the length of "realtime:", so that prefix alone carries no name.
  if (!f.topic.starts_with("realtime:") || f.topic.size() == 9) return fail("TopicNameRequired: a topic realtime:<name> is required");
  if (!f.payload.is_object()) return fail("InvalidJoinPayload: the join payload must be an object");
  const auto& payload = f.payload.as_object();

  auto ch = std::make_shared<Channel>();
  ch->topic = f.topic;
  ch->topic_json = json::serialize(json::string(f.topic));
  // Falls back to ref when the frame has no join_ref; later system and close frames carry this
  // value.
  ch->join_ref = f.join_ref ? f.join_ref : f.ref;

  json::array echoed;
  const json::value* pc = nullptr;
  if (auto* config = payload.if_contains("config"); config && config->is_object())
    pc = config->as_object().if_contains("postgres_changes");
  if (pc && !pc->is_null()) {
    if (!pc->is_array()) return fail("InvalidJoinPayload: postgres_changes must be an array");
    if (pc->as_array().size() > 100) return fail("InvalidJoinPayload: too many postgres_changes bindings");
    for (const auto& b : pc->as_array()) {
      if (!b.is_object()) return fail("InvalidJoinPayload: a postgres_changes binding must be an object");
      const auto& o = b.as_object();
      auto str = [&](const char* k) -> std::optional<std::string> {
        auto* v = o.if_contains(k);
        if (v && v->is_string()) return std::string(v->as_string());
        return std::nullopt;
      };
      auto event = str("event"), schema = str("schema"), table = str("table"), filter = str("filter");
      if (!event || (*event != "*" && *event != "INSERT" && *event != "UPDATE" && *event != "DELETE"))
        return fail("Unable to subscribe to changes with given parameters: event must be *, INSERT, UPDATE or DELETE");
      if (!schema || *schema != "public")
        return fail("Unable to subscribe to changes with given parameters: only the schema public exists");
      // Server-only tables give the same answer as unknown ones.
      const catalog::Table* t = table ? hub.cat.find(*table) : nullptr;
      if (!t || t->server_only)
        return fail("Unable to subscribe to changes with given parameters: unknown table \"" + table.value_or("") + "\"");
      Binding bind{hub.next_binding_id++, *event, t, {}};
      if (filter) {
        auto parsed = parse_filter(*filter, *t);
        if (!parsed.error.empty())
          return fail("Unable to subscribe to changes with given parameters: " + parsed.error);
        bind.conditions = std::move(parsed.conditions);
      }
      json::object e{{"id", bind.id}, {"event", *event}, {"schema", *schema}, {"table", *table}};
      // The filter is echoed exactly as the client sent it, not in parsed form.
      if (auto* fv = o.if_contains("filter"); fv && !fv->is_null()) e["filter"] = *fv;
      echoed.push_back(std::move(e));
      ch->bindings.push_back(std::move(bind));
    }
  }

  std::optional<std::string> token;
  if (auto* t = payload.if_contains("access_token"); t && t->is_string()) token = std::string(t->as_string());
  try {
    // Runs only after every binding passed, and a failed token means the channel is never stored.
    ch->caller = hub.resolve(token);
    ch->token_exp = ch->caller.is_user() && token ? token_expiry(*token) : 0;
    hub.refresh(*ch, nullptr);
  } catch (const ApiError& e) {
    return fail(std::string("Unauthorized: ") + e.what());
  }

  {
    std::lock_guard lk(mu_);
    auto it = channels_.find(f.topic);
    // Rejoining a topic replaces its channel and closes the old one so that deliver skips it.
    // Because the limit is checked after this removal, a rejoin at the limit still succeeds.
    if (it != channels_.end()) {
      it->second->closed = true;
      channels_.erase(it);
    }
    if (channels_.size() >= hub.opt.max_channels) {
      reply(f, "error", {{"reason", "ChannelRateLimitReached: too many channels on this connection"}});
      return;
    }
    channels_[f.topic] = ch;
  }
  reply(f, "ok", {{"postgres_changes", std::move(echoed)}});
  // The subscribed notice goes out only when the join had bindings.
  if (!ch->bindings.empty()) {
    json::object sys{{"channel", f.topic.substr(9)},
                     {"extension", "postgres_changes"},
                     {"message", "Subscribed to PostgreSQL"},
                     {"status", "ok"}};
    send(encode_raw(ch->join_ref, std::nullopt, f.topic, "system", json::serialize(sys), vsn_));
  }
}

void HubState::deliver(const std::vector<changes::Change>& batch) {
  // Every open channel, taken once for the whole batch.
  struct Target {
    Socket* socket;
    std::shared_ptr<Channel> channel;
  };
  // Sockets and channels are taken once per batch, so a channel joined during delivery gets
  // nothing from this batch.
  std::vector<std::shared_ptr<Socket>> live;
  {
    std::lock_guard lk(mu);
    live.assign(sockets.begin(), sockets.end());
  }
  std::vector<Target> all;
  for (const auto& s : live)
    for (auto& ch : s->channels()) all.push_back({s.get(), std::move(ch)});

  // Starts empty with a no-op deleter, and read_conn acquires a connection only on first use, so a
  // batch that needs no query never takes one.
  db::ConnectionPtr conn(nullptr, [](db::Connection*) {});
  auto read_conn = [&]() -> db::Connection& {
    if (!conn) conn = engine.acquire();
    return *conn;
  };
  const auto& d = engine.dialect();
  const std::int64_t now = unix_now();

  for (const auto& change : batch) {
    // The bump happens before the table filter, so access tables count even if they are not
    // deliverable.
    if (affects_access(change.table)) ++generation;
    const catalog::Table* t = cat.find(change.table);
    if (!t || t->server_only || !t->policy) continue;
    const bool is_delete = change.type == "DELETE";
    // A delete is matched against the old row, and every other change against the new row.
    const json::object& subject = is_delete ? change.old_record : change.record;

    auto matching = [&](const Binding& b) {
      return b.table == t && (b.event == "*" || b.event == change.type) && matches(b.conditions, subject);
    };
    std::vector<Target*> targets;
    for (auto& tg : all)
      for (const auto& b : tg.channel->bindings)
        if (matching(b)) {
          // A channel is targeted once, even when several of its bindings match; the matching ids
          // are listed when the frame is built.
          targets.push_back(&tg);
          break;
        }
    if (targets.empty()) continue;

    // The event body is the same for every receiver: build it once.
    json::array columns;
    json::object record, old_record;
    for (const auto& c : t->columns) {
      if (c.hidden) continue;
      columns.push_back(json::object{{"name", c.name}, {"type", catalog::type_name(c.type)}});
      if (!is_delete)
        if (auto* v = change.record.if_contains(c.name)) record[c.name] = *v;
    }
    // For UPDATE and DELETE, old_record holds only the primary key columns, taken from the old
    // row, or from the new row when the old one is empty.
    if (change.type != "INSERT") {
      const json::object& src = change.old_record.empty() ? change.record : change.old_record;
      for (const auto& k : t->primary_key)
        if (auto* v = src.if_contains(k)) old_record[k] = *v;
    }
    json::object data{{"schema", "public"},
                      {"table", t->name},
                      {"commit_timestamp", change.commit_timestamp.empty() ? catalog::now_timestamp() : change.commit_timestamp},
                      {"type", change.type},
                      {"columns", std::move(columns)},
                      {"record", std::move(record)},
                      {"old_record", std::move(old_record)},
                      {"errors", nullptr}};
    const std::string data_json = json::serialize(data);

    // The row, as seen by one policy predicate: receivers with the same predicate share the answer.
    std::unordered_map<std::string, bool> verdicts;
    // For a live row, it selects the row back by primary key under the predicate. For a delete,
    // every column of the old row, hidden ones included, is bound as a parameter of a one-row
    // derived table. An error counts as not visible, and that verdict is cached too.
    auto visible = [&](const catalog::Predicate& pred, const std::string& key) -> bool {
      if (pred.denies_all()) return false;
      auto it = verdicts.find(key);
      if (it != verdicts.end()) return it->second;
      bool ok = false;
      try {
        db::Params params;
        std::string sql;
        if (!is_delete) {
          catalog::Predicate pk = data::by_primary_key(*t, change.record, "t");
          sql = "SELECT 1 FROM " + d.ident(t->name) + " t WHERE " + pk.sql + " AND (" + pred.sql + ")";
          params = pk.params;
        } else {
          // The row is gone: evaluate the predicate on the old row given as a one-row table.
          std::string cols;
          for (const auto& c : t->columns) {
            // Columns id and name give "? AS id, ? AS name", with names quoted by the dialect.
            cols += (cols.empty() ? "" : ", ") + std::string("? AS ") + d.ident(c.name);
            auto* v = change.old_record.if_contains(c.name);
            params.push_back(v && !v->is_null() ? catalog::to_db(c, *v) : db::Value{});
          }
          sql = "SELECT 1 FROM (SELECT " + cols + ") t WHERE (" + pred.sql + ")";
        }
        // The predicate's parameters come last, matching the order of placeholders in the SQL.
        params.insert(params.end(), pred.params.begin(), pred.params.end());
        ok = !read_conn().query(sql, params).empty();
      } catch (const std::exception& e) {
        std::cerr << "realtime: access check on " << t->name << " failed: " << e.what() << "\n";
        ok = false;
      }
      verdicts.emplace(key, ok);
      return ok;
    };

    std::vector<Target*> receivers;
    for (Target* tg : targets) {
      Channel& ch = *tg->channel;
      if (ch.closed) continue;
      bool expired = false, show = false;
      {
        std::lock_guard lk(ch.mu);
        // An expired token ends the channel instead of filtering its events; the close happens
        // after ch.mu is released.
        if (ch.token_exp && ch.token_exp <= now) expired = true;
        else {
          try {
            refresh(ch, &read_conn());
          } catch (const std::exception& e) {
            std::cerr << "realtime: memberships could not be loaded: " << e.what() << "\n";
            // This receiver misses only this change; the lock is released as the loop continues.
            continue;
          }
          if (ch.policy_table != t || ch.policy_generation != ch.generation) {
            ch.policy = t->policy(ch.caller, catalog::Action::select, "t");
            ch.policy_key = ch.policy.sql;
            // The predicate SQL plus each parameter's value_key, joined with 0x1f, so callers
            // whose policies differ only in parameters get separate verdicts.
            for (const auto& p : ch.policy.params) ch.policy_key += '\x1f' + value_key(p);
            ch.policy_table = t;
            ch.policy_generation = ch.generation;
          }
          show = visible(ch.policy, ch.policy_key);
        }
      }
      if (expired) {
        tg->socket->close_channel(tg->channel, "Token has expired");
        continue;
      }
      if (show) receivers.push_back(tg);
    }
    // Sending is most of the cost: spread it over the cores. Each event is out before the next
    // one starts, so every socket sees the events in commit order.
    fan_out.run(receivers.size(), [&](std::size_t from, std::size_t to) {
      // One buffer per thread, reused across receivers and events.
      thread_local std::string frame;
      for (std::size_t i = from; i < to; ++i) {
        Target* tg = receivers[i];
        const Channel& ch = *tg->channel;
        frame.clear();
        const bool v2 = tg->socket->vsn() == Vsn::v2;
        // v2 frames are the array [join_ref, ref, topic, event, payload]; v1 frames are an object
        // with those keys.
        frame += v2 ? "[null,null," : "{\"join_ref\":null,\"ref\":null,\"topic\":";
        frame += ch.topic_json;
        frame += v2 ? ",\"postgres_changes\",{\"ids\":[" : ",\"event\":\"postgres_changes\",\"payload\":{\"ids\":[";
        bool first = true;
        for (const auto& b : ch.bindings) {
          if (!matching(b)) continue;
          if (!first) frame += ',';
          first = false;
          frame += std::to_string(b.id);
        }
        frame += "],\"data\":";
        frame += data_json;
        frame += v2 ? "}]" : "}}";
        tg->socket->send(frame);
      }
    });
  }
}

Hub::Hub(db::Engine& engine, const catalog::Catalog& cat, changes::Bus& bus, TokenIdentify identify, Options opt)
    : state_(std::make_shared<HubState>(engine, cat, std::move(identify), std::move(opt))) {
  std::weak_ptr<HubState> w = state_;
  // The callback holds the state weakly, so a batch that arrives after the hub is gone is dropped.
  bus.subscribe([w](const std::vector<changes::Change>& batch) {
    if (auto s = w.lock()) s->enqueue(batch);
  });
  state_->worker = std::thread([s = state_.get()] { s->run(); });
}

Hub::~Hub() { stop(); }

// Discards queued batches; a delivery already running finishes before join returns. idle_cv is
// woken so that waiting flush calls return.
void Hub::stop() {
  {
    std::lock_guard lk(state_->qmu);
    state_->stopping = true;
    state_->queue.clear();
  }
  state_->qcv.notify_all();
  state_->idle_cv.notify_all();
  if (state_->worker.joinable()) state_->worker.join();
}

// Returns once the queue is empty and the worker is idle, or once the hub stops.
void Hub::flush() {
  std::unique_lock lk(state_->qmu);
  state_->idle_cv.wait(lk, [&] { return state_->stopping || (state_->queue.empty() && !state_->busy); });
}

std::size_t Hub::connection_count() const {
  std::lock_guard lk(state_->mu);
  return state_->sockets.size();
}

http::WsAccept Hub::acceptor() {
  std::weak_ptr<HubState> w = state_;
  return [w](const http::Request& req, std::shared_ptr<http::WsSink> sink) -> std::shared_ptr<http::WsListener> {
    auto hub = w.lock();
    if (!hub) return nullptr;
    // A missing vsn or "1.0.0" selects v1, "2.0.0" selects v2, and any other value refuses the
    // connection with a null listener.
    auto vsn_param = storage::query_param(req.query, "vsn");
    Vsn vsn;
    if (!vsn_param || *vsn_param == "1.0.0") vsn = Vsn::v1;
    else if (*vsn_param == "2.0.0") vsn = Vsn::v2;
    else return nullptr;
    if (hub->opt.require_apikey) {
      auto key = storage::query_param(req.query, "apikey");
      // The apikey query parameter wins over the header; an empty key or a mismatch refuses the
      // connection.
      std::string k = key ? *key : std::string(req.header("apikey"));
      if (k.empty() || !storage::equal_constant_time(k, hub->opt.anon_key)) return nullptr;
    }
    auto s = std::make_shared<Socket>(w, std::move(sink), vsn);
    {
      std::lock_guard lk(hub->mu);
      hub->sockets.insert(s);
    }
    return s;
  };
}

}  // namespace kt::realtime
