/*
 * Table-driven unit tests for the pure document rules, each feeding cases into one helper and
 * printing the input when a case fails. They pin the boundaries callers rely on: the retention
 * lock ends at 00:00 UTC of its day, retain_until only moves later, timestamps carry six fraction
 * digits, size_text stops at GB, and trash_days falls back to 30 for anything outside 1..3650 or
 * not text.
 */
#include "modules/documents/rules.hpp"

#include <gtest/gtest.h>

namespace kt::modules::documents {
namespace {

TEST(Retention, LockedUntilTheDayBegins) {
  struct Case {
    const char* until;
    const char* today;
    bool locked;
  } cases[] = {
      {"2034-12-31", "2026-12-16", true},
      {"2026-12-17", "2026-12-16", true},   // tomorrow
      {"2026-12-16", "2026-12-16", false},  // from 00:00 UTC of the day on
      {"2026-12-15", "2026-12-16", false},
      {"", "2026-12-16", false},
      {"kaputt", "2026-12-16", false},
      {"2027-02-30", "2026-12-16", false},  // not a date: locks nothing, the column refuses it anyway
  };
  // The until value is streamed into the failure message so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(retention_locked(c.until, c.today), c.locked) << c.until;
}

TEST(Retention, RetainUntilOnlyMovesLater) {
  EXPECT_FALSE(retain_until_change_problem("", std::nullopt));
  EXPECT_FALSE(retain_until_change_problem("", std::string("2034-12-31")));
  EXPECT_FALSE(retain_until_change_problem("2034-12-31", std::string("2034-12-31")));
  EXPECT_FALSE(retain_until_change_problem("2034-12-31", std::string("2035-01-01")));
  auto earlier = retain_until_change_problem("2034-12-31", std::string("2034-12-30"));
  ASSERT_TRUE(earlier);
  EXPECT_NE(earlier->find("31.12.2034"), std::string::npos);
  // Clearing a set date is refused both as nullopt and as an empty string.
  EXPECT_TRUE(retain_until_change_problem("2034-12-31", std::nullopt));
  EXPECT_TRUE(retain_until_change_problem("2034-12-31", std::string("")));
}

TEST(Retention, LockMessage) {
  EXPECT_EQ(lock_message("2034-12-31"), "Aufbewahrungspflichtig bis 31.12.2034 (§147 AO). Löschen ist gesperrt.");
}

TEST(Retention, UtcDayAndTimestamp) {
  using namespace std::chrono;
  // Five microseconds after the last whole second of the year checks the zero-padded fraction; one
  // second later checks the rollover to the next year.
  Clock::time_point t = sys_days{year{2026} / 12 / 31} + hours(23) + minutes(59) + seconds(59) + microseconds(5);
  EXPECT_EQ(utc_day(t), "2026-12-31");
  EXPECT_EQ(timestamp_of(t), "2026-12-31T23:59:59.000005+00:00");
  EXPECT_EQ(utc_day(t + seconds(1)), "2027-01-01");
}

TEST(SizeText, Units) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {{0, "—"}, {-5, "—"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
               {5 * 1024 * 1024, "5.0 MB"}, {3LL * 1024 * 1024 * 1024, "3.0 GB"}, {2048LL * 1024 * 1024 * 1024, "2048.0 GB"}};
  // The last case shows GB is the largest unit: 2048 GiB is not shown as TB.
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

TEST(TrashDays, SettingWithFallback) {
  namespace json = boost::json;
  struct Case {
    json::value value;
    int days;
  } cases[] = {{nullptr, 30}, {"7", 7}, {"1", 1}, {"0", 30}, {"3650", 3650}, {"3651", 30},
               {"-3", 30},   {"7 Tage", 30}, {"", 30}, {7, 30}};
  for (const auto& c : cases) {
    json::object s;
    // A null case leaves the key out to test the missing setting; the final case stores the JSON
    // number 7, which falls back to 30 because only text is read.
    if (!c.value.is_null()) s["papierkorb_tage"] = c.value;
    EXPECT_EQ(trash_days(s), c.days) << json::serialize(c.value);
  }
}

TEST(Settings, ViewKeysAndCategories) {
  for (const char* k : {"files", "mail", "shop_orders", "a-b", "X1"}) EXPECT_TRUE(valid_view_key(k)) << k;
  for (const char* k : {"", "a b", "ä", "a/b", "x\"y"}) EXPECT_FALSE(valid_view_key(k)) << k;
  // 65 characters is one over the limit.
  EXPECT_FALSE(valid_view_key(std::string(65, 'a')));
  for (const char* k : {"mail_papierkorb", "mail_spam", "ki_nutzung", "benachrichtigungen"})
    EXPECT_TRUE(known_retention_category(k));
  EXPECT_FALSE(known_retention_category("auftraege"));
}

}  // namespace
}  // namespace kt::modules::documents
