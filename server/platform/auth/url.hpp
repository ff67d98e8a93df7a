#pragma once
// Query strings, URL building and the redirect check for mail links.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt::auth {

// application/x-www-form-urlencoded decoding ("+" is a space); nullopt on a broken escape.
std::optional<std::string> form_decode(std::string_view s);
// First value of `key` in a raw query string, decoded.
std::optional<std::string> query_param(std::string_view query, std::string_view key);
// Percent-encodes everything except A-Z a-z 0-9 - . _ ~
std::string url_encode(std::string_view s);

// "scheme://host[:port]" in canonical form (lower case, default port dropped) of an http(s)
// URL, or nullopt when it is not one (userinfo, control characters and backslashes refused).
std::optional<std::string> url_origin(std::string_view url);

// `wanted` if it is an http(s) URL on the public URL's origin or on one of `allowed_origins`,
// else `public_url`. Any fragment is dropped: the session travels in the fragment.
std::string safe_redirect(std::string_view wanted, std::string_view public_url,
                          const std::vector<std::string>& allowed_origins);

}  // namespace kt::auth
