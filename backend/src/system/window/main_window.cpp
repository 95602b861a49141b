#include "system/window/main_window.hpp"

#include "utils/logging.hpp"

namespace velkin::system::window {

namespace {

void bring_up(framework::Window& main) {
  LOG_DEBUG("Showing main window with focus and topmost");
  (void)main.show();
  (void)main.set_focus();
  (void)main.set_always_on_top(true);
}

}  // namespace

void toggle_main_window(framework::AppHandle& app) {
  LOG_TRACE("Toggling main window visibility");
  auto main = app.get_window("main");
  if (!main) {
    LOG_WARN("Main window not found when attempting to toggle");
    return;
  }
  if (main->is_visible().value_or(false)) {
    LOG_DEBUG("Hiding main window");
    (void)main->hide();
  } else {
    bring_up(*main);
  }
}

void show_main_window(framework::AppHandle& app) {
  LOG_TRACE("Showing main window");
  auto main = app.get_window("main");
  if (!main) {
    LOG_WARN("Main window not found when attempting to show");
    return;
  }
  bring_up(*main);
}

}  // namespace velkin::system::window
