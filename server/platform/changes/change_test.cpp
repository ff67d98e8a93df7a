/*
 * Checks that a Recorder hands its collected changes once to every Bus listener, with the commit
 * timestamp filled in at publish, and that clearing it first leaves nothing to publish.
 */
#include "platform/changes/change.hpp"

#include <gtest/gtest.h>

namespace kt::changes {
namespace {

TEST(Changes, RecorderFlushesOnceToEveryListener) {
  Bus bus;
  std::vector<std::vector<Change>> a, b;
  bus.subscribe([&](const std::vector<Change>& cs) { a.push_back(cs); });
  bus.subscribe([&](const std::vector<Change>& cs) { b.push_back(cs); });
  Recorder rec;
  rec.add({"contacts", "INSERT", {{"id", "1"}}, {}, ""});
  rec.add({"contacts", "DELETE", {}, {{"id", "2"}}, ""});
  rec.flush(bus);
  // The first flush swaps pending_ out, so this flush passes an empty vector, which publish drops
  // before calling any listener.
  rec.flush(bus);  // nothing pending: no second event
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(a[0].size(), 2u);
  EXPECT_EQ(a[0][1].type, "DELETE");
  // Each change was added with an empty timestamp, so a non-empty one proves publish stamped it.
  EXPECT_FALSE(a[0][0].commit_timestamp.empty());
  EXPECT_TRUE(rec.pending().empty());
}

TEST(Changes, ClearedRecorderPublishesNothing) {
  Bus bus;
  int calls = 0;
  bus.subscribe([&](const std::vector<Change>&) { ++calls; });
  Recorder rec;
  rec.add({"t", "UPDATE", {}, {}, ""});
  rec.clear();
  rec.flush(bus);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kt::changes
