// Host operations behind the bridge, written against the platform interfaces.
#pragma once
#include "core/bridge.hpp"
#include "core/updater.hpp"
#include "platform/platform.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace kt::host {

// Page listeners by event name; the close flow asks whether the page handles "close-requested".
class PageListeners {
 public:
  void add(const std::string& event, int64_t id) { ids_[id] = event; }
  void remove(int64_t id) { ids_.erase(id); }
  int count(const std::string& event) const;

 private:
  std::map<int64_t, std::string> ids_;
};

struct HostServices {
  MainWindow* window = nullptr;
  Notifier* notifier = nullptr;
  Autostart* autostart = nullptr;
  System* system = nullptr;
  PageListeners* listeners = nullptr;
  Fetch fetch;
  std::string update_endpoint, update_public_key, platform_key;
  // Runs blocking work off the main loop; its reply is posted back through system->post.
  std::function<void(std::function<void()>)> run_async;
};

void register_operations(Bridge& bridge, HostServices services);

}  // namespace kt::host
