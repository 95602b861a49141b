/*
 * Shows or hides the launcher window, with the licence gate checked before anything else. Both
 * public functions ask agreement_first, then look up "main", and share bring_up for the showing.
 */
#include "system/window/main_window.hpp"

#include "utils/logging.hpp"

namespace velkin::system::window {

namespace {

using ::velkin::window::WindowManager;

void bring_up(framework::AppHandle& app, const WindowManager& windows, framework::Window& main) {
  LOG_DEBUG("Showing main window with focus and topmost");
  // The position is set before show, so the window appears in its place instead of jumping there.
  windows.replace_hidden(app, main, ::velkin::window::WindowConfig::main_launcher().position);
  (void)main.show();
  (void)main.set_focus();
  (void)main.set_always_on_top(true);
}

// True when the gate is closed: the agreement window is brought up in the launcher's place.
bool agreement_first(framework::AppHandle& app, const WindowManager& windows) {
  if (windows.launcher_gate_open()) return false;
  LOG_DEBUG("Licence agreement not accepted yet, raising the agreement window");
  // A failure here still ends in true: the launcher stays down while the gate is closed, even if
  // the agreement window could not be raised.
  if (auto opened = ::velkin::window::open_eula_window(app, windows); !opened) {
    LOG_WARN("Failed to raise the agreement window: {}", opened.error().to_string());
  }
  return true;
}

}  // namespace

void toggle_main_window(framework::AppHandle& app, const WindowManager& windows) {
  LOG_TRACE("Toggling main window visibility");
  if (agreement_first(app, windows)) return;
  auto main = app.get_window("main");
  if (!main) {
    LOG_WARN("Main window not found when attempting to toggle");
    return;
  }
  // A failed query counts as hidden, so the user gets a window instead of none.
  if (main->is_visible().value_or(false)) {
    LOG_DEBUG("Hiding main window");
    (void)main->hide();
  } else {
    bring_up(app, windows, *main);
  }
}

void show_main_window(framework::AppHandle& app, const WindowManager& windows) {
  LOG_TRACE("Showing main window");
  if (agreement_first(app, windows)) return;
  auto main = app.get_window("main");
  if (!main) {
    LOG_WARN("Main window not found when attempting to show");
    return;
  }
  // Runs even when the window is already visible, which gives it focus again.
  bring_up(app, windows, *main);
}

}  // namespace velkin::system::window
