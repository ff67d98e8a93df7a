#include "platform/jobs/scheduler.hpp"

#include <iostream>

#include "platform/db/postgres/postgres_engine.hpp"

namespace kt {

namespace json = boost::json;

json::value JobContext::transaction(bool write, const std::function<json::value(Context&)>& fn) {
  changes::Recorder rec;
  access::Caller server = access::Caller::server_caller();
  json::value out = db::with_transaction(engine, write, [&](db::Connection& conn) {
    rec.clear();
    Context ctx{server, conn, registry.catalog, rec};
    return fn(ctx);
  });
  rec.flush(bus);
  return out;
}

namespace jobs {

namespace {
constexpr std::int64_t kJobsLock = 7250019003;
}  // namespace

Clock::time_point next_run(const Job& job, Clock::time_point after) {
  using namespace std::chrono;
  if (job.daily_minute_utc >= 0) {
    auto day = floor<days>(after);
    auto at = day + minutes(job.daily_minute_utc % 1440);
    return at > after ? at : at + days(1);
  }
  auto every = job.interval.count() > 0 ? job.interval : seconds(60);
  return after + every;
}

Scheduler::Scheduler(db::Engine& engine, const Registry& reg, changes::Bus& bus, net::Client* net)
    : Scheduler(engine, reg, bus, net, Options{}) {}

Scheduler::Scheduler(db::Engine& engine, const Registry& reg, changes::Bus& bus, net::Client* net, Options opt)
    : engine_(engine), reg_(reg), bus_(bus), net_(net), opt_(opt) {
  auto now = Clock::now();
  for (const auto& j : reg_.jobs) {
    auto s = std::make_unique<Slot>();
    s->job = &j;
    s->due = next_run(j, now);
    slots_.push_back(std::move(s));
  }
}

Scheduler::~Scheduler() { stop(); }

void Scheduler::start() {
  std::lock_guard lk(mu_);
  if (loop_.joinable()) return;
  stopping_ = false;
  loop_ = std::thread([this] {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      lk.unlock();
      run_due(Clock::now());
      lk.lock();
      cv_.wait_for(lk, opt_.tick, [&] { return stopping_; });
    }
  });
}

void Scheduler::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  wait_idle();
}

void Scheduler::wait_idle() {
  for (auto& s : slots_)
    if (s->thread.joinable()) s->thread.join();
}

void Scheduler::run_due(Clock::time_point now) {
  // Servers sharing one PostgreSQL database: only the holder of the jobs lock runs the schedule;
  // the lock goes with its session, so another server takes over when the holder dies.
  if (auto* pg = dynamic_cast<db::postgres::PgEngine*>(&engine_); pg && !slots_.empty() &&
      !pg->hold_advisory_lock(kJobsLock))
    return;
  for (auto& s : slots_) {
    if (s->due > now || s->running) continue;
    launch(*s, now);
  }
}

void Scheduler::launch(Slot& s, Clock::time_point now) {
  if (s.thread.joinable()) s.thread.join();  // the previous run has finished (running is false)
  s.running = true;
  // The next turn counts from now: a job that overran does not run twice in a row to catch up.
  s.due = next_run(*s.job, now);
  s.thread = std::thread([this, &s, now] {
    try {
      JobContext ctx{engine_, reg_, bus_, net_, now};
      s.job->fn(ctx);
    } catch (const std::exception& e) {
      std::cerr << "job " << s.job->name << " failed: " << e.what() << " (runs again at its next turn)\n";
    } catch (...) {
      std::cerr << "job " << s.job->name << " failed (runs again at its next turn)\n";
    }
    s.running = false;
  });
}

}  // namespace jobs
}  // namespace kt
