// What the host needs from the operating system. One implementation per folder
// (platform/linux/ now); the rest of the host only sees these interfaces.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace kt::host {

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Each returns false when the window system refused; callers may ignore that.
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool unminimize() = 0;
  virtual bool focus() = 0;
  virtual void request_close() = 0;  // as if the user pressed the close button
  virtual void destroy() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_focused() const = 0;
  virtual void toggle_maximize() = 0;
  virtual std::string title() const = 0;
  virtual void inner_size(int& w, int& h) const = 0;
  virtual double scale_factor() const = 0;
  virtual void toggle_devtools() = 0;
};

struct TrayItem {
  std::string id, label;
};
enum class PointerButton { primary, secondary, middle };
enum class ButtonState { pressed, released };
struct TrayPointerEvent {
  enum Kind { click, double_click, enter, move, leave } kind;
  PointerButton button;
  ButtonState state;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void create(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items,
                      std::function<void(const std::string&)> on_item,
                      std::function<void(const TrayPointerEvent&)> on_pointer) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual bool granted() = 0;
  virtual std::string request_permission() = 0;  // "granted", "denied" or "default"
  virtual bool show(const std::string& title, const std::string& body) = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual bool is_enabled() = 0;
  virtual bool enable() = 0;
  virtual bool disable() = 0;
};

class System {
 public:
  virtual ~System() = default;
  virtual void post(std::function<void()> fn) = 0;  // run on the main loop
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  virtual bool open_url(const std::string& url) = 0;
  virtual std::string hostname() = 0;
  virtual std::string executable_path() = 0;
};

}  // namespace kt::host
