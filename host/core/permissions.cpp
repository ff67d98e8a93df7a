/*
 * Decides which bridge commands the host allows and which URLs the opener may hand to the system.
 * is_granted splits a "plugin:<area>|<operation>" name and looks the operation up in a fixed table
 * of allowed areas and operations. opener_allows accepts only a few schemes, compared without
 * regard to case.
 */
#include "core/permissions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace kt::host {
namespace {

// One area's plugin name and its allowed operation names, matched exactly.
struct Area {
  std::string_view plugin;
  std::initializer_list<std::string_view> ops;
};

// Exact list; no wildcards, so a new operation is refused until someone adds it here.
const Area kGranted[] = {
    {"app", {"name", "version", "identifier", "bundle_type", "framework_version", "supports_multiple_windows",
             "register_listener", "remove_listener"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
              "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
              "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon"}},
    {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
              "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
    {"resources", {"close"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
              "is_absolute"}},
    {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                "cursor_position", "theme", "is_always_on_top", "internal_toggle_maximize", "show", "hide",
                "unminimize", "set_focus", "close", "destroy"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"notification", {"is_permission_granted", "request_permission", "notify", "register_action_types",
                      "register_listener", "cancel", "get_pending", "remove_active", "get_active",
                      "check_permissions", "show", "batch", "list_channels", "delete_channel",
                      "create_channel", "permission_state"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"os", {"hostname"}},
    {"process", {"exit", "restart"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
    {"autostart", {"is_enabled", "enable", "disable"}},
};

}  // namespace

bool is_granted(std::string_view op) {
  // "plugin:<area>|<operation>"
  constexpr std::string_view prefix = "plugin:";
  // Names without the prefix or without a '|' are refused. For example, "plugin:window|show" gives
  // area window and operation show, which the table grants.
  if (op.substr(0, prefix.size()) != prefix) return false;
  op.remove_prefix(prefix.size());
  auto bar = op.find('|');
  if (bar == std::string_view::npos) return false;
  auto plugin = op.substr(0, bar), name = op.substr(bar + 1);
  // An unknown area, or an operation not listed under its area, is refused.
  for (const auto& a : kGranted)
    if (a.plugin == plugin) return std::find(a.ops.begin(), a.ops.end(), name) != a.ops.end();
  return false;
}

bool opener_allows(std::string_view url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += char(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view p : {"mailto:", "tel:", "http://", "https://"})
    if (lower.compare(0, p.size(), p) == 0) return url.size() > p.size();
  return false;
}

}  // namespace kt::host
