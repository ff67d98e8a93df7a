/*
 * Restores the main window from the tray, and decides which tray pointer events should do so.
 */
#include "core/tray_logic.hpp"

namespace kt::host {

void show_main_window(MainWindow* window) {
  if (!window) return;
  window->show();
  window->unminimize();
  window->focus();
}

bool tray_event_shows_window(const TrayPointerEvent& e) {
  return e.kind == TrayPointerEvent::click && e.button == PointerButton::primary && e.state == ButtonState::released;
}

}  // namespace kt::host
