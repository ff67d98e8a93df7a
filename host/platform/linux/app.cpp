/*
 * Runs the Linux desktop host on GTK. It provides one WebKit window that loads the page from
 * embedded assets under the kontorra scheme (or from a dev URL), an AppIndicator tray, libnotify
 * notifications, and the bridge that carries the page's operation requests to host services.
 * run_linux_host builds a Host on its stack, wires the platform objects into HostServices,
 * registers the bridge operations and runs a GtkApplication whose id gives a single instance. The
 * window and tray are built on the first activate signal; later activations only raise the window.
 * GTK and WebKit callbacks get the Host pointer as user data, so the Host must outlive
 * g_application_run.
 */
#include "platform/linux/app.hpp"

#include "build_config.hpp"
#include "core/bridge.hpp"
#include "core/operations.hpp"
#include "core/permissions.hpp"
#include "core/tray_logic.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/bridge_script.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kt::host {
namespace {

constexpr const char* kScheme = "kontorra";
// Origin prefix that is_app_uri checks and that the start URL is built from; the assets are served
// as paths under it.
constexpr const char* kOrigin = "kontorra://app";

// Adapts the GTK window and its web view to MainWindow. build_window sets win and view before
// window_built turns true; devtools remembers whether this class last opened or closed the
// inspector.
class GtkMainWindow : public MainWindow {
 public:
  GtkWindow* win = nullptr;
  WebKitWebView* view = nullptr;
  bool devtools = false;

  // gtk_window_present also raises the window; each action returns true, since these GTK calls
  // report no result.
  bool show() override { gtk_widget_show(GTK_WIDGET(win)); gtk_window_present(win); return true; }
  bool hide() override { gtk_widget_hide(GTK_WIDGET(win)); return true; }
  bool unminimize() override { gtk_window_deiconify(win); return true; }
  bool focus() override {
    gtk_window_present_with_time(win, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return true;
  }
  // Builds a delete event and emits delete-event directly, so a close requested by the page runs
  // through on_delete just as a window-manager close does; gdk_event_free releases the window
  // reference the event holds.
  void request_close() override {
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(win))));
    gboolean handled = FALSE;
    g_signal_emit_by_name(win, "delete-event", ev, &handled);
    gdk_event_free(ev);
  }
  // build_window sets on_destroy to exit the application, so destroy ends the program rather than
  // only removing the widget.
  void destroy() override { on_destroy(); }
  bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(win)); }
  // state() yields 0 while the widget has no GdkWindow, so an unrealized window reports as not
  // minimized.
  bool is_minimized() const override { return state() & GDK_WINDOW_STATE_ICONIFIED; }
  bool is_maximized() const override { return gtk_window_is_maximized(win); }
  bool is_focused() const override { return gtk_window_is_active(win); }
  void toggle_maximize() override { is_maximized() ? gtk_window_unmaximize(win) : gtk_window_maximize(win); }
  std::string title() const override { return gtk_window_get_title(win) ? gtk_window_get_title(win) : ""; }
  void inner_size(int& w, int& h) const override { gtk_window_get_size(win, &w, &h); }
  double scale_factor() const override { return gtk_widget_get_scale_factor(GTK_WIDGET(win)); }
  // Flips between showing and closing the inspector: the first call shows it and sets devtools to
  // true.
  void toggle_devtools() override {
    auto* insp = webkit_web_view_get_inspector(view);
    devtools ? webkit_web_inspector_close(insp) : webkit_web_inspector_show(insp);
    devtools = !devtools;
  }
  std::function<void()> on_destroy;

 private:
  GdkWindowState state() const {
    auto* gw = gtk_widget_get_window(GTK_WIDGET(win));
    return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  }
};

// Notifier on libnotify. notify_init runs once, at construction, and its result serves as both the
// granted state and the permission answer; request_permission never prompts.
class LinuxNotifier : public Notifier {
 public:
  explicit LinuxNotifier(std::string icon) : icon_(std::move(icon)) { ready_ = notify_init(build::kProductName); }
  bool granted() override { return ready_; }
  std::string request_permission() override { return ready_ ? "granted" : "denied"; }
  bool show(const std::string& title, const std::string& body) override {
    // An empty body is passed as null so only the title shows; the icon is the path from
    // write_icon, which may be empty.
    NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(),
                                                     icon_.c_str());
    bool ok = notify_notification_show(n, nullptr);
    g_object_unref(n);
    return ok;
  }

 private:
  std::string icon_;
  bool ready_ = false;
};

// System services on GLib: exit records the code for run_linux_host and quits the main loop, post
// defers work to that loop, and restart replaces the process image.
class LinuxSystem : public System {
 public:
  GApplication* app = nullptr;
  int exit_code = 0;
  std::string exe;

  void post(std::function<void()> fn) override {
    // The callable moves to the heap because the idle source runs after this call returns;
    // G_SOURCE_REMOVE makes it run once, and the destroy notify then deletes it.
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
      (*static_cast<std::function<void()>*>(p))();
      return G_SOURCE_REMOVE;
    }, heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  void exit(int code) override {
    // run_linux_host returns exit_code after g_application_run ends, because quitting alone
    // carries no code.
    exit_code = code;
    g_application_quit(app);
  }
  void restart() override {
    // exec keeps the pid but closes our bus connection, so the new image takes over the name.
    fflush(nullptr);
    // Restarts with only the program path, matching the first start, which also passes no
    // arguments on.
    char* args[] = {const_cast<char*>(exe.c_str()), nullptr};
    execv(exe.c_str(), args);
    // execv returns only on failure; the process then keeps running and only reports the error.
    std::perror("restart");
  }
  bool open_url(const std::string& url) override {
    GError* err = nullptr;
    // No parent window is given, and the error text is dropped; only success or failure is
    // returned.
    bool ok = gtk_show_uri_on_window(nullptr, url.c_str(), GDK_CURRENT_TIME, &err);
    if (err) g_error_free(err);
    return ok;
  }
  std::string hostname() override { return g_get_host_name(); }
  std::string executable_path() override { return exe; }
};

// Tray on AppIndicator, which loads its icon by name from a search directory rather than from a
// file path.
class IndicatorTray : public Tray {
 public:
  explicit IndicatorTray(std::string icon_path) : icon_(std::move(icon_path)) {}
  void create(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items,
              std::function<void(const std::string&)> on_item, std::function<void(const TrayPointerEvent&)>) override {
    // AppIndicator hands icon clicks to the tray host, which opens the menu; there is no primary-click
    // event to filter, so the menu item is the way back (and the middle click, below).
    on_item_ = std::move(on_item);
    // The icon file path is split into directory and name:
    // /run/user/1000/kontorra/kontorra-tray.png gives the directory /run/user/1000/kontorra and
    // the name kontorra-tray.
    auto dir = std::filesystem::path(icon_).parent_path().string();
    auto name = std::filesystem::path(icon_).stem().string();
    ind_ = app_indicator_new_with_path(("kontorra-" + id).c_str(), name.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    app_indicator_set_title(ind_, tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const auto& it : items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(it.label.c_str());
      // Each item carries its id as object data, freed together with the item; the activate
      // handler reads the id back for on_item_, so one callback serves every item.
      g_object_set_data_full(G_OBJECT(mi), "kt-id", g_strdup(it.id.c_str()), g_free);
      // The unary + turns the capture-less lambda into a plain function pointer that G_CALLBACK
      // accepts; this is the user data, so the tray object must outlive its menu.
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
        static_cast<IndicatorTray*>(self)->on_item_(static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "kt-id")));
      }), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
      if (!first_) first_ = mi;
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(ind_, GTK_MENU(menu));
    // The first item, here the show item, also answers a middle click on the icon.
    if (first_) app_indicator_set_secondary_activate_target(ind_, first_);
    app_indicator_set_status(ind_, APP_INDICATOR_STATUS_ACTIVE);
  }

 private:
  std::string icon_;
  AppIndicator* ind_ = nullptr;
  GtkWidget* first_ = nullptr;
  std::function<void(const std::string&)> on_item_;
};

// Everything one run needs, owned on run_linux_host's stack and reached by callbacks through the
// pointer handed to GTK and WebKit. window_built keeps the window from being built twice or shown
// before it exists.
struct Host {
  HostConfig cfg;
  GtkApplication* app = nullptr;
  GtkMainWindow window;
  LinuxSystem system;
  std::unique_ptr<LinuxNotifier> notifier;
  std::unique_ptr<XdgAutostart> autostart;
  std::unique_ptr<IndicatorTray> tray;
  PageListeners listeners;
  Bridge bridge;
  bool window_built = false;
  std::string icon_path;
};

// Writes the /128x128.png icon from the embedded set into the user runtime directory, because
// AppIndicator and gtk_window_set_icon_from_file both need a file. Returns an empty path if there
// is no icon set, no such asset or no decompressed data; build_window then sets no window icon.
std::string write_icon(const HostConfig& cfg) {
  if (!cfg.icons) return {};
  auto* a = find_asset(*cfg.icons, "/128x128.png");
  if (!a) return {};
  auto png = decompress(*a);
  if (!png) return {};
  auto dir = std::filesystem::path(g_get_user_runtime_dir()) / "kontorra";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto path = (dir / "kontorra-tray.png").string();
  std::ofstream(path, std::ios::binary) << *png;
  return path;
}

void serve_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* h = static_cast<Host*>(data);
  // A request without a path is served as "/".
  std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
  auto asset = serve_asset(*h->cfg.assets, path);
  // The page asks its own origin where the default instance is; the program answers from its build settings.
  if (path == "/kontorra-config.json" && !h->cfg.instance_config.empty())
    asset = ServedAsset{path, "application/json", h->cfg.instance_config};
  // Because of the override, the config answer exists even when the assets hold no such file; any
  // other missing asset ends the request with a not-found error.
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The body moves to the heap and the GBytes owns it; its free function deletes the string once
  // the stream and the response release their references, so the data is not copied into GLib
  // memory.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_content_type(resp, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", h->cfg.csp.c_str());
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Receives a bridge-channel message, turns it into JSON text and passes it to the bridge. The
// reply and the JS context are referenced first, because the result callback may run after this
// handler returns; the callback drops both references once it has answered. Returning TRUE tells
// WebKit that a reply will follow.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer data) {
  auto* h = static_cast<Host*>(data);
  char* text = jsc_value_to_json(msg, 0);
  // A message that cannot be turned into JSON is passed on as an empty request.
  std::string request = text ? text : "";
  g_free(text);
  webkit_script_message_reply_ref(reply);
  JSCContext* ctx = jsc_value_get_context(msg);
  g_object_ref(ctx);
  h->bridge.handle(request, [reply, ctx](BridgeResult r) {
    if (r.ok) {
      std::string json = boost::json::serialize(r.value);
      // The result is parsed again inside the page's context, so the page receives a JS value
      // rather than a string.
      JSCValue* v = jsc_value_new_from_json(ctx, json.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, r.error.c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  });
  return TRUE;
}

bool is_app_uri(const Host* h, std::string_view uri) {
  std::string origin = std::string(kOrigin) + "/";
  if (uri.substr(0, origin.size()) == origin) return true;
  return !h->cfg.dev_url.empty() && uri.substr(0, h->cfg.dev_url.size()) == h->cfg.dev_url;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
  auto* h = static_cast<Host*>(data);
  // Response decisions are left to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool own = is_app_uri(h, uri) || uri.substr(0, 6) == "about:" || uri.substr(0, 5) == "blob:" ||
             uri.substr(0, 5) == "data:";
  // Only navigation in the window to its own addresses proceeds; a new-window request is ignored
  // even when its address is the app's own.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) return FALSE;
  // The window only ever shows our own page; other addresses and new windows go to the system
  // browser when the opener allows them.
  webkit_policy_decision_ignore(d);
  if (opener_allows(uri)) h->system.open_url(std::string(uri));
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* h = static_cast<Host*>(data);
  // With no page listener for close-requested, closing the window ends the program. The count
  // comes from the listener registry shared with the bridge operations.
  if (h->listeners.count("close-requested") == 0) {
    h->system.exit(0);
    return TRUE;
  }
  // The page decides (hide, end, or ask); it cancels by not calling destroy.
  std::string js = std::string("window.") + kBridgeGlobal + ".emit('close-requested', null)";
  // Both branches return TRUE, so GTK never destroys the window by itself.
  webkit_web_view_evaluate_javascript(h->window.view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return TRUE;
}

// Builds the WebKit context, the bridge wiring and the GTK window; on_activate calls it once. The
// scheme handler and all signal handlers keep h as their user data.
void build_window(Host* h) {
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, kScheme, serve_scheme, h, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  // The scheme is registered as secure and CORS-enabled, so WebKit treats it like an https origin
  // for the page's requests.
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The bridge script goes into the top frame only, at document start, so the bridge global exists
  // before page scripts run and subframes get none.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // The detailed signal name limits this handler to messages on the bridge channel.
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeChannel;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_script_message), h);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeChannel, nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  // The view keeps its own reference to the context, so this one can be released.
  g_object_unref(ctx);
  GdkRGBA bg;
  // The configured color goes to the view here and to the window through the CSS rule below.
  gdk_rgba_parse(&bg, h->cfg.background.c_str());
  webkit_web_view_set_background_color(view, &bg);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Developer extras stay enabled in every build, which the inspector toggle relies on.
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  if (h->cfg.console_to_stdout) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), h);

  GtkWidget* win = gtk_application_window_new(h->app);
  gtk_widget_set_name(win, "main");
  gtk_window_set_title(GTK_WINDOW(win), h->cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), h->cfg.width, h->cfg.height);
  GdkGeometry geo{};
  geo.min_width = h->cfg.min_width;
  geo.min_height = h->cfg.min_height;
  // Only GDK_HINT_MIN_SIZE is passed, so GTK reads just the minimum fields of geo.
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(win), TRUE);
  if (!h->icon_path.empty()) gtk_window_set_icon_from_file(GTK_WINDOW(win), h->icon_path.c_str(), nullptr);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: " + h->cfg.background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), h);

  h->window.win = GTK_WINDOW(win);
  h->window.view = view;
  // A destroy requested by the page ends the program with code 0.
  h->window.on_destroy = [h] { h->system.exit(0); };
  std::string start = h->cfg.dev_url.empty() ? std::string(kOrigin) + "/" + h->cfg.start_page : h->cfg.dev_url;
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(win);
}

void setup_tray(Host* h) {
  h->tray = std::make_unique<IndicatorTray>(h->icon_path);
  // The handler below matches on the ids "zeigen" and "beenden"; the second string of each pair is
  // the label the menu shows.
  h->tray->create("main", h->cfg.title, {{"zeigen", "Öffnen"}, {"beenden", "Beenden"}},
                  [h](const std::string& id) {
                    // window_built is false only before the first activation; the pointer is then
                    // null, and show_main_window does nothing.
                    if (id == "zeigen") show_main_window(h->window_built ? &h->window : nullptr);
                    else if (id == "beenden") h->system.exit(0);
                  },
                  [h](const TrayPointerEvent& e) {
                    if (tray_event_shows_window(e)) show_main_window(h->window_built ? &h->window : nullptr);
                  });
}

// activate fires on the first start and again whenever a later start hands over through the
// session bus. The window is built only the first time, and the tray is set up after window_built
// is set, so its callbacks can reach the window.
void on_activate(GApplication*, gpointer data) {
  auto* h = static_cast<Host*>(data);
  if (h->window_built) {
    // A second start: bring the running window forward; its arguments are not used.
    show_main_window(&h->window);
    return;
  }
  build_window(h);
  h->window_built = true;
  setup_tray(h);
}

}  // namespace

// Checks the prerequisites, then sets up and runs the application. It throws when the start page
// is missing, no display is reachable or registration fails, and returns the run's failure code or
// else the code given to exit.
int run_linux_host(const HostConfig& cfg, int argc, char** argv) {
  // The start page must be among the embedded assets even when a dev URL is used; for example, a
  // start_page of index.html needs /index.html.
  if (!cfg.assets || !find_asset(*cfg.assets, "/" + cfg.start_page))
    throw std::runtime_error("Startseite " + cfg.start_page + " fehlt in den eingebetteten Dateien");
  if (!gtk_init_check(&argc, &argv)) throw std::runtime_error("keine Anzeige erreichbar (DISPLAY/WAYLAND_DISPLAY)");

  Host h;
  h.cfg = cfg;
  char exe[PATH_MAX];
  // readlink does not terminate the buffer, so the returned length builds the string; on failure
  // argv[0] is used.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  h.system.exe = n > 0 ? std::string(exe, size_t(n)) : std::string(argv[0]);
  // Written before the notifier and tray are created, because both take the icon path.
  h.icon_path = write_icon(cfg);

  // Services in their start-up order: single instance (the application id), opener, notification,
  // process, operating system, updater, start at login.
  h.app = gtk_application_new(cfg.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  h.system.app = G_APPLICATION(h.app);
  h.notifier = std::make_unique<LinuxNotifier>(h.icon_path);
  h.autostart = std::make_unique<XdgAutostart>(g_get_user_config_dir(), cfg.app_id, h.system.exe);
  HostServices s;
  s.window = &h.window;
  s.notifier = h.notifier.get();
  s.autostart = h.autostart.get();
  s.system = &h.system;
  s.listeners = &h.listeners;
  s.fetch = curl_fetch;
  s.update_endpoint = build::kUpdateEndpoint;
  s.update_public_key = build::kUpdatePublicKey;
  s.platform_key = build::kPlatformKey;
  // Each async job gets its own detached thread. Nothing joins it, so it must not use the Host
  // after run_linux_host returns.
  s.run_async = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  register_operations(h.bridge, s);

  g_signal_connect(h.app, "activate", G_CALLBACK(on_activate), &h);
  GError* err = nullptr;
  // Registering before the run settles the single instance: in a second start the registration
  // makes this instance remote, and g_application_run then activates the first instance and
  // returns.
  if (!g_application_register(G_APPLICATION(h.app), nullptr, &err)) {
    std::string why = err ? err->message : "Anmeldung beim Sitzungsbus fehlgeschlagen";
    if (err) g_error_free(err);
    g_object_unref(h.app);
    throw std::runtime_error(why);
  }
  // Arguments are deliberately not passed on: a second start only activates the first.
  char* args[] = {argv[0], nullptr};
  int rc = g_application_run(G_APPLICATION(h.app), 1, args);
  g_object_unref(h.app);
  // A nonzero run code wins; otherwise the code recorded by System::exit is returned, which is 0
  // if exit was never called.
  return rc != 0 ? rc : h.system.exit_code;
}

}  // namespace kt::host
