#pragma once
// The rules by which the windows are created, shown, hidden and closed, and the screen
// measurement they use. Stateless: all window state lives in the framework's windows.
// Callable from any thread; every window operation is carried out by the framework on
// its main thread.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "errors/backend_error.hpp"
#include "framework/app_handle.hpp"
#include "window/types.hpp"

namespace velkin::window {

using errors::BackendError;
using Result = tl::expected<void, BackendError>;

namespace manager {
inline constexpr std::string_view kLogTarget = "velkin_lib::window::manager";

// The first use logs the manager's initialisation once.
void ensure_initialized();

// Builds a window from its preset, places it and installs its close handler.
tl::expected<std::shared_ptr<framework::Window>, BackendError> create_window(framework::AppHandle& app,
                                                                             const WindowConfig& config);
// Shows an existing window by its type's rule; a missing one is only logged.
Result open_window(framework::AppHandle& app, std::string_view label, WindowType type);
// Hides a window (a missing one is skipped); for Modal puts `main` back on top, focused.
Result close_window(framework::AppHandle& app, std::string_view label, WindowType type);
// A close request hides the window instead; for Modal also restores `main`.
void setup_window_close_handler(framework::AppHandle& app, const std::shared_ptr<framework::Window>& window,
                                WindowType type);
// The first monitor's logical size; 1920 x 1080 when none can be read.
std::pair<std::uint32_t, std::uint32_t> get_screen_dimensions(framework::AppHandle& app);

}  // namespace manager

// Sizes, places, shows and focuses the configured launcher window.
Result setup_launcher_window(framework::AppHandle& app);

// Opening by preset: create the window when missing, then open it by its type's rule.
Result open_by_preset(framework::AppHandle& app, const WindowConfig& preset);
// Hides the agreement window and brings up the launcher window (creating it if missing).
Result close_eula_window(framework::AppHandle& app);

}  // namespace velkin::window
