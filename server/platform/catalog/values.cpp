// Conversion of client values into stored values, with the strict validation and the
// canonical forms every engine relies on (text order of timestamps = time order).
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/catalog/catalog.hpp"

namespace kt::catalog {
namespace {

// These are the type names used in client error messages. They differ from type_name, for example
// "bigint" instead of "int8".
std::string_view message_type(Type t) {
  switch (t) {
    case Type::uuid: return "uuid";
    case Type::text: return "text";
    case Type::integer: return "bigint";
    case Type::decimal: return "numeric";
    case Type::boolean: return "boolean";
    case Type::date: return "date";
    case Type::timestamp: return "timestamp with time zone";
    case Type::json: return "json";
  }
  return "text";
}

// Builds a 400 error with code 22P02 that quotes the rejected text verbatim.
ApiError invalid(Type t, std::string_view text) {
  return ApiError(400, "22P02",
                  "invalid input syntax for type " + std::string(message_type(t)) + ": \"" + std::string(text) + "\"");
}

bool digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Checks bounds before reading, so a short string fails instead of being read past its end.
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The caller must have checked with digits() first, because this does no validation.
int num(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// 2000 is a leap year and 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be between 1 and 12. valid_date checks this before calling.
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Days since 1970-01-01 (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so the leap day falls at the end of
  // the computed year. For example, 1970-01-01 becomes y = 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4 × 146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil. A day count of 0 gives 1970-01-01, and negative counts give
// earlier dates.
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

std::string format_micros(std::int64_t us) {
  // Floor division keeps the fraction and the time of day non-negative. For example, us = −1 gives
  // secs = −1 and frac = 999999, which is 1969-12-31T23:59:59.999999.
  std::int64_t secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
  int frac = static_cast<int>(us - secs * 1000000);
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int sod = static_cast<int>(secs - days * 86400);
  int y, m, d;
  civil_from_days(days, y, m, d);
  char buf[96];  // room for any int, so the compiler sees no truncation
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d+00:00", y, m, d, sod / 3600, sod / 60 % 60,
                sod % 60, frac);
  return buf;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // One leading '+' is accepted. A second one makes the input invalid.
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow or trailing characters reject the whole text. from_text tells the two apart.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "-?digits(.digits)?" → canonical text: no leading zeros, no "+", "-0" → "0"; the scale
// (trailing fraction digits) is kept as written, like numeric does.
std::optional<std::string> canonical_decimal(std::string_view s) {
  bool neg = false;
  // The sign is stripped first and applied again only to nonzero results. "-0.00" becomes "0.00".
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  auto dot = s.find('.');
  std::string_view ip = s.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // Rejects "", "-" and "." because there are no digits on either side.
  if (ip.empty() && fp.empty()) return std::nullopt;
  if (!all_digits(ip) || !all_digits(fp)) return std::nullopt;
  if (dot != std::string_view::npos && fp.empty() && ip.empty()) return std::nullopt;
  while (ip.size() > 1 && ip.front() == '0') ip.remove_prefix(1);
  std::string out = ip.empty() ? "0" : std::string(ip);
  if (!fp.empty()) out += "." + std::string(fp);
  bool zero = out.find_first_not_of("0.") == std::string::npos;
  if (neg && !zero) out.insert(out.begin(), '-');
  return out;
}

// Validates and canonicalises text for one column type. Every rejection throws ApiError 400, so
// callers always get either a value to bind or an error for the client.
db::Value from_text(const Column& c, std::string_view text) {
  switch (c.type) {
    case Type::text: return std::string(text);
    case Type::uuid: {
      if (!valid_uuid(text)) throw invalid(c.type, text);
      std::string out(text);
      // Hex digits are lowercased so that uuids compare equal in text.
      for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return out;
    }
    case Type::integer: {
      auto v = parse_int(text);
      if (!v) {
        std::string_view t = text;
        if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
        // A text made only of digits is too large for bigint (22003). Anything else is a syntax
        // error (22P02). For example, "99999999999999999999" is out of range while "12a" is
        // invalid.
        if (!t.empty() && all_digits(t))
          throw ApiError(400, "22003", "value \"" + std::string(text) + "\" is out of range for type bigint");
        throw invalid(c.type, text);
      }
      return *v;
    }
    case Type::boolean:
      // Only the exact words are accepted, so "TRUE", "1" and "t" are rejected.
      if (text == "true") return true;
      if (text == "false") return false;
      throw invalid(c.type, text);
    case Type::decimal: {
      auto d = canonical_decimal(text);
      if (!d) throw invalid(c.type, text);
      return *d;
    }
    case Type::date:
      if (!valid_date(text)) throw invalid(c.type, text);
      // valid_date already forces YYYY-MM-DD, so the text is stored as written.
      return std::string(text);
    case Type::timestamp: {
      auto ts = normalize_timestamp(text);
      if (!ts) throw invalid(c.type, text);
      return *ts;
    }
    case Type::json: {
      boost::system::error_code ec;
      auto v = json::parse(text, ec);
      if (ec) throw invalid(c.type, text);
      // The text is parsed and reserialised, so whitespace differences do not reach storage.
      return json::serialize(v);
    }
  }
  throw invalid(c.type, text);
}

}  // namespace

bool valid_uuid(std::string_view s) {
  // Requires the 8-4-4-4-12 layout with hyphens at fixed positions. Any case of hex is allowed
  // here, and from_text lowercases it.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool valid_date(std::string_view s) {
  if (s.size() != 10 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
    return false;
  int y = num(s, 0, 4), m = num(s, 5, 2), d = num(s, 8, 2);
  // Rejects day 0, month 13, year 0000 and dates like 2023-02-29.
  return y >= 1 && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

std::optional<std::string> normalize_timestamp(std::string_view s) {
  // The date part is mandatory. The time, the seconds, the fraction and the offset are each
  // optional, so "2024-05-01" alone means midnight UTC.
  if (s.size() < 10 || !valid_date(s.substr(0, 10))) return std::nullopt;
  int y = num(s, 0, 4), mo = num(s, 5, 2), d = num(s, 8, 2);
  int h = 0, mi = 0, sec = 0;
  std::int64_t frac_us = 0;
  std::size_t i = 10;
  if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ')) {
    ++i;
    // Hours and minutes must be "HH:MM". The i + 2 bound makes sure the colon exists before it is
    // read.
    if (!digits(s, i, 2) || i + 2 >= s.size() || s[i + 2] != ':' || !digits(s, i + 3, 2)) return std::nullopt;
    h = num(s, i, 2);
    mi = num(s, i + 3, 2);
    i += 5;
    if (i < s.size() && s[i] == ':') {
      if (!digits(s, i + 1, 2)) return std::nullopt;
      sec = num(s, i + 1, 2);
      i += 3;
      if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        std::size_t n = i - start;
        if (n == 0) return std::nullopt;
        // Microsecond precision, the 7th digit rounds half up.
        for (std::size_t k = 0; k < 6; ++k) frac_us = frac_us * 10 + (k < n ? s[start + k] - '0' : 0);
        if (n > 6 && s[start + 6] >= '5') ++frac_us;
      }
    }
    // A leap second such as :60 is rejected.
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  }
  int off = 0;  // seconds east of UTC
  if (i < s.size()) {
    char c = s[i];
    if (c == 'Z' || c == 'z') {
      ++i;
    } else if (c == '+' || c == '-') {
      if (!digits(s, i + 1, 2)) return std::nullopt;
      int oh = num(s, i + 1, 2), om = 0;
      i += 3;
      if (i < s.size() && s[i] == ':') {
        if (!digits(s, i + 1, 2)) return std::nullopt;
        om = num(s, i + 1, 2);
        i += 3;
      } else if (digits(s, i, 2)) {
        om = num(s, i, 2);
        i += 2;
      }
      if (oh > 15 || om > 59) return std::nullopt;
      off = (oh * 3600 + om * 60) * (c == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  // Trailing text after the offset rejects the whole value.
  if (i != s.size()) return std::nullopt;
  // Subtracting the offset converts to UTC. For example, 12:00 at +02:00 is 7200 seconds east,
  // which gives 10:00.
  std::int64_t secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - off;
  std::int64_t us = secs * 1000000 + frac_us;
  std::string out = format_micros(us);
  // Canonical output is exactly 32 characters. A value shifted past year 9999 becomes longer and
  // is rejected. A value shifted into year 0000 or earlier is also rejected.
  if (out.size() != 32 || out[0] == '-' || out.compare(0, 4, "0000") == 0) return std::nullopt;
  return out;
}

std::string now_timestamp() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return format_micros(us);
}

namespace {
// Bumped in a forked child, whose copy of a thread's pool must not be handed out again.
std::atomic<unsigned> g_fork_generation{0};
// Registers, during static initialisation, a child-side fork handler that increments the
// generation.
const bool g_fork_hook = [] {
  pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
  return true;
}();
}  // namespace

std::string new_uuid() {
  // Random bytes from the CSPRNG fetched 32 ids at a time (one call into OpenSSL's locked
  // generator per id cost more than the rest of the id); each byte is handed out once.
  thread_local unsigned char pool[16 * 32];
  // Starting at the end forces a refill on a thread's first call.
  thread_local std::size_t used = sizeof pool;
  thread_local unsigned generation = 0;
  (void)g_fork_hook;
  unsigned now_generation = g_fork_generation.load(std::memory_order_relaxed);
  // The pool is refilled when it is exhausted, or when a fork happened since the last fill, so
  // parent and child never hand out the same bytes.
  if (used == sizeof pool || generation != now_generation) {
    if (RAND_bytes(pool, sizeof pool) != 1) throw std::runtime_error("random generator failed");
    used = 0;
    generation = now_generation;
  }
  unsigned char b[16];
  std::memcpy(b, pool + used, sizeof b);
  // The handed-out bytes are zeroed in the pool.
  std::memset(pool + used, 0, sizeof b);
  used += sizeof b;
  // Sets the version nibble to 4 and the variant bits to 10, giving a random (version 4) uuid.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  char out[36];
  std::size_t n = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[n++] = '-';
    out[n++] = hex[b[i] >> 4];
    out[n++] = hex[b[i] & 0xF];
  }
  return std::string(out, n);
}

db::Value text_to_db(const Column& c, std::string_view text) { return from_text(c, text); }

db::Value to_db(const Column& c, const json::value& v) {
  // JSON null becomes the null parameter for every type. Whether the column may be null is left to
  // the database.
  if (v.is_null()) return std::monostate{};
  // A JSON string in a json column is that string, not JSON text to parse.
  if (c.type == Type::json) return json::serialize(v);
  // Strings for all other types take the same validation as query-string text.
  if (v.is_string()) return from_text(c, v.get_string());
  switch (c.type) {
    case Type::text:
    case Type::json: return json::serialize(v);
    case Type::boolean:
      if (v.is_bool()) return v.get_bool();
      break;
    case Type::integer:
      if (v.is_int64()) return v.get_int64();
      if (v.is_uint64()) {
        if (v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.get_uint64());
        throw ApiError(400, "22003", "value \"" + json::serialize(v) + "\" is out of range for type bigint");
      }
      if (v.is_double()) {
        double d = v.get_double();
        // Integral doubles such as 3.0 are accepted. 3.5 falls through to the 22P02 error, and
        // values beyond the int64 range get 22003.
        if (std::isfinite(d) && d == std::floor(d)) {
          if (d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) return static_cast<std::int64_t>(d);
          throw ApiError(400, "22003", "value \"" + json::serialize(v) + "\" is out of range for type bigint");
        }
      }
      break;
    case Type::decimal:
      if (v.is_int64()) return std::to_string(v.get_int64());
      if (v.is_uint64()) return std::to_string(v.get_uint64());
      if (v.is_double() && std::isfinite(v.get_double())) {
        // Shortest text that reads back as the same double, in plain notation.
        char buf[400];
        // Fixed notation never produces an exponent, so 1e21 becomes digits followed by zeros,
        // which canonical_decimal accepts.
        auto r = std::to_chars(buf, buf + sizeof buf, v.get_double(), std::chars_format::fixed);
        if (r.ec == std::errc()) {
          auto d = canonical_decimal(std::string_view(buf, r.ptr - buf));
          if (d) return *d;
        }
      }
      break;
    default: break;
  }
  // Other JSON kinds reach this point, such as an object for an integer or a number for a uuid.
  // The serialised JSON is quoted in the error.
  throw invalid(c.type, json::serialize(v));
}

void apply_defaults(const Table& t, json::object& row, bool only_absent) {
  for (const auto& c : t.columns) {
    if (c.def.kind == Default::none) continue;
    auto it = row.find(c.name);
    // With only_absent, any present key is left alone, even a null. Otherwise only absent keys and
    // JSON nulls get the default.
    if (it != row.end() && (only_absent || !it->value().is_null())) continue;
    switch (c.def.kind) {
      case Default::uuid: row[c.name] = new_uuid(); break;
      case Default::now: row[c.name] = now_timestamp(); break;
      case Default::today: {
        // The firm's calendar day: the server's local time zone, like CURRENT_DATE.
        std::time_t tt = std::time(nullptr);
        std::tm tm{};
        // Uses the server's local calendar day, unlike now_timestamp, which is UTC.
        localtime_r(&tt, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
        row[c.name] = buf;
        break;
      }
      case Default::literal: row[c.name] = c.def.value; break;
      case Default::none: break;
    }
  }
}

}  // namespace kt::catalog
