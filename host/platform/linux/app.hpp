#pragma once
#include "core/assets.hpp"

#include <string>

namespace kt::host {

struct HostConfig {
  std::string app_id;
  std::string title = "Kontorra";
  int width = 1400, height = 900, min_width = 900, min_height = 600;
  std::string background = "#09090B";
  std::string start_page = "index.html";
  std::string csp;
  std::string dev_url;  // non-empty: load the page from a development server
  const AssetTable* assets = nullptr;
  const AssetTable* icons = nullptr;
  std::string instance_config;  // body of /kontorra-config.json (default instance); empty: not served
  bool console_to_stdout = false;  // probe builds: the page's console lines reach the tests
};

// Runs the program; returns the exit code. Throws on a failed start.
int run_linux_host(const HostConfig& config, int argc, char** argv);

}  // namespace kt::host
