/*
 * Table-driven tests of the bridge allow-list and of the opener's URL filter. The granted list
 * checks one operation at a time. The refused list mixes operations outside the list with near
 * misses: changes of case, spacing, separator, prefix and suffix. The opener cases cover each
 * allowed scheme, an uppercase scheme, schemes outside the list, URLs that are only a bare scheme,
 * and URLs with leading space.
 */
#include "core/permissions.hpp"

#include <gtest/gtest.h>

namespace kt::host {
namespace {

TEST(Permissions, GrantedOperationsPass) {
  // Each operation is streamed into the failure message, so a missing grant names itself in the
  // test output.
  for (const char* op :
       {"plugin:app|name", "plugin:app|version", "plugin:app|identifier", "plugin:app|bundle_type",
        "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:image|new", "plugin:menu|append", "plugin:tray|set_tooltip", "plugin:resources|close",
        "plugin:path|join", "plugin:path|normalize", "plugin:window|show", "plugin:window|hide",
        "plugin:window|unminimize", "plugin:window|set_focus", "plugin:window|close", "plugin:window|destroy",
        "plugin:window|is_visible", "plugin:window|inner_size", "plugin:window|cursor_position",
        "plugin:window|internal_toggle_maximize", "plugin:webview|get_all_webviews",
        "plugin:webview|internal_toggle_devtools", "plugin:notification|is_permission_granted",
        "plugin:notification|request_permission", "plugin:notification|notify", "plugin:opener|open_url",
        "plugin:opener|reveal_item_in_dir", "plugin:os|hostname", "plugin:process|exit", "plugin:process|restart",
        "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
        "plugin:updater|download_and_install", "plugin:autostart|is_enabled", "plugin:autostart|enable",
        "plugin:autostart|disable"})
    EXPECT_TRUE(is_granted(op)) << op;
}

// Near misses such as "plugin:window|showx", "plugin:windows|show", a trailing space and "PLUGIN:"
// show that a granted operation must match a whole entry exactly, not as a prefix and not ignoring
// case; the empty string must also be refused.
TEST(Permissions, EverythingElseIsRefused) {
  for (const char* op :
       {"plugin:window|set_title", "plugin:window|set_size", "plugin:window|set_fullscreen",
        "plugin:window|set_always_on_top", "plugin:window|create", "plugin:webview|create_webview_window",
        "plugin:webview|set_webview_size", "plugin:os|platform", "plugin:os|arch", "plugin:opener|open_path",
        "plugin:shell|execute", "plugin:fs|read_file", "plugin:fs|write_file", "plugin:http|fetch",
        "plugin:process|kill", "plugin:updater|uninstall", "plugin:autostart|enable_all",
        "plugin:window|", "plugin:|show", "plugin:window", "window|show", "PLUGIN:window|show",
        "plugin:window|show ", "plugin:window|showx", "plugin:windows|show", ""})
    EXPECT_FALSE(is_granted(op)) << op;
}

TEST(Permissions, OpenerPatterns) {
  struct Case { const char* url; bool ok; };
  for (auto c : {Case{"https://example.org/a", true}, Case{"http://example.org", true},
                 Case{"HTTPS://EXAMPLE.ORG", true}, Case{"mailto:a@b.de", true}, Case{"tel:+49301234", true},
                 Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false}, Case{"ftp://x", false},
                 Case{"smb://server/share", false}, Case{"kontorra://app/index.html", false},
                 Case{"https://", false}, Case{"mailto:", false}, Case{"httpx://x", false},
                 Case{" https://example.org", false}, Case{"", false}})
    EXPECT_EQ(opener_allows(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace kt::host
