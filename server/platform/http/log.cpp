/*
 * Writes filtered, timestamped lines to stderr. write drops messages below the atomically held
 * minimum level and formats a UTC timestamp with milliseconds. It then replaces control characters
 * with spaces and emits the whole line under a mutex, so concurrent writers don't interleave.
 */
#include "platform/http/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace kt::log {

namespace {
std::atomic<Level> g_level{Level::info};
std::mutex g_mu;

const char* name(Level l) {
  switch (l) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: break;
  }
  return "";
}
}  // namespace

void set_level(Level min) { g_level = min; }
Level level() { return g_level; }

void write(Level lvl, std::string_view message) {
  // Level::off works only as a threshold; a message tagged off is never written.
  if (lvl < g_level.load() || lvl == Level::off) return;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Milliseconds since the epoch modulo 1000 give the fraction of the current second; a count
  // ending in 123 prints as ".123".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  // Control characters would let a request forge extra log lines.
  std::string line;
  line.reserve(message.size() + 48);
  line.append(stamp).append(" ").append(name(lvl)).append(" ");
  // Every byte below 0x20, newline and tab included, becomes a space, so each call yields exactly
  // one line. The unsigned cast lets bytes 0x80 and above, such as UTF-8, pass through unchanged.
  for (char c : message) line.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  line.push_back('\n');
  // The line is built before the lock, so only the write and the flush are serialised.
  std::lock_guard lock(g_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kt::log
