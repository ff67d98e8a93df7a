// The bridge operations the main window's page may call; everything else is refused.
#pragma once
#include <string_view>

namespace kt::host {
bool is_granted(std::string_view operation);
// URL patterns of the opener: mailto:*, tel:*, http://*, https://* (scheme case-insensitive).
bool opener_allows(std::string_view url);
}  // namespace kt::host
