#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt::host {
// Semantic version: MAJOR.MINOR.PATCH[-pre.release][+build]; build metadata does not order.
struct Version {
  unsigned long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 like strcmp.
int compare_versions(const Version& a, const Version& b);
}  // namespace kt::host
