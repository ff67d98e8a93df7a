#pragma once
// Background jobs: interval and daily (UTC) schedules. Each job runs at most once at a time on a
// thread of its own; a failure is logged and the job simply runs again at its next turn.
#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/changes/change.hpp"
#include "platform/core/registry.hpp"
#include "platform/db/engine.hpp"

namespace kt::net { class Client; }

namespace kt {

struct JobContext {
  db::Engine& engine;
  const Registry& registry;
  changes::Bus& bus;
  net::Client* net = nullptr;
  std::chrono::system_clock::time_point now;
  // Runs fn in one transaction as the server; recorded changes reach the bus after commit.
  boost::json::value transaction(bool write, const std::function<boost::json::value(Context&)>& fn);
};

namespace jobs {

using Clock = std::chrono::system_clock;

// When a job is due next, strictly after `after`.
Clock::time_point next_run(const Job& job, Clock::time_point after);

class Scheduler {
 public:
  struct Options {
    std::chrono::milliseconds tick{1000};
  };
  Scheduler(db::Engine& engine, const Registry& reg, changes::Bus& bus, net::Client* net = nullptr);
  Scheduler(db::Engine& engine, const Registry& reg, changes::Bus& bus, net::Client* net, Options opt);
  ~Scheduler();

  void start();
  // Waits for running jobs to finish.
  void stop();

  // Starts every job due at `now` that is not running (the loop calls this on every tick).
  void run_due(Clock::time_point now);
  // Waits until no job is running (tests).
  void wait_idle();

 private:
  struct Slot {
    const Job* job;
    Clock::time_point due;
    std::atomic<bool> running{false};
    std::thread thread;
  };
  void launch(Slot& s, Clock::time_point now);

  db::Engine& engine_;
  const Registry& reg_;
  changes::Bus& bus_;
  net::Client* net_;
  Options opt_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread loop_;
};

}  // namespace jobs
}  // namespace kt
