/*
 * Pure helpers for the document store. They format UTC days and stored timestamps, decide whether
 * a retain_until date still locks a file and whether a change to it is allowed, and build the
 * German refusal texts. The rest covers byte sizes, the trash period setting and view-key checks.
 * Retention checks read only the first ten characters as YYYY-MM-DD text, so plain string
 * comparison serves as date comparison, and german_date turns those days into DD.MM.YYYY for
 * messages.
 */
#include "modules/documents/rules.hpp"

#include <cstdio>
#include <ctime>

#include "platform/catalog/catalog.hpp"

namespace kt::modules::documents {

std::string utc_day(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string timestamp_of(Clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // time_point_cast truncates toward zero, so before the epoch the whole second can lie after t;
  // stepping back one second keeps micros within 0..999999.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::time_t tt = Clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

bool retention_locked(std::string_view retain_until, std::string_view today) {
  // Only the day part is read, so a value like "2034-12-31T00:00" still locks until that day;
  // anything shorter than ten characters locks nothing.
  if (retain_until.size() < 10) return false;
  std::string_view day = retain_until.substr(0, 10);
  if (!catalog::valid_date(day)) return false;
  // Both are YYYY-MM-DD, so text order is date order.
  return today < day;
}

std::optional<std::string> retain_until_change_problem(std::string_view old_value,
                                                       const std::optional<std::string>& new_value) {
  std::string_view old_day = old_value.substr(0, std::min<std::size_t>(10, old_value.size()));
  // With no earlier date, every new value is allowed, including none.
  if (old_day.empty()) return std::nullopt;
  if (!new_value || new_value->empty())
    return "Die Aufbewahrungsfrist lässt sich nicht aufheben, nur verlängern.";
  std::string_view new_day = std::string_view(*new_value).substr(0, std::min<std::size_t>(10, new_value->size()));
  // Text order on YYYY-MM-DD: old 2034-12-31 and new 2034-12-30 compare smaller, so the change is
  // refused and the message shows 31.12.2034.
  if (new_day < old_day)
    return "Die Aufbewahrungsfrist lässt sich nicht verkürzen (bisher bis " + german_date(old_day) + ").";
  return std::nullopt;
}

std::string german_date(std::string_view d) {
  if (d.size() < 10) return std::string(d);
  // Takes characters 8–9, 5–6 and 0–3, so "2034-12-31" becomes "31.12.2034"; shorter input comes
  // back unchanged.
  return std::string(d.substr(8, 2)) + "." + std::string(d.substr(5, 2)) + "." + std::string(d.substr(0, 4));
}

std::string lock_message(std::string_view retain_until) {
  return "Aufbewahrungspflichtig bis " + german_date(retain_until) + " (§147 AO). Löschen ist gesperrt.";
}

std::string size_text(std::int64_t bytes) {
  if (bytes <= 0) return "—";
  static const char* units[] = {"B", "KB", "MB", "GB"};
  double v = double(bytes);
  int u = 0;
  // Divides by 1024 until the value is below 1024 or GB is reached, so 2 TiB prints as "2048.0
  // GB".
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char buf[48];
  // Plain bytes print the exact integer with no decimal: 1023 gives "1023 B".
  if (u == 0) std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  else std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

int trash_days(const boost::json::object& settings) {
  auto* v = settings.if_contains("papierkorb_tage");
  // A JSON number such as 7 is not read; only text counts.
  if (!v || !v->is_string()) return kDefaultTrashDays;
  const auto& s = v->as_string();
  // Four digits at most keep n below 10000, so the sum cannot overflow; "3651" parses but falls
  // outside 1..3650 and yields 30.
  if (s.empty() || s.size() > 4) return kDefaultTrashDays;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultTrashDays;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 3650 ? n : kDefaultTrashDays;
}

bool known_retention_category(std::string_view k) {
  return k == "mail_papierkorb" || k == "mail_spam" || k == "ki_nutzung" || k == "benachrichtigungen";
}

bool valid_view_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kt::modules::documents
