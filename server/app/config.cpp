/*
 * Builds a Settings value for the server from built-in defaults, a JSON config file and the
 * command-line words, and derives the public URL from it. parse_args splits the words into
 * positional words, repeatable valued options and flags, following an ArgSpec. load_config_file
 * overlays the keys of the file onto a Settings, and apply_args then overlays the parsed options,
 * so the command line is applied last. Both overlays share parse_listen, parse_size and
 * parse_unsigned, and every malformed value becomes a UsageError. apply_args also checks the log
 * level and the URL scheme on the merged values, which load_config_file does not check, so it must
 * run after the file is loaded.
 */
#include "app/config.hpp"

#include <boost/json.hpp>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace kt::app {

namespace json = boost::json;

std::string Settings::effective_public_url() const {
  if (!public_url.empty()) {
    std::string u = public_url;
    while (u.size() > 1 && u.back() == '/') u.pop_back();
    return u;
  }
  std::string h = host;
  if (h == "0.0.0.0" || h == "::") h = "127.0.0.1";
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port);
}

namespace {

// from_chars accepts no sign and no leading space, so "-1", " 5" and "12x" all fail. The whole
// text must be consumed, and the value may not exceed max: "65536" with max 65535 throws. Empty
// text is rejected explicitly.
unsigned long long parse_unsigned(const std::string& text, const std::string& what, unsigned long long max) {
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > max)
    throw UsageError("invalid " + what + ": '" + text + "'");
  return v;
}

}  // namespace

// Splits at the last colon so that IPv6 literals keep their inner colons: "[::1]:9000" gives host
// "::1" and port 9000. Both outputs are written only after the port has parsed, so a failure
// leaves host and port unchanged.
void parse_listen(const std::string& text, std::string& host, unsigned short& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) throw UsageError("--listen expects HOST:PORT, got '" + text + "'");
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // An empty host (":7000") and "localhost" both become 127.0.0.1.
  if (h.empty()) h = "127.0.0.1";
  if (h == "localhost") h = "127.0.0.1";
  port = static_cast<unsigned short>(parse_unsigned(text.substr(colon + 1), "port in --listen", 65535));
  host = h;
}

// A K, M or G suffix in either case multiplies by 1024, 1024² or 1024³. The cap passed to
// parse_unsigned is 2^40 divided by the multiplier, so the product never passes 2^40 bytes. For
// example "10M" gives digits "10" and a multiplier of 1048576, which is 10485760. A bare "M"
// leaves no digits and throws, and "12Q" keeps its Q and fails in parse_unsigned.
std::size_t parse_size(const std::string& text, const std::string& what) {
  std::string digits = text;
  unsigned long long mult = 1;
  if (!digits.empty()) {
    char last = static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
    if (last == 'K') mult = 1024;
    if (last == 'M') mult = 1024 * 1024;
    if (last == 'G') mult = 1024ULL * 1024 * 1024;
    if (mult != 1) digits.pop_back();
  }
  unsigned long long v = parse_unsigned(digits, what, (1ULL << 40) / mult);
  if (v == 0) throw UsageError("invalid " + what + ": must be greater than 0");
  return static_cast<std::size_t>(v * mult);
}

// Returns the last value, so a repeated single-valued option is last-wins. A name with no values
// gives nullopt.
std::optional<std::string> Args::get(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> Args::all(const std::string& name) const {
  auto it = options.find(name);
  return it == options.end() ? std::vector<std::string>{} : it->second;
}

bool Args::flag(const std::string& name) const {
  auto it = flags.find(name);
  return it != flags.end() && it->second;
}

// An empty value such as "--name=" also counts as missing.
std::string Args::need(const std::string& name) const {
  auto v = get(name);
  if (!v || v->empty()) throw UsageError("missing --" + name);
  return *v;
}

// Unknown names throw instead of being ignored, so a typo on the command line stops the run.
Args parse_args(const std::vector<std::string>& words, const ArgSpec& spec) {
  Args a;
  auto has = [](const std::vector<std::string>& list, const std::string& n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Words shorter than three characters, or not starting with "--", are positional. The
    // exception is any other word beginning with '-', such as "-d" or a bare "--", which throws. A
    // lone "-" stays positional.
    if (w.size() < 3 || w.compare(0, 2, "--") != 0) {
      if (w.size() > 1 && w[0] == '-' && w != "-") throw UsageError("unknown option '" + w + "'");
      a.positional.push_back(w);
      continue;
    }
    std::string name = w.substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first '=', so a value may itself contain '='.
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Flags are checked first, so a name listed both as a flag and as a valued option acts as a
    // flag.
    if (has(spec.flags, name)) {
      if (inline_value) throw UsageError("--" + name + " takes no value");
      a.flags[name] = true;
    } else if (has(spec.with_value, name)) {
      if (inline_value) {
        a.options[name].push_back(*inline_value);
      } else {
        // The next word is taken as the value even when it begins with "--": "--data --overwrite"
        // stores "--overwrite" as the data value.
        if (i + 1 >= words.size()) throw UsageError("--" + name + " needs a value");
        a.options[name].push_back(words[++i]);
      }
    } else {
      throw UsageError("unknown option '--" + name + "'");
    }
  }
  return a;
}

namespace {

// A missing or null key keeps the fallback, while a number or a boolean throws instead of being
// converted.
std::string str_of(const json::object& o, const char* key, const std::string& fallback) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_string()) throw UsageError(std::string("config.json: \"") + key + "\" must be a string");
  return std::string(v->as_string());
}

// A single string is accepted as a one-element list, and every element of an array must be a
// string.
std::vector<std::string> list_of(const json::object& o, const char* key, std::vector<std::string> fallback) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return fallback;
  if (v->is_string()) return {std::string(v->as_string())};
  if (!v->is_array()) throw UsageError(std::string("config.json: \"") + key + "\" must be a list of strings");
  std::vector<std::string> out;
  for (auto& e : v->as_array()) {
    if (!e.is_string()) throw UsageError(std::string("config.json: \"") + key + "\" must be a list of strings");
    out.emplace_back(e.as_string());
  }
  return out;
}

}  // namespace

// A file that cannot be opened is skipped silently and s stays untouched. Text that is not valid
// JSON, or not an object, throws. Every key is checked against the known list before any value is
// applied, so one unknown key rejects the whole file and changes nothing.
void load_config_file(const std::filesystem::path& file, Settings& s) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  json::value v = json::parse(ss.str(), ec);
  if (ec || !v.is_object()) throw UsageError(file.string() + " is not a JSON object");
  const auto& o = v.as_object();
  static const char* known[] = {"listen", "public_url", "allowed_origins", "redirect_origins", "body_limit",
                                "threads", "smtp_url", "smtp_user", "mail_from", "net_allowed_hosts",
                                "diagnostics", "access_log", "log_level", "database", "web_dir", "invitation_days"};
  for (auto& kv : o) {
    if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return kv.key() == k; }))
      throw UsageError(file.string() + ": unknown setting \"" + std::string(kv.key()) + "\"");
  }
  // An empty "listen" string is ignored rather than parsed.
  if (auto l = str_of(o, "listen", ""); !l.empty()) parse_listen(l, s.host, s.port);
  s.public_url = str_of(o, "public_url", s.public_url);
  s.allowed_origins = list_of(o, "allowed_origins", s.allowed_origins);
  s.redirect_origins = list_of(o, "redirect_origins", s.redirect_origins);
  // body_limit takes a positive integer of bytes or a suffixed string passed through parse_size.
  // Zero, negative numbers, fractions and booleans all throw.
  if (auto* b = o.if_contains("body_limit")) {
    if (b->is_int64() && b->as_int64() > 0) s.body_limit = static_cast<std::size_t>(b->as_int64());
    else if (b->is_string()) s.body_limit = parse_size(std::string(b->as_string()), "body_limit");
    else throw UsageError("config.json: \"body_limit\" must be a positive number of bytes");
  }
  // Only a JSON integer from 0 to 256 is accepted; the string "4" throws.
  if (auto* t = o.if_contains("threads")) {
    if (!t->is_int64() || t->as_int64() < 0 || t->as_int64() > 256)
      throw UsageError("config.json: \"threads\" must be a number from 0 to 256");
    s.threads = static_cast<int>(t->as_int64());
  }
  s.smtp_url = str_of(o, "smtp_url", s.smtp_url);
  s.smtp_user = str_of(o, "smtp_user", s.smtp_user);
  s.mail_from = str_of(o, "mail_from", s.mail_from);
  s.net_allowed_hosts = list_of(o, "net_allowed_hosts", s.net_allowed_hosts);
  // Both keys share one boolean check, and the conditional expression picks which field receives
  // the value.
  for (const char* key : {"diagnostics", "access_log"}) {
    if (auto* b = o.if_contains(key)) {
      if (!b->is_bool()) throw UsageError(std::string("config.json: \"") + key + "\" must be true or false");
      (std::string(key) == "diagnostics" ? s.diagnostics : s.access_log) = b->as_bool();
    }
  }
  s.log_level = str_of(o, "log_level", s.log_level);
  s.database = str_of(o, "database", s.database);
  // An empty web_dir keeps the current value instead of clearing it.
  if (auto w = str_of(o, "web_dir", ""); !w.empty()) s.web_dir = w;
  if (auto* d = o.if_contains("invitation_days")) {
    if (!d->is_int64() || d->as_int64() < 1 || d->as_int64() > 365)
      throw UsageError("config.json: \"invitation_days\" must be a number from 1 to 365");
    s.invitation_days = static_cast<int>(d->as_int64());
  }
}

// Only options that were given override anything. A repeatable origin option replaces the whole
// list from the file as soon as it appears once. The flags can only switch diagnostics on and the
// access log off.
void apply_args(const Args& a, Settings& s) {
  if (auto l = a.get("listen")) parse_listen(*l, s.host, s.port);
  if (auto u = a.get("public-url")) s.public_url = *u;
  if (auto origins = a.all("allow-origin"); !origins.empty()) s.allowed_origins = origins;
  if (auto origins = a.all("redirect-origin"); !origins.empty()) s.redirect_origins = origins;
  if (auto b = a.get("body-limit")) s.body_limit = parse_size(*b, "--body-limit");
  // parse_unsigned caps threads at 256. For invitation-days, 0 passes the cap of 365 and is
  // rejected just below.
  if (auto t = a.get("threads")) s.threads = static_cast<int>(parse_unsigned(*t, "--threads", 256));
  if (auto l = a.get("log-level")) s.log_level = *l;
  if (auto d = a.get("database")) s.database = *d;
  if (auto w = a.get("web-dir")) s.web_dir = *w;
  if (auto d = a.get("invitation-days")) {
    s.invitation_days = static_cast<int>(parse_unsigned(*d, "--invitation-days", 365));
    if (s.invitation_days < 1) throw UsageError("--invitation-days must be at least 1");
  }
  if (a.flag("diagnostics")) s.diagnostics = true;
  if (a.flag("no-access-log")) s.access_log = false;
  // Runs on the merged result, so a bad log_level coming from the config file is caught here too.
  if (s.log_level != "debug" && s.log_level != "info" && s.log_level != "warn" && s.log_level != "error")
    throw UsageError("log level must be debug, info, warn or error");
  // rfind(prefix, 0) can only match at position 0, so it is a prefix test.
  if (!s.public_url.empty() && s.public_url.rfind("http://", 0) != 0 && s.public_url.rfind("https://", 0) != 0)
    throw UsageError("public URL must start with http:// or https://");
}

}  // namespace kt::app
