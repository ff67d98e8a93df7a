/*
 * Manages the per-user XDG autostart entry. enable writes a desktop file under
 * config_dir/autostart, named after the app id. disable deletes that file, and is_enabled reads it
 * back. The Exec line runs the stored executable path, quoted so that spaces and special
 * characters survive both escaping layers.
 */
#include "platform/linux/autostart.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kt::host {

XdgAutostart::XdgAutostart(std::string config_dir, std::string app_id, std::string executable)
    : config_dir_(std::move(config_dir)), app_id_(std::move(app_id)), executable_(std::move(executable)) {}

std::string XdgAutostart::entry_path() const { return config_dir_ + "/autostart/" + app_id_ + ".desktop"; }

std::string desktop_exec_quote(const std::string& path) {
  // Exec quoting escapes " ` $ \ with a backslash; the desktop-entry string escape then doubles
  // every backslash once more.
  std::string q = "\"";
  for (char c : path) {
    // A quote, backtick or dollar is preceded by two backslashes; a backslash gets three more, so
    // a\b comes out as a, four backslashes, b.
    if (c == '"' || c == '`' || c == '$') q += "\\\\";
    if (c == '\\') q += "\\\\\\";
    q += c;
  }
  return q + "\"";
}

std::string XdgAutostart::entry_text() const {
  return "[Desktop Entry]\nType=Application\nName=Kontorra\nComment=Kontorra beim Anmelden starten\nExec=" +
         desktop_exec_quote(executable_) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

bool XdgAutostart::is_enabled() {
  std::ifstream in(entry_path());
  if (!in) return false;
  std::string line;
  bool exec = false;
  while (std::getline(in, line)) {
    // A Hidden=true or autostart-enabled=false line switches the entry off wherever it appears;
    // lines must match exactly.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    exec = exec || line.rfind("Exec=", 0) == 0;
  }
  return exec;
}

bool XdgAutostart::enable() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(entry_path()).parent_path(), ec);
  // Writing a temporary file and renaming it over the entry leaves readers either the old entry or
  // the complete new one.
  std::string tmp = entry_path() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << entry_text();
    if (!out.flush()) return false;
  }
  fs::rename(tmp, entry_path(), ec);
  return !ec;
}

bool XdgAutostart::disable() {
  std::error_code ec;
  // Removing an absent entry sets no error code, so disabling twice succeeds.
  std::filesystem::remove(entry_path(), ec);
  return !ec;
}

}  // namespace kt::host
