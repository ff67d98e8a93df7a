#pragma once
#include "platform/platform.hpp"

namespace kt::host {
// Shows, unminimizes and focuses the window, in that order; a failing step does not stop the next.
void show_main_window(MainWindow* window);
// Only a released primary single click on the icon brings the window back.
bool tray_event_shows_window(const TrayPointerEvent& e);
}  // namespace kt::host
