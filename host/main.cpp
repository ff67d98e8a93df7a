// Kontorra desktop program: one window with the embedded page, a tray icon and host services.
#include "build_config.hpp"
#include "core/csp.hpp"
#include "platform/linux/app.hpp"

#include <boost/json.hpp>

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  using namespace kt::host;
  try {
    HostConfig cfg;
#ifdef KT_HOST_PROBE_ID
    cfg.app_id = std::string(build::kAppId) + ".probe";  // never hands over to a real instance
    cfg.console_to_stdout = true;
#else
    cfg.app_id = build::kAppId;
    cfg.console_to_stdout = build::kConsoleToStdout;
#endif
    cfg.csp = content_security_policy(build::kLocalInstanceOrigin);
    cfg.dev_url = build::kDevUrl;
    if (*build::kDefaultInstanceKey)
      cfg.instance_config = boost::json::serialize(
          boost::json::object{{"url", build::kDefaultInstanceUrl}, {"anon_key", build::kDefaultInstanceKey}});
    cfg.assets = &kEmbeddedWeb;
    cfg.icons = &kEmbeddedIcons;
    return run_linux_host(cfg, argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "Das Programm konnte nicht gestartet werden: " << e.what() << "\n";
    return 1;
  }
}
