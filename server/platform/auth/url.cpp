#include "platform/auth/url.hpp"

#include <algorithm>
#include <cctype>

namespace kt::auth {

namespace {
// Returns -1 for any character that is not a hex digit, which callers treat as a broken escape.
int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow '%': "a%41" decodes to "aA", while "a%4" at the end returns
      // nullopt.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexv(s[i + 1]), lo = hexv(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The decoded byte can have any value, including NUL.
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  std::size_t pos = 0;
  // The <= keeps an empty query or a trailing '&' in the loop for one final empty part.
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = part.find('=');
    // Keys are compared after decoding, so "a%62=1" matches key "ab"; a part whose key does not
    // decode is skipped.
    auto k = form_decode(part.substr(0, eq));
    if (k && *k == key) {
      // A bare "flag" without '=' counts as present with an empty value.
      if (eq == std::string_view::npos) return std::string();
      // A broken escape in the matched value returns nullopt, and later parts are not searched.
      return form_decode(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> url_origin(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string host;
  std::string port;
  // A bracketed IPv6 host keeps its brackets; anything after ']' must be ':' followed by the port.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = std::string(after.substr(1));
    }
  } else {
    // The last colon separates the port, so "example.com:8080" gives the host "example.com" and
    // the port "8080".
    auto pc = authority.rfind(':');
    host = std::string(authority.substr(0, pc));
    if (pc != std::string_view::npos) port = std::string(authority.substr(pc + 1));
  }
  if (host.empty()) return std::nullopt;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  if (port.size() > 5) return std::nullopt;
  std::transform(host.begin(), host.end(), host.begin(), ::tolower);
  while (!port.empty() && port.front() == '0' && port.size() > 1) port.erase(0, 1);
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::string safe_redirect(std::string_view wanted, std::string_view public_url,
                          const std::vector<std::string>& allowed_origins) {
  std::string fallback(public_url);
  // The fallback also loses any fragment.
  auto hash = fallback.find('#');
  if (hash != std::string::npos) fallback.erase(hash);
  if (wanted.empty()) return fallback;
  auto origin = url_origin(wanted);
  if (!origin) return fallback;
  // The optionals are compared: if public_url does not parse, its nullopt never equals a parsed
  // origin.
  bool ok = origin == url_origin(public_url);
  for (const auto& a : allowed_origins)
    if (!ok && url_origin(a) == origin) ok = true;
  if (!ok) return fallback;
  std::string out(wanted);
  hash = out.find('#');
  if (hash != std::string::npos) out.erase(hash);
  return out;
}

}  // namespace kt::auth
