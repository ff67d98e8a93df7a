#pragma once
// Calendar dates as "YYYY-MM-DD" text.
#include <string>
#include <string_view>

namespace kt::modules::finance::domain {

std::string add_days(std::string_view date, int days);  // empty when the date is malformed
std::string today_utc();
int year_of(std::string_view date);  // 0 when malformed

}  // namespace kt::modules::finance::domain
