/*
 * Reads, shifts and writes YYYY-MM-DD dates through std::chrono; add_days and year_of answer
 * malformed input with an empty string or 0.
 */
#include "modules/finance/domain/dates.hpp"

#include <chrono>
#include <cstdio>

namespace kt::modules::finance::domain {

namespace {

// The shape is checked first, so stoi only ever sees digits; ok() then rejects impossible days,
// such as the 30th of month 02.
bool parse(std::string_view s, int& y, unsigned& m, unsigned& d) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[static_cast<std::size_t>(i)] < '0' || s[static_cast<std::size_t>(i)] > '9') return false;
  y = std::stoi(std::string(s.substr(0, 4)));
  m = static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))));
  d = static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))));
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}.ok();
}

std::string format(std::chrono::year_month_day ymd) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

std::string add_days(std::string_view date, int days) {
  int y;
  unsigned m, d;
  if (!parse(date, y, m, d)) return {};
  // Converting to sys_days lets the addition cross month and year ends, so adding 1 to the last
  // day of month 12 gives the first of month 01 of the next year.
  std::chrono::sys_days t{std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}};
  return format(std::chrono::year_month_day{t + std::chrono::days{days}});
}

std::string today_utc() {
  return format(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())});
}

int year_of(std::string_view date) {
  int y;
  unsigned m, d;
  return parse(date, y, m, d) ? y : 0;
}

}  // namespace kt::modules::finance::domain
