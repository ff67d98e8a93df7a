/*
 * Tests register_operations through the bridge using fake window, notifier, autostart and system
 * services that record what they are asked to do. The Ops fixture wires these fakes into
 * HostServices and makes run_async run work inline. It also drains the system's posted tasks after
 * each request, so synchronous and async commands are checked the same way. The tests cover
 * refused and unbuilt commands, window, process and OS calls, URL opening, notifications,
 * autostart, listener counting and an update check that offers nothing, plus the tray click and
 * show logic.
 */
#include "core/operations.hpp"

#include "core/tray_logic.hpp"

#include <gtest/gtest.h>

namespace kt::host {
namespace {

// Records each call by name. fail makes show, hide, unminimize and focus return false, so callers
// that ignore the result can be tested.
struct FakeWindow : MainWindow {
  std::vector<std::string> calls;
  bool fail = false;
  bool show() override { calls.push_back("show"); return !fail; }
  bool hide() override { calls.push_back("hide"); return !fail; }
  bool unminimize() override { calls.push_back("unminimize"); return !fail; }
  bool focus() override { calls.push_back("focus"); return !fail; }
  void request_close() override { calls.push_back("close"); }
  void destroy() override { calls.push_back("destroy"); }
  bool is_visible() const override { return true; }
  bool is_minimized() const override { return false; }
  bool is_maximized() const override { return false; }
  bool is_focused() const override { return true; }
  void toggle_maximize() override { calls.push_back("toggle_maximize"); }
  std::string title() const override { return "Kontorra"; }
  void inner_size(int& w, int& h) const override { w = 1400; h = 900; }
  double scale_factor() const override { return 1; }
  void toggle_devtools() override {}
};
struct FakeNotifier : Notifier {
  bool allow = true;
  std::vector<std::pair<std::string, std::string>> shown;
  bool granted() override { return allow; }
  std::string request_permission() override { return allow ? "granted" : "denied"; }
  bool show(const std::string& t, const std::string& b) override { shown.emplace_back(t, b); return true; }
};
struct FakeAutostart : Autostart {
  bool on = false;
  bool is_enabled() override { return on; }
  bool enable() override { on = true; return true; }
  bool disable() override { on = false; return true; }
};
// post only queues the task. The fixture runs the queue after each request, standing in for the
// main loop.
struct FakeSystem : System {
  std::vector<std::function<void()>> queue;
  std::vector<std::string> opened;
  int exited = -1;
  bool restarted = false;
  void post(std::function<void()> fn) override { queue.push_back(std::move(fn)); }
  void exit(int code) override { exited = code; }
  void restart() override { restarted = true; }
  bool open_url(const std::string& u) override { opened.push_back(u); return true; }
  std::string hostname() override { return "buero-pc"; }
  // Returns a fixed path rather than the test binary's own location.
  std::string executable_path() override { return "/nonexistent/kontorra-desktop"; }
};

class Ops : public ::testing::Test {
 protected:
  FakeWindow win;
  FakeNotifier notifier;
  FakeAutostart autostart;
  FakeSystem sys;
  PageListeners listeners;
  Bridge bridge;
  void SetUp() override {
    // Aggregate order follows HostServices: the five services, an empty fetch, the endpoint, an
    // empty update key, the platform key and an empty run_async. fetch and run_async are set just
    // below.
    HostServices s{&win, &notifier, &autostart, &sys, &listeners, {}, "https://d/latest.json", "", "linux-x86_64", {}};
    // Every fetch returns the same small manifest; the update test expects it to yield no offer.
    s.fetch = [](const std::string&) -> std::variant<Fetched, FetchError> {
      return Fetched{R"({"version":"0.8.94","url":"u","signature":"s"})"};
    };
    // Work runs inline, but its reply still goes through sys.post, so the reply arrives only when
    // call drains the queue.
    s.run_async = [](std::function<void()> fn) { fn(); };
    register_operations(bridge, s);
  }
  // Sends one JSON request, runs the posted tasks, then expects exactly one reply. If none came,
  // it returns a failure so the test can continue.
  BridgeResult call(const std::string& json) {
    std::optional<BridgeResult> got;
    int replies = 0;
    bridge.handle(json, [&](BridgeResult r) { got = std::move(r); ++replies; });
    // The index loop re-reads the size on each pass, so tasks queued while draining also run.
    for (size_t i = 0; i < sys.queue.size(); ++i) sys.queue[i]();
    sys.queue.clear();
    EXPECT_EQ(replies, 1) << json;
    return got.value_or(BridgeResult::failure("no reply"));
  }
};

TEST_F(Ops, RefusedOperationsRejectWithoutSideEffects) {
  for (const char* cmd : {"plugin:window|set_title", "plugin:window|set_size", "plugin:shell|execute",
                          "plugin:fs|read_file", "plugin:os|platform", "plugin:opener|open_path"}) {
    // Extra arguments such as path must not matter: the refusal names only the command.
    auto r = call(std::string(R"({"cmd":")") + cmd + R"(","args":{"label":"main","value":"x","path":"/"}})");
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.error, std::string("Nicht erlaubt: ") + cmd);
  }
  // No fake was touched, so the refused commands had no side effects.
  EXPECT_TRUE(win.calls.empty());
  EXPECT_TRUE(sys.opened.empty());
  // An empty object, non-JSON text and a non-object args value all fail instead of reaching a
  // handler.
  EXPECT_FALSE(call("{}").ok);
  EXPECT_FALSE(call("nonsense").ok);
  EXPECT_FALSE(call(R"({"cmd":"plugin:window|hide","args":5})").ok);
}

TEST_F(Ops, GrantedButUnbuiltOperationsSayUnavailable) {
  auto r = call(R"({"cmd":"plugin:menu|new"})");
  EXPECT_FALSE(r.ok);
  // plugin:menu|new is granted by the permission table but has no registered handler.
  EXPECT_EQ(r.error, "Nicht verfügbar: plugin:menu|new");
}

TEST_F(Ops, RegisteringOutsideThePermissionSetIsAnError) {
  // on_sync throws logic_error for a command that the permission table refuses.
  EXPECT_THROW(bridge.on_sync("plugin:window|set_title", [](auto&) { return BridgeResult::success(); }),
               std::logic_error);
}

TEST_F(Ops, WindowProcessAndOs) {
  EXPECT_TRUE(call(R"({"cmd":"plugin:window|hide","args":{"label":"main"}})").ok);
  EXPECT_TRUE(call(R"({"cmd":"plugin:window|show"})").ok);
  EXPECT_TRUE(call(R"({"cmd":"plugin:window|unminimize"})").ok);
  EXPECT_TRUE(call(R"({"cmd":"plugin:window|set_focus"})").ok);
  EXPECT_TRUE(call(R"({"cmd":"plugin:window|close"})").ok);
  // The recorded calls come in the same order as the requests.
  EXPECT_EQ(win.calls, (std::vector<std::string>{"hide", "show", "unminimize", "focus", "close"}));
  EXPECT_EQ(call(R"({"cmd":"plugin:os|hostname"})").value, "buero-pc");
  EXPECT_EQ(call(R"({"cmd":"plugin:window|title"})").value, "Kontorra");
  call(R"({"cmd":"plugin:process|exit","args":{"code":0}})");
  EXPECT_EQ(sys.exited, 0);
  call(R"({"cmd":"plugin:process|restart"})");
  EXPECT_TRUE(sys.restarted);
}

TEST_F(Ops, OpenerOnlyOpensAllowedSchemes) {
  EXPECT_TRUE(call(R"({"cmd":"plugin:opener|open_url","args":{"url":"https://example.org"}})").ok);
  EXPECT_TRUE(call(R"({"cmd":"plugin:opener|open_url","args":{"url":"mailto:info@example.org"}})").ok);
  // The file, javascript and smb schemes and the empty URL are refused before the system opens
  // anything.
  for (const char* u : {"file:///etc/passwd", "javascript:alert(1)", "smb://x/y", ""})
    EXPECT_FALSE(call(std::string(R"({"cmd":"plugin:opener|open_url","args":{"url":")") + u + "\"}}").ok) << u;
  EXPECT_FALSE(call(R"({"cmd":"plugin:opener|reveal_item_in_dir","args":{"path":"/etc"}})").ok);
  // Only the two allowed URLs reached open_url.
  EXPECT_EQ(sys.opened, (std::vector<std::string>{"https://example.org", "mailto:info@example.org"}));
}

TEST_F(Ops, NotificationsAndAutostart) {
  EXPECT_EQ(call(R"({"cmd":"plugin:notification|request_permission"})").value, "granted");
  EXPECT_TRUE(call(R"({"cmd":"plugin:notification|notify","args":{"options":{"title":"T","body":"B"}}})").ok);
  EXPECT_TRUE(call(R"({"cmd":"plugin:notification|notify","args":{"title":"Nur Titel"}})").ok);
  notifier.allow = false;
  // With permission withdrawn the notifier is not called, so shown keeps two entries.
  EXPECT_FALSE(call(R"({"cmd":"plugin:notification|notify","args":{"title":"X"}})").ok);
  EXPECT_EQ(notifier.shown.size(), 2u);
  // The options form passes both title and body.
  EXPECT_EQ(notifier.shown[0], (std::pair<std::string, std::string>{"T", "B"}));

  EXPECT_EQ(call(R"({"cmd":"plugin:autostart|is_enabled"})").value, false);
  EXPECT_TRUE(call(R"({"cmd":"plugin:autostart|enable"})").ok);
  EXPECT_EQ(call(R"({"cmd":"plugin:autostart|is_enabled"})").value, true);
  EXPECT_TRUE(call(R"({"cmd":"plugin:autostart|disable"})").ok);
  EXPECT_EQ(call(R"({"cmd":"plugin:autostart|is_enabled"})").value, false);
}

TEST_F(Ops, CloseListenersAreCounted) {
  EXPECT_TRUE(call(R"({"cmd":"plugin:event|listen","args":{"event":"close-requested","handler":3}})").ok);
  EXPECT_TRUE(call(R"({"cmd":"plugin:event|listen","args":{"event":"other","handler":4}})").ok);
  EXPECT_EQ(listeners.count("close-requested"), 1);
  // Removal goes by eventId; the event field is not used.
  EXPECT_TRUE(call(R"({"cmd":"plugin:event|unlisten","args":{"event":"close-requested","eventId":3}})").ok);
  EXPECT_EQ(listeners.count("close-requested"), 0);
  EXPECT_EQ(listeners.count("other"), 1);
}

TEST_F(Ops, UpdaterCheckWithCurrentVersionOffersNothing) {
  auto r = call(R"({"cmd":"plugin:updater|check"})");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  // No offer exists, so rid 42 is unknown to both download and install.
  EXPECT_FALSE(call(R"({"cmd":"plugin:updater|download","args":{"rid":42}})").ok);
  EXPECT_FALSE(call(R"({"cmd":"plugin:updater|install","args":{"rid":42}})").ok);
}

TEST(TrayLogic, OnlyReleasedPrimaryClickShows) {
  using E = TrayPointerEvent;
  struct Case { E e; bool shows; };
  // Only a click with the primary button released shows the window. A pressed button, other
  // buttons and other event kinds do not.
  for (auto c : {Case{{E::click, PointerButton::primary, ButtonState::released}, true},
                 Case{{E::click, PointerButton::primary, ButtonState::pressed}, false},
                 Case{{E::click, PointerButton::secondary, ButtonState::released}, false},
                 Case{{E::click, PointerButton::middle, ButtonState::released}, false},
                 Case{{E::double_click, PointerButton::primary, ButtonState::released}, false},
                 Case{{E::enter, PointerButton::primary, ButtonState::released}, false},
                 Case{{E::move, PointerButton::primary, ButtonState::released}, false},
                 Case{{E::leave, PointerButton::primary, ButtonState::released}, false}})
    EXPECT_EQ(tray_event_shows_window(c.e), c.shows);
}

TEST(TrayLogic, ShowRunsEveryStepEvenWhenOneFails) {
  FakeWindow w;
  w.fail = true;
  // Each step returns false, yet all three still run in order.
  show_main_window(&w);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  show_main_window(nullptr);  // no window: nothing happens, no crash
}

}  // namespace
}  // namespace kt::host
