#pragma once
// The commands of kontorra-server. Each returns the process exit code; UsageError → 2.
#include <string>
#include <vector>

namespace kt::app {

int run_command(const std::vector<std::string>& words);
std::string usage_text();

}  // namespace kt::app
