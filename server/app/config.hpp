#pragma once
// Settings of one instance: defaults, then DATA/config.json, then the command line (wins).
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kt::app {

// Wrong usage by the operator: printed, exit code 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A well-formed command that names something that is not there (or already is): exit code 2,
// without the usage text.
struct BadArgument : UsageError {
  using UsageError::UsageError;
};

struct Settings {
  std::filesystem::path data_dir = "data";
  std::string host = "127.0.0.1";
  unsigned short port = 54321;
  std::string public_url;                       // empty = http://HOST:PORT
  std::vector<std::string> allowed_origins;     // CORS; empty = every origin
  std::vector<std::string> redirect_origins;    // further origins mail links may lead to
  std::size_t body_limit = 10 * 1024 * 1024;
  int threads = 0;
  std::string smtp_url, smtp_user, mail_from;  // the SMTP password comes from DATA/secrets/smtp_password
  std::vector<std::string> net_allowed_hosts;   // outbound requests to these hosts pass the private-address guard
  bool diagnostics = false;                     // registers the diag-* functions (contract tests only)
  bool access_log = true;
  std::string log_level = "info";
  std::filesystem::path web_dir;                // the built page; empty = <program>/../web/dist or ./web/dist
  int invitation_days = 7;                      // how long a mailed invitation link holds
  std::string database;                         // libpq conninfo: PostgreSQL instead of DATA/kontorra.db (may hold a password: never logged)

  std::string effective_public_url() const;
};

// "HOST:PORT", "[::1]:PORT" or ":PORT".
void parse_listen(const std::string& text, std::string& host, unsigned short& port);

// Command line split into positional words and options. Options are "--name value",
// "--name=value" or, for flags, "--name". Repeatable options keep every value.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> options;
  std::map<std::string, bool> flags;

  std::optional<std::string> get(const std::string& name) const;  // last value
  std::vector<std::string> all(const std::string& name) const;
  bool flag(const std::string& name) const;
  // Throws UsageError naming the option when it is missing.
  std::string need(const std::string& name) const;
};

struct ArgSpec {
  std::vector<std::string> with_value;  // option names without "--"
  std::vector<std::string> flags;
};

Args parse_args(const std::vector<std::string>& words, const ArgSpec& spec);

// Applies DATA/config.json (if present) and then the command line to `s`. Throws UsageError for
// a malformed file or value.
void load_config_file(const std::filesystem::path& file, Settings& s);
void apply_args(const Args& a, Settings& s);

std::size_t parse_size(const std::string& text, const std::string& what);

}  // namespace kt::app
