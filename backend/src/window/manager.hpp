#pragma once
// The rules by which the windows are created, shown, hidden and closed, and the few
// measurements the window commands need.
//
// `WindowManager` holds one piece of state, the launcher gate; all other window state lives
// in the framework's windows. The set-up hook creates the process's one instance and registers it as a shared state; the
// window commands receive it from the dispatcher, the start-up task and the tray from the
// hook. Every operation may be called from any thread (a worker of the runtime, or the
// framework's main thread, where the synchronous commands and the tray run); each window
// operation is carried out by the framework on its main thread. Nothing here waits for
// anything but the framework.
//
// The type rules:
// - Primary (the launcher `main`): opening shows it, focuses it and keeps it on top; a close
//   request hides it.
// - Modal (settings, help, agreement): opening first takes always-on-top away from `main`
//   and gives it to the modal window; closing it, or a close request on it, hides it and
//   gives `main` back always-on-top and the focus.
// A failure of the main action of an operation is its error (the framework's text inside
// a GeneralError, or a Window error of the manager's own); failures of follow-up actions
// (always-on-top, hide, focus) are ignored.
//
// Sizes and positions given are logical pixels unless named physical; those read back are
// physical.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "errors/backend_error.hpp"
#include "framework/app_handle.hpp"
#include "utils/json/value.hpp"
#include "window/types.hpp"

namespace velkin::window {

using errors::BackendError;
using Result = tl::expected<void, BackendError>;

namespace manager {
inline constexpr std::string_view kLogTarget = "velkin_lib::window::manager";
}

// A window's outer frame in physical pixels: the reply of `get_window_info`,
// {"x", "y", "width", "height"} in this order.
struct WindowInfo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  json::Json to_json() const;
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// The screen in logical pixels: the reply of `get_screen_dimensions`, {"width", "height"}.
struct ScreenDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  json::Json to_json() const;
  friend bool operator==(const ScreenDimensions&, const ScreenDimensions&) = default;
};

// `logical` x `scale` truncated toward zero to a physical length: negative (or NaN) gives 0,
// values beyond the unsigned 32-bit range saturate.
std::uint32_t to_physical_length(double logical, double scale);

class WindowManager {
 public:
  // Logs "Initializing global WindowManager instance" at debug.
  WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Builds the window of `config` hidden or shown as the preset says, places it by the
  // preset's position on the first monitor (logical pixels, nothing clamped) and installs
  // the close-request handler of its type. Fails with a Window error carrying the
  // framework's text when the window cannot be built (a label in use among them), or
  // "Failed to set window '<label>' position: <text>", when the built window, which then
  // stays, cannot be placed. Does not look for an existing window of that label.
  tl::expected<std::shared_ptr<framework::Window>, BackendError> create_window(framework::AppHandle& app,
                                                                               const WindowConfig& config) const;

  // Shows an existing window by its type's rule; never creates one. A missing window is a
  // warning and a success (for Modal, `main` stays lowered). Show or focus failing is a
  // GeneralError with the framework's text.
  Result open_window(framework::AppHandle& app, std::string_view label, WindowType type) const;

  // Hides the window if it exists; for Modal then gives `main` (if any) always-on-top and
  // the focus, whether or not the modal window existed. Always succeeds.
  Result close_window(framework::AppHandle& app, std::string_view label, WindowType type) const;

  // Makes every close request of `window` hide it instead (the type's rule). The handler
  // holds the window weakly and the application by reference, so `app` must outlive the
  // window's close requests (the framework's handle lives for the process).
  void setup_window_close_handler(framework::AppHandle& app, const std::shared_ptr<framework::Window>& window,
                                  WindowType type) const;

  // The first listed monitor's size divided by its scale factor, truncated; 1920 x 1080
  // (with an error and a warning logged) when the monitors cannot be listed or none is.
  ScreenDimensions get_screen_dimensions(framework::AppHandle& app) const;

  // Sets the size of `window` to the given logical dimensions, keeping the current one
  // where a dimension is absent, as a physical size (x scale factor, truncated, negative
  // giving 0, saturating). Then `is_main` re-places the window centred at 0.27 of the
  // screen height (logical); any other window is put back at its physical outer position.
  // Every framework failure is a GeneralError with its text; steps done stay done.
  Result set_window_size_logical(framework::AppHandle& app, framework::Window& window, std::optional<double> width,
                                 std::optional<double> height, bool is_main) const;

  // Sets the logical size of `window`; it is not moved. A failure is logged and becomes
  // the Window error "Failed to resize window: <text>".
  Result resize_window(framework::Window& window, std::uint32_t width, std::uint32_t height) const;

  // The outer position, then the outer size, in physical pixels; a failure of either read is
  // a GeneralError with the framework's text.
  tl::expected<WindowInfo, BackendError> get_window_info(framework::Window& window) const;

  // The launcher gate: until the licence agreement is accepted the launcher window `main`
  // is neither sized, placed nor shown, whoever asks (its page, the hot key, the tray).
  // Closed from the start; opened by `setup_launcher_window` and by `hand_over_to_launcher`
  // (which `close_eula_window`, window/agreement.hpp, runs only for an accepted agreement),
  // never closed again.
  bool launcher_gate_open() const { return gate_open_.load(); }
  void open_launcher_gate() const { gate_open_.store(true); }
  // The last size the launcher's page asked for while the gate was closed, kept so that the
  // window gets it once the gate opens.
  void hold_launcher_size(std::optional<double> width, std::optional<double> height) const;
  std::optional<std::pair<std::optional<double>, std::optional<double>>> take_held_launcher_size() const;

  // Puts `window`, when it is hidden, back at the place its preset gives for its current
  // size, before it is shown again: a window shown anew is otherwise put wherever the
  // window manager (or, without one, the corner) likes.
  void replace_hidden(framework::AppHandle& app, framework::Window& window, WindowPosition position) const;

 private:
  mutable std::atomic<bool> gate_open_{false};
  mutable std::mutex held_mutex_;
  mutable std::optional<std::pair<std::optional<double>, std::optional<double>>> held_size_;
};

// Sizes the launcher window to its preset, places it, then gives it the size its page asked
// for while the gate was closed, if it did (a failure of that last step is only logged).
// Errors: GeneralError with the framework's text when sizing fails; Window "Failed to set
// launcher position: <text>" when placing fails.
Result size_and_place_launcher(framework::AppHandle& app, const WindowManager& manager, framework::Window& main);

// Prepares the configured launcher window `main` at start-up: opens the launcher gate, gives
// it the Primary close handler (a close request hides it, so the hot key and the tray can bring it back), sizes
// it to the launcher preset, places it centred at 0.27 of the screen height, and puts it on
// top, shown and focused (failures of these three ignored). Errors: Window "Main window not
// found"; GeneralError with the framework's text when sizing fails; Window "Failed to set
// launcher position: <text>" when placing fails.
Result setup_launcher_window(framework::AppHandle& app, const WindowManager& manager);

// Gives the launcher window `main`, if it exists, the Primary close handler. The window
// that the framework builds from the application configuration has none of its own;
// installing it again changes nothing. Called by `setup_launcher_window`, `open_by_preset`
// and `hand_over_to_launcher`, the start-up paths that hand over to the launcher.
void keep_launcher_hideable(framework::AppHandle& app, const WindowManager& manager);

// The operations behind the window commands, for other callers (the start-up task, the
// agreement commands, the tray). Synchronous: each runs to its end in the caller's thread,
// main thread included. Logged with the commands' target.
//
// Opening by preset: creates the window from `preset` when the framework has none with its
// label (a creation error ends it), then opens it by its type's rule. An existing window,
// hidden or shown, is reused. Look-up and creation must not be split between main-thread
// hops (two openings could both find none): call it on the main thread, as the commands
// do through `on_main_thread` (window/main_thread.hpp) and the tray does by running there.
Result open_by_preset(framework::AppHandle& app, const WindowManager& manager, const WindowConfig& preset);
Result open_settings_window(framework::AppHandle& app, const WindowManager& manager);
Result open_help_window(framework::AppHandle& app, const WindowManager& manager);
Result open_eula_window(framework::AppHandle& app, const WindowManager& manager);
// The main-thread part of `close_eula_window` (window/agreement.hpp), which checks the
// agreement first: opens the launcher gate, hides the agreement window (giving `main` back
// its top and focus), then shows and focuses `main`, or creates it from the launcher preset
// when it is missing. Errors: GeneralError "Failed to show main window: <text>" / "Failed
// to focus main window: <text>", or the creation's error. Nothing is rolled back.
Result hand_over_to_launcher(framework::AppHandle& app, const WindowManager& manager);

}  // namespace velkin::window
