/*
 * Tests next_run's calendar arithmetic, and the scheduler's rule that a job never overlaps itself
 * and runs again after throwing.
 */
#include "platform/jobs/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/access/testing.hpp"

namespace kt::jobs {
namespace {

using namespace std::chrono;

Clock::time_point at(int y, int mo, int d, int h, int mi, int s = 0) {
  // Builds a UTC instant from calendar fields, starting from a sys_days day point.
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

TEST(JobSchedule, NextRun) {
  Job every{"every", minutes(5), -1, nullptr};
  Job daily{"daily", seconds(0), 3 * 60 + 30, nullptr};  // 03:30 UTC
  struct Case { const Job* job; Clock::time_point after, expect; };
  const Case cases[] = {
      {&every, at(2024, 1, 1, 10, 0), at(2024, 1, 1, 10, 5)},
      {&daily, at(2024, 1, 1, 1, 0), at(2024, 1, 1, 3, 30)},
      {&daily, at(2024, 1, 1, 3, 30), at(2024, 1, 2, 3, 30)},  // strictly after
      {&daily, at(2024, 12, 31, 23, 59), at(2025, 1, 1, 3, 30)},
      {&daily, at(2024, 2, 28, 4, 0), at(2024, 2, 29, 3, 30)},
  };
  for (const auto& c : cases) EXPECT_EQ(next_run(*c.job, c.after), c.expect);
}

TEST(JobScheduler, RunsOnceAtATimeAndSurvivesFailures) {
  testing::TestDb db([](Registry&) {});
  changes::Bus bus;
  Registry reg;
  std::atomic<int> slow_runs{0}, failing_runs{0};
  std::atomic<bool> release{false};
  reg.job(Job{"slow", seconds(1), -1, [&](JobContext&) {
                ++slow_runs;
                while (!release) std::this_thread::sleep_for(milliseconds(5));
              }});
  reg.job(Job{"failing", seconds(1), -1, [&](JobContext& ctx) {
                ++failing_runs;
                ctx.transaction(false, [](Context&) -> boost::json::value { throw std::runtime_error("boom"); });
              }});
  Scheduler s(*db.engine, reg, bus);
  auto t0 = Clock::now();
  // The constructor made each job due one second after its own now, which is at or just before t0,
  // so nothing is due at t0 yet.
  s.run_due(t0);  // nothing due yet
  EXPECT_EQ(slow_runs + failing_runs, 0);
  // Both jobs launch here, and each becomes due again at t0+3s.
  s.run_due(t0 + seconds(2));
  std::this_thread::sleep_for(milliseconds(100));
  s.run_due(t0 + seconds(4));  // the slow job is still running: no second copy
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(slow_runs, 1);
  // The failing job threw inside its transaction at t0+2s, was logged, and launched again at
  // t0+4s.
  EXPECT_EQ(failing_runs, 2);  // failed, and ran again at its next turn
  release = true;
  s.wait_idle();
  // After the release and the join, the slow job is idle and overdue, so it runs a second time.
  s.run_due(t0 + seconds(6));
  s.wait_idle();
  EXPECT_EQ(slow_runs, 2);
}

}  // namespace
}  // namespace kt::jobs
