/*
 * Parses an update manifest into an UpdateOffer or a ManifestError with a fixed message. The
 * version must parse; pub_date is optional but must be RFC 3339; url and signature come from the
 * platform entry when "platforms" exists, otherwise from the root. is_rfc3339 checks the date text
 * by fixed character positions.
 */
#include "core/manifest.hpp"

#include "core/version.hpp"

#include <boost/json.hpp>

#include <cctype>

namespace kt::host {
namespace {

const char* kUnreadable = "Could not fetch a valid release JSON from the remote";

// Returns -1 when the range runs past the end or holds a non-digit, so callers can range-check the
// result alone.
int digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

const boost::json::string* string_field(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

}  // namespace

// Every index read below happens only after these digit checks have shown the string is at least
// 19 characters long.
bool is_rfc3339(std::string_view s) {
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  // A seconds value of 60 is accepted for leap seconds; days are checked against the month below.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60) return false;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return false;
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows February 29, and the leap-year rule removes it otherwise, e.g. 2025-02-29
  // fails while 2024-02-29 passes.
  if (d > days[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // A dot must be followed by at least one digit, so "...34.Z" fails.
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    // The offset must be exactly "+hh:mm" and end the string; "+0200" fails because s[i+3] is a
    // digit.
    return oh >= 0 && oh <= 23 && om >= 0 && om <= 59 && s[i + 3] == ':' && i + 6 == s.size();
  }
  return false;
}

std::variant<UpdateOffer, ManifestError> parse_manifest(std::string_view json, std::string_view platform_key) {
  boost::system::error_code ec;
  auto doc = boost::json::parse(json, ec);
  const auto* root = ec ? nullptr : doc.if_object();
  const auto* version = root ? string_field(*root, "version") : nullptr;
  // An unreadable version is as useless as unreadable JSON: nothing to compare against.
  if (!version || !parse_version(*version)) return ManifestError{kUnreadable};
  UpdateOffer offer;
  offer.version = std::string(*version);
  if (auto* notes = string_field(*root, "notes")) offer.body = std::string(*notes);
  // A null pub_date counts as absent; any other non-string value is echoed in the error as
  // serialised JSON, e.g. 12.
  if (auto* date = root->if_contains("pub_date"); date && !date->is_null()) {
    auto* text = date->if_string();
    if (!text || !is_rfc3339(*text))
      return ManifestError{"invalid value for `pub_date`: " + boost::json::serialize(*date)};
    offer.date = std::string(*text);
  }
  const boost::json::object* source = root;
  // Once "platforms" is present, only the entry for this platform key is read, and a top-level url
  // is ignored.
  if (auto* platforms = root->if_contains("platforms")) {
    const auto* entry = platforms->is_object() ? platforms->get_object().if_contains(platform_key) : nullptr;
    if (!entry || !entry->is_object())
      return ManifestError{"the platform `" + std::string(platform_key) +
                           "` was not found in the response `platforms` object"};
    source = &entry->get_object();
  }
  auto* url = string_field(*source, "url");
  // An empty string counts as missing for both url and signature.
  if (!url || url->empty()) return ManifestError{"the `url` field was not set on the updater response"};
  auto* sig = string_field(*source, "signature");
  if (!sig || sig->empty()) return ManifestError{"the `signature` field was not set on the updater response"};
  offer.url = std::string(*url);
  offer.signature = std::string(*sig);
  return offer;
}

}  // namespace kt::host
