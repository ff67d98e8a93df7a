#pragma once
// Number patterns of the number ranges: placeholders {YYYY}, {YY}, {NNNNN}, {NNNN}, {NNN}.
#include <cstdint>
#include <string>
#include <string_view>

namespace kt::modules::finance::domain {

// The six built-in document kinds.
bool builtin_kind(std::string_view kind);
// Default pattern of a new range of a built-in kind. Every kind has its own prefix, so ranges
// with separate counters never produce the same number.
std::string default_pattern(std::string_view kind);
// Default pattern of a workspace-defined kind without one.
inline constexpr std::string_view kCustomKindPattern = "DOC-{YYYY}-{NNNN}";

// Replaces the first occurrence of each placeholder, longest counter first, so that {NNNN}
// is never consumed by {NNN}. A counter longer than its padding is written in full.
std::string format_number(std::string_view pattern, int year, std::int64_t counter);
// Does the pattern contain a counter placeholder?
bool has_counter(std::string_view pattern);

}  // namespace kt::modules::finance::domain
