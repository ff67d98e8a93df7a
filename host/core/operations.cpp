/*
 * Registers the host's bridge commands, each a handler that reads JSON arguments and answers with
 * a BridgeResult. The handlers call the window, system, notifier, autostart and listener services
 * passed in. Synchronous commands reply at once, while the updater commands run through run_async
 * and post their reply back with system->post. The updater commands share one UpdateState: check
 * stores an offer under a new resource id, download fetches and verifies that offer's package
 * under the same id, and install writes the stored package over the running executable, so install
 * needs a prior download for that id.
 */
#include "core/operations.hpp"

#include "build_config.hpp"
#include "core/permissions.hpp"

namespace kt::host {
namespace json = boost::json;

// Counts listener ids whose event equals the name. Ids are unique map keys, so listening again
// with the same id replaces its event instead of adding a second entry.
int PageListeners::count(const std::string& event) const {
  int n = 0;
  for (auto& [id, e] : ids_) n += e == event;
  return n;
}

namespace {

// Returns an empty string when the key is absent or not a string, so handlers treat missing and
// empty values alike.
std::string str_arg(const json::object& args, std::string_view key) {
  if (auto* v = args.if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return {};
}

// Pending updates by resource id, so download and install work on the object check returned.
struct UpdateState {
  // mu guards all three fields, because the updater handlers do their work through run_async
  // rather than on the main loop.
  std::mutex mu;
  // Ids start at 1 and only grow, so the -1 that rid_of yields for a missing rid never names an
  // offer.
  int64_t next = 1;
  std::map<int64_t, UpdateOffer> offers;
  std::map<int64_t, std::string> packages;  // verified downloads
};

// Builds the check reply. An empty date becomes JSON null, and rawJson is always an empty object.
json::object offer_json(int64_t rid, const UpdateOffer& o) {
  return {{"rid", rid}, {"available", true}, {"currentVersion", build::kVersion}, {"version", o.version},
          {"date", o.date.empty() ? json::value(nullptr) : json::value(o.date)}, {"body", o.body},
          {"rawJson", json::object{}}};
}

}  // namespace

void register_operations(Bridge& b, HostServices s) {
  auto* w = s.window;
  auto ok = [] { return BridgeResult::success(); };

  b.on_sync("plugin:app|name", [](auto&) { return BridgeResult::success(build::kProductName); });
  b.on_sync("plugin:app|version", [](auto&) { return BridgeResult::success(build::kVersion); });
  b.on_sync("plugin:app|identifier", [](auto&) { return BridgeResult::success(build::kAppId); });
  b.on_sync("plugin:app|supports_multiple_windows", [](auto&) { return BridgeResult::success(false); });

  // handler must be an integer. It becomes the listener id and is echoed back, while a missing
  // event name is stored as empty.
  b.on_sync("plugin:event|listen", [l = s.listeners](const json::object& a) {
    auto* id = a.if_contains("handler");
    if (!id || !id->is_int64()) return BridgeResult::failure("handler fehlt");
    l->add(str_arg(a, "event"), id->get_int64());
    return BridgeResult::success(id->get_int64());
  });
  b.on_sync("plugin:event|unlisten", [l = s.listeners](const json::object& a) {
    // A missing or non-integer eventId is ignored, and the call still succeeds.
    if (auto* id = a.if_contains("eventId"); id && id->is_int64()) l->remove(id->get_int64());
    return BridgeResult::success();
  });

  b.on_sync("plugin:window|show", [w, ok](auto&) { w->show(); return ok(); });
  b.on_sync("plugin:window|hide", [w, ok](auto&) { w->hide(); return ok(); });
  b.on_sync("plugin:window|unminimize", [w, ok](auto&) { w->unminimize(); return ok(); });
  b.on_sync("plugin:window|set_focus", [w, ok](auto&) { w->focus(); return ok(); });
  b.on_sync("plugin:window|close", [w, ok](auto&) { w->request_close(); return ok(); });
  b.on_sync("plugin:window|destroy", [w, ok](auto&) { w->destroy(); return ok(); });
  b.on_sync("plugin:window|internal_toggle_maximize", [w, ok](auto&) { w->toggle_maximize(); return ok(); });
  b.on_sync("plugin:window|is_visible", [w](auto&) { return BridgeResult::success(w->is_visible()); });
  b.on_sync("plugin:window|is_minimized", [w](auto&) { return BridgeResult::success(w->is_minimized()); });
  b.on_sync("plugin:window|is_maximized", [w](auto&) { return BridgeResult::success(w->is_maximized()); });
  b.on_sync("plugin:window|is_focused", [w](auto&) { return BridgeResult::success(w->is_focused()); });
  b.on_sync("plugin:window|title", [w](auto&) { return BridgeResult::success(json::string(w->title())); });
  b.on_sync("plugin:window|scale_factor", [w](auto&) { return BridgeResult::success(w->scale_factor()); });
  b.on_sync("plugin:window|inner_size", [w](auto&) {
    int x = 0, y = 0;
    w->inner_size(x, y);
    return BridgeResult::success(json::object{{"width", x}, {"height", y}});
  });
  b.on_sync("plugin:webview|internal_toggle_devtools", [w, ok](auto&) { w->toggle_devtools(); return ok(); });

  auto* sys = s.system;
  // code defaults to 0 when it is absent or not an integer.
  b.on_sync("plugin:process|exit", [sys](const json::object& a) {
    int code = 0;
    if (auto* c = a.if_contains("code"); c && c->is_int64()) code = int(c->get_int64());
    sys->exit(code);
    return BridgeResult::success();
  });
  b.on_sync("plugin:process|restart", [sys](auto&) { sys->restart(); return BridgeResult::success(); });
  b.on_sync("plugin:os|hostname", [sys](auto&) {
    auto h = sys->hostname();
    // An empty hostname from the system is reported as a failure.
    return h.empty() ? BridgeResult::failure("Rechnername unbekannt") : BridgeResult::success(json::string(h));
  });
  b.on_sync("plugin:opener|open_url", [sys](const json::object& a) {
    auto url = str_arg(a, "url");
    // The URL is checked against opener_allows before the system is asked, so a refused URL is
    // never passed on.
    if (!opener_allows(url)) return BridgeResult::failure("Adresse nicht erlaubt: " + url);
    return sys->open_url(url) ? BridgeResult::success() : BridgeResult::failure("Öffnen fehlgeschlagen");
  });
  b.on_sync("plugin:opener|reveal_item_in_dir", [](auto&) {
    // Files are not URLs, so no path falls within the opener's patterns.
    return BridgeResult::failure("Pfad nicht erlaubt");
  });

  auto* n = s.notifier;
  b.on_sync("plugin:notification|is_permission_granted", [n](auto&) { return BridgeResult::success(n->granted()); });
  b.on_sync("plugin:notification|request_permission",
            [n](auto&) { return BridgeResult::success(json::string(n->request_permission())); });
  b.on_sync("plugin:notification|permission_state",
            [n](auto&) { return BridgeResult::success(n->granted() ? "granted" : "denied"); });
  // Arguments may carry an options object or the fields directly. A title is required, and
  // permission is checked before the notifier shows anything.
  auto notify = [n](const json::object& a) {
    const json::object* o = &a;
    if (auto* opts = a.if_contains("options"); opts && opts->is_object()) o = &opts->get_object();
    auto title = str_arg(*o, "title");
    if (title.empty()) return BridgeResult::failure("title fehlt");
    if (!n->granted()) return BridgeResult::failure("Benachrichtigungen nicht erlaubt");
    return n->show(title, str_arg(*o, "body")) ? BridgeResult::success()
                                               : BridgeResult::failure("Benachrichtigung fehlgeschlagen");
  };
  // Both command names share the same handler.
  b.on_sync("plugin:notification|notify", notify);
  b.on_sync("plugin:notification|show", notify);

  auto* as = s.autostart;
  b.on_sync("plugin:autostart|is_enabled", [as](auto&) { return BridgeResult::success(as->is_enabled()); });
  b.on_sync("plugin:autostart|enable", [as](auto&) {
    return as->enable() ? BridgeResult::success() : BridgeResult::failure("Autostart nicht eingerichtet");
  });
  b.on_sync("plugin:autostart|disable", [as](auto&) {
    return as->disable() ? BridgeResult::success() : BridgeResult::failure("Autostart nicht entfernt");
  });

  // Updater: blocking network and disk work runs off the main loop.
  auto state = std::make_shared<UpdateState>();
  // Runs work through run_async, then posts the reply through system->post, so reply runs on the
  // main loop whichever thread did the work. The result is held by a shared pointer and moved into
  // reply.
  auto async = [s](std::function<BridgeResult()> work, BridgeReply reply) {
    s.run_async([sys = s.system, work = std::move(work), reply = std::move(reply)] {
      auto result = std::make_shared<BridgeResult>(work());
      sys->post([reply, result] { reply(std::move(*result)); });
    });
  };
  // A missing or non-integer rid gives -1, which no offer uses.
  auto rid_of = [](const json::object& a) -> int64_t {
    auto* r = a.if_contains("rid");
    return r && r->is_int64() ? r->get_int64() : -1;
  };
  // Copies the offer under the lock and releases it before download_update, so network work never
  // holds mu. Only a verified package, signalled by an empty error, is stored.
  auto download = [s, state](int64_t rid) -> std::string {
    UpdateOffer offer;
    {
      std::lock_guard lk(state->mu);
      auto it = state->offers.find(rid);
      if (it == state->offers.end()) return "unbekanntes Update";
      offer = it->second;
    }
    auto d = download_update(s.fetch, offer, s.update_public_key);
    if (!d.error.empty()) return d.error;
    std::lock_guard lk(state->mu);
    state->packages[rid] = std::move(d.package);
    return {};
  };
  // Needs a package that download stored for this rid. Package and signature are copied under the
  // lock, and install_executable receives the signature again along with the update key.
  auto install = [s, state](int64_t rid) -> std::string {
    std::string package, signature;
    {
      std::lock_guard lk(state->mu);
      auto p = state->packages.find(rid);
      if (p == state->packages.end()) return "Update nicht geladen";
      package = p->second;
      signature = state->offers[rid].signature;
    }
    auto err = install_executable(s.system->executable_path(), package, signature, s.update_public_key);
    return err ? *err : std::string();
  };
  b.on("plugin:updater|check", [s, state, async](const json::object&, BridgeReply reply) {
    async([s, state] {
      // A check error fails the call and no offer replies null. An offer gets the next rid and is
      // kept for a later download and install.
      auto r = check_for_update(s.fetch, s.update_endpoint, s.platform_key, build::kVersion);
      if (!r.error.empty()) return BridgeResult::failure(r.error);
      if (!r.offer) return BridgeResult::success(nullptr);
      std::lock_guard lk(state->mu);
      int64_t rid = state->next++;
      state->offers[rid] = *r.offer;
      return BridgeResult::success(offer_json(rid, *r.offer));
    }, std::move(reply));
  });
  b.on("plugin:updater|download", [async, download, rid_of](const json::object& a, BridgeReply reply) {
    async([=] {
      auto e = download(rid_of(a));
      return e.empty() ? BridgeResult::success() : BridgeResult::failure(e);
    }, std::move(reply));
  });
  b.on("plugin:updater|install", [async, install, rid_of](const json::object& a, BridgeReply reply) {
    async([=] {
      auto e = install(rid_of(a));
      return e.empty() ? BridgeResult::success() : BridgeResult::failure(e);
    }, std::move(reply));
  });
  // Install runs only when the download returned no error, and both steps use the same rid.
  b.on("plugin:updater|download_and_install",
       [async, download, install, rid_of](const json::object& a, BridgeReply reply) {
         async([=] {
           auto e = download(rid_of(a));
           if (e.empty()) e = install(rid_of(a));
           return e.empty() ? BridgeResult::success() : BridgeResult::failure(e);
         }, std::move(reply));
       });
}

}  // namespace kt::host
