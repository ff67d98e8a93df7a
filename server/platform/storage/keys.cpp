/*
 * Checks object keys, splits them into workspace and file name, builds and checks expiring link
 * tokens, parses multipart uploads and query strings, and formats download headers; none of it
 * touches storage or the clock. A token is an expiry plus an HMAC over bucket, key and expiry,
 * checked with the constant-time comparison and canonical base64url decoding from the crypto
 * helpers. header_param serves both the boundary of the Content-Type header and the name and
 * filename of each part, and query_param hands its values to form_decode.
 */
#include "platform/storage/keys.hpp"

#include <cctype>

#include "platform/storage/crypto.hpp"

namespace kt::storage {

namespace {
// Byte-wise ASCII lowercasing, used to compare header and parameter names without regard to case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower((unsigned char)c));
  return out;
}
// Strips spaces and tabs at both ends and a carriage return at the end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
// Parameter of a header value such as `form-data; name=""; filename="a.pdf"`.
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  // Everything before the first ';', such as the media type or "form-data", is never read as a
  // parameter.
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) return std::nullopt;
    pos = semi + 1;
    std::string_view rest = trim(value.substr(pos));
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    // The whole parameter name is compared, so a search for "name" does not match "filename".
    if (lower(trim(rest.substr(0, eq))) != lower(name)) continue;
    std::string_view v = trim(rest.substr(eq + 1));
    // Quoted value: a backslash keeps the next character literally, and a missing closing quote
    // gives nullopt. `name=""` yields an empty string, not absence.
    if (!v.empty() && v.front() == '"') {
      std::string out;
      for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) { out += v[++i]; continue; }
        if (v[i] == '"') return out;
        out += v[i];
      }
      return std::nullopt;
    }
    // An unquoted value ends at the next ';', so `boundary=XyZ; charset=x` gives "XyZ".
    std::size_t end = v.find(';');
    return std::string(trim(v.substr(0, end)));
  }
  return std::nullopt;
}
}  // namespace

// Checks run in a fixed order and the first failure supplies the message. Bytes at or above 0x80
// pass, so UTF-8 names such as "März" are accepted.
std::optional<std::string> key_problem(std::string_view key) {
  if (key.empty()) return "The object key is empty";
  if (key.size() > 1024) return "The object key is too long";
  if (key.front() == '/') return "The object key must be relative";
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7F) return "The object key contains a control character";
    if (c == '\\') return "The object key contains a backslash";
    if (c == '?' || c == '#') return "The object key contains '?' or '#'";
  }
  // Walks every '/'-separated segment; a trailing slash leaves an empty last segment, so
  // "ws1/a.pdf/" is refused here.
  std::size_t start = 0;
  while (true) {
    std::size_t slash = key.find('/', start);
    std::string_view seg = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty()) return "The object key has an empty path segment";
    if (seg == "." || seg == "..") return "The object key contains a '.' or '..' segment";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Reached only by keys that passed the segment checks; "a.pdf" is refused here for lacking a
  // workspace segment.
  if (key.find('/') == std::string_view::npos) return "The object key must begin with the workspace id";
  return std::nullopt;
}

// Without a slash the whole key is returned; keys accepted by key_problem always contain one.
std::string_view key_workspace(std::string_view key) { return key.substr(0, key.find('/')); }

std::string_view key_file_name(std::string_view key) {
  std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

namespace {
// The fields are joined by NUL bytes, which key_problem refuses in keys, so for checked keys
// moving bytes between bucket and key changes the signed message.
std::string token_message(std::string_view bucket, std::string_view key, std::int64_t exp) {
  std::string m;
  m.append(bucket).push_back('\0');
  m.append(key).push_back('\0');
  m += std::to_string(exp);
  return m;
}
}  // namespace

// Expiry 1000 gives "1000." followed by the 43-character base64url text of the 32-byte MAC, so
// every character is URL-safe.
std::string sign_token(std::string_view secret, std::string_view bucket, std::string_view key, std::int64_t exp) {
  return std::to_string(exp) + "." + base64url_encode(hmac_sha256(secret, token_message(bucket, key, exp)));
}

TokenCheck check_token(std::string_view secret, std::string_view bucket, std::string_view key,
                       std::string_view token, std::int64_t now) {
  std::size_t dot = token.find('.');
  // At most 12 digits keeps exp below 10^12, so the accumulation cannot overflow int64. A missing
  // dot or an empty expiry before it is malformed.
  if (dot == std::string_view::npos || dot == 0 || dot > 12) return TokenCheck::malformed;
  std::int64_t exp = 0;
  for (char c : token.substr(0, dot)) {
    if (c < '0' || c > '9') return TokenCheck::malformed;
    exp = exp * 10 + (c - '0');
  }
  // Only canonical base64url is accepted, so each MAC has exactly one token spelling.
  auto mac = base64url_decode(token.substr(dot + 1));
  if (!mac) return TokenCheck::malformed;
  // The signature is checked before the expiry, so expired is reported only for tokens this secret
  // signed; a forged or altered token is bad_signature whatever its date.
  if (!equal_constant_time(*mac, hmac_sha256(secret, token_message(bucket, key, exp)))) return TokenCheck::bad_signature;
  // Expiry is exclusive: a token with exp 1000 is valid at now 999 and expired at now 1000.
  if (exp <= now) return TokenCheck::expired;
  return TokenCheck::ok;
}

std::optional<UploadPart> parse_multipart(std::string_view ct, std::string_view body) {
  auto boundary = header_param(ct, "boundary");
  // A boundary that is missing, empty or longer than 200 characters makes the body unparsable.
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  const std::string delim = "--" + *boundary;
  // Anything before the first delimiter is a preamble and is skipped.
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return std::nullopt;
  std::optional<UploadPart> with_filename;
  while (true) {
    pos += delim.size();
    // "--" right after a delimiter closes the body; nothing after it is read.
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    std::string_view head = body.substr(pos, head_end - pos);
    std::size_t data_start = head_end + 4;
    // Data ends only at CRLF followed by the full delimiter, so a line inside the data that starts
    // with "--" but names another boundary stays part of the data.
    std::size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view data = body.substr(data_start, next - data_start);

    std::optional<std::string> disposition, type;
    std::size_t hp = 0;
    // Header lines are split on CRLF; lines without ':' are ignored, and a repeated header keeps
    // its last value.
    while (hp <= head.size()) {
      std::size_t eol = head.find("\r\n", hp);
      std::string_view line = head.substr(hp, eol == std::string_view::npos ? std::string_view::npos : eol - hp);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (name == "content-disposition") disposition = value;
        else if (name == "content-type") type = value;
      }
      if (eol == std::string_view::npos) break;
      hp = eol + 2;
    }
    // Parts without a Content-Disposition header can never be chosen.
    if (disposition) {
      auto field = header_param(*disposition, "name");
      auto filename = header_param(*disposition, "filename");
      // A part with no Content-Type, or an empty one, is typed application/octet-stream.
      UploadPart part{type && !type->empty() ? *type : "application/octet-stream", std::string(data)};
      // A part whose name parameter is present and empty is returned at once; otherwise the first
      // part with a filename parameter is kept as the fallback.
      if (field && field->empty()) return part;
      if (filename && !with_filename) with_filename = std::move(part);
    }
    // next points at the CRLF before the delimiter; skipping 2 bytes lands on the delimiter, which
    // the loop head then steps over.
    pos = next + 2;
  }
  // nullopt when the closing delimiter arrived but no part qualified.
  return with_filename;
}

std::string content_disposition(bool attachment, std::string_view name) {
  std::string ascii;
  for (unsigned char c : name) {
    // The ASCII fallback replaces each unsuitable byte separately, so a two-byte UTF-8 letter
    // becomes two underscores.
    if (c < 0x20 || c == 0x7F || c >= 0x80 || c == '"' || c == '\\') ascii += '_';
    else ascii += char(c);
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string ext;
  for (unsigned char c : name) {
    // filename* percent-encodes every byte outside letters, digits and ".-_~": a space becomes
    // %20, and each byte of a UTF-8 letter becomes its own escape.
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') ext += char(c);
    else {
      ext += '%';
      ext += hex[c >> 4];
      ext += hex[c & 15];
    }
  }
  return std::string(attachment ? "attachment" : "inline") + "; filename=\"" + ascii + "\"; filename*=UTF-8''" + ext;
}

std::optional<std::string> form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') out += ' ';
    else if (c == '%') {
      // A '%' needs two hex digits after it; "a%4" and "%zz" give nullopt rather than being kept
      // literally.
      if (i + 2 >= s.size() || !std::isxdigit((unsigned char)s[i + 1]) || !std::isxdigit((unsigned char)s[i + 2]))
        return std::nullopt;
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // The parameter name is compared raw, not decoded, and the first pair with that name wins.
    if (k == name) {
      // A bare name without '=' counts as present with an empty value.
      if (eq == std::string_view::npos) return std::string();
      // A value with a bad escape also yields nullopt, the same result as an absent parameter.
      return form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

}  // namespace kt::storage
