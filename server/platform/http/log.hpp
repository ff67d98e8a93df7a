#pragma once
// Operator log: one line per event on stderr, "2025-01-31T12:00:00Z INFO message".
// Never pass a token, password, link or key into these functions.
#include <string_view>

namespace kt::log {

enum class Level { debug, info, warn, error, off };

void set_level(Level min);  // lines below `min` are dropped (default info)
Level level();
void write(Level lvl, std::string_view message);

inline void debug(std::string_view m) { write(Level::debug, m); }
inline void info(std::string_view m) { write(Level::info, m); }
inline void warn(std::string_view m) { write(Level::warn, m); }
inline void error(std::string_view m) { write(Level::error, m); }

}  // namespace kt::log
