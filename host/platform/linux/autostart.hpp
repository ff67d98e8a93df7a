#pragma once
#include "platform/platform.hpp"

namespace kt::host {
// XDG autostart entry <config>/autostart/<app id>.desktop, starting the program without arguments.
class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::string config_dir, std::string app_id, std::string executable);
  bool is_enabled() override;
  bool enable() override;
  bool disable() override;
  std::string entry_path() const;
  std::string entry_text() const;

 private:
  std::string config_dir_, app_id_, executable_;
};
// Quotes a path for the Exec key of a desktop entry.
std::string desktop_exec_quote(const std::string& path);
}  // namespace kt::host
