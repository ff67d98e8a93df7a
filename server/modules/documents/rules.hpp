#pragma once
// Pure rules of the document store: statutory retention, the trash period, size text.
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kt::modules::documents {

using Clock = std::chrono::system_clock;

// "YYYY-MM-DD" of the UTC day `t` falls on.
std::string utc_day(Clock::time_point t);
// Canonical stored timestamp ("YYYY-MM-DDTHH:MM:SS.ffffff+00:00") of `t`.
std::string timestamp_of(Clock::time_point t);

// A file is locked while its retain_until day (read as 00:00 UTC) has not begun, i.e. while
// `today` (UTC) is before it. An empty or malformed date locks nothing.
bool retention_locked(std::string_view retain_until, std::string_view today);

// Why retain_until may not change from `old_value` (empty = none) to `new_value` (nullopt =
// cleared), or nullopt when the change is allowed: it may be set, kept or moved later, never
// moved earlier or cleared.
std::optional<std::string> retain_until_change_problem(std::string_view old_value,
                                                       const std::optional<std::string>& new_value);

// "31.12.2034" for "2034-12-31".
std::string german_date(std::string_view iso_date);
// The refusal text for a locked file.
std::string lock_message(std::string_view retain_until);

// "—" for 0; otherwise B, KB, MB, GB with one decimal above bytes ("1.5 KB").
std::string size_text(std::int64_t bytes);

// Days a record stays in the trash: workspace setting `papierkorb_tage` (text), default 30,
// accepted 1..3650; anything else falls back to the default.
constexpr int kDefaultTrashDays = 30;
int trash_days(const boost::json::object& settings);

// Longest period of an auto-deletion rule (100 years).
constexpr std::int64_t kMaxRuleDays = 36500;

// Retention categories offered for auto-deletion rules.
bool known_retention_category(std::string_view kategorie);

// Keys of the `modules` object (view names): 1–64 characters of a–z, A–Z, 0–9, "_" and "-".
bool valid_view_key(std::string_view key);

}  // namespace kt::modules::documents
