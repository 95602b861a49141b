/*
 * Ties a key combination to the launcher and lets the front end replace it while the program runs.
 * The start-up path and the command path both parse the text, bind a closure from press_handler
 * and then register the key. The command path also clears earlier shortcuts first and runs the
 * whole sequence under one mutex. On a press the closure toggles the launcher and then, if the
 * gate was open, tells the pages.
 */
#include "system/shortcuts/shortcuts.hpp"

#include "system/window/main_window.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::system::shortcuts {

namespace {

using errors::BackendError;
using framework::AppHandle;
using framework::ShortcutState;

// Picks only the trace line: the default text is a constant and is logged whole, while a command's
// text comes from the page and is clipped.
enum class HandlerKind { Default, Command };

// Owns its copy of the text: the log line and the payload use it, never the parsed key.
framework::ShortcutHandler press_handler(std::string text, HandlerKind kind, Windows windows) {
  // The closure holds its own share of the window manager, which therefore lives at least as long
  // as the closure. The pointer must not be null, since a press dereferences it.
  return [text = std::move(text), kind, windows = std::move(windows)](AppHandle& app, const framework::Shortcut&,
                                                                      ShortcutState state) {
    // One keystroke can report a press and a release; acting on both would show the launcher and
    // hide it again.
    if (state == ShortcutState::Released) return;
    if (kind == HandlerKind::Default) {
      LOG_TRACE("Default global shortcut '{}' pressed", text);
    } else {
      LOG_TRACE("Global shortcut '{}' pressed", utils::clip_for_log(text));
    }
    // Read before the toggle: the launcher's page hears of a press only once it may show.
    const bool launcher_shown = windows->launcher_gate_open();
    window::toggle_main_window(app, *windows);
    // A press that hides the launcher is emitted too. The gate value is the one from before the
    // toggle, so a gate that opens during it does not count.
    if (launcher_shown && app.get_window("main")) app.emit(kPressedEvent, json::Json(text));
  };
}

}  // namespace

std::string get_default_shortcut() {
  std::string text(kDefaultShortcut);
  LOG_DEBUG("Default shortcut for platform: '{}'", text);
  return text;
}

// Both the binding and the registration need the parsed key, so the first failing step ends the
// set-up and its text goes into the returned error.
tl::expected<void, BackendError> setup_default_global_shortcut(AppHandle& app, Windows windows) {
  const auto text = get_default_shortcut();
  LOG_INFO("Setting up default global shortcut: '{}'", text);
  auto& facility = app.global_shortcuts();
  auto key = facility.parse(text);
  if (!key) {
    LOG_ERROR("Invalid default shortcut '{}': {}", text, key.error());
    return tl::unexpected(BackendError::configuration("Invalid default shortcut: " + key.error()));
  }
  if (auto bound = facility.on_shortcut(*key, press_handler(text, HandlerKind::Default, std::move(windows))); !bound) {
    LOG_ERROR("Failed to set up default shortcut handler for '{}': {}", text, bound.error());
    return tl::unexpected(BackendError::configuration("Failed to set up default shortcut handler: " + bound.error()));
  }
  LOG_DEBUG("Registering default shortcut '{}' with system", text);
  if (auto registered = facility.register_shortcut(*key); !registered) {
    auto message = "Failed to register default shortcut '" + text + "': " + registered.error();
    LOG_ERROR("{}", message);
    return tl::unexpected(BackendError::configuration(std::move(message)));
  }
  LOG_INFO("Successfully set up default global shortcut: '{}'", text);
  return {};
}

async::Task<tl::expected<void, BackendError>> register_global_shortcut(AppHandle& app, GlobalShortcutState& state,
                                                                       std::string shortcut, Windows windows) {
  // Held until the coroutine returns, so no other call on the same state can clear or register
  // between the steps below.
  auto guard = co_await state.command_mutex().lock();
  // The text comes from the page: log lines and error texts show it cut.
  const auto shown = utils::clip_for_log(shortcut);
  LOG_INFO("Registering global shortcut: '{}'", shown);
  auto& facility = app.global_shortcuts();
  // Clearing comes before parsing, so a text that fails to parse still removes the earlier
  // shortcut.
  LOG_DEBUG("Unregistering all existing shortcuts");
  (void)facility.unregister_all();
  auto key = facility.parse(shortcut);
  if (!key) {
    const auto why = utils::clip_for_log(key.error());
    LOG_ERROR("Invalid shortcut format '{}': {}", shown, why);
    co_return tl::unexpected(BackendError::configuration("Invalid shortcut: " + why));
  }
  // The handler takes the uncut text, because the event must carry exactly what was registered.
  if (auto bound = facility.on_shortcut(*key, press_handler(shortcut, HandlerKind::Command, std::move(windows))); !bound) {
    const auto why = utils::clip_for_log(bound.error());
    LOG_ERROR("Failed to set up shortcut handler for '{}': {}", shown, why);
    co_return tl::unexpected(BackendError::configuration("Failed to set up shortcut handler: " + why));
  }
  LOG_DEBUG("Registering shortcut '{}' with system", shown);
  if (auto registered = facility.register_shortcut(*key); !registered) {
    const auto why = utils::clip_for_log(registered.error());
    LOG_ERROR("Failed to register shortcut '{}': {}", shown, why);
    co_return tl::unexpected(BackendError::configuration("Failed to register shortcut '" + shown + "': " + why +
                                                         ". On macOS, you may need to grant Accessibility permissions."));
  }
  LOG_INFO("Successfully registered global shortcut: '{}'", shown);
  co_return tl::expected<void, BackendError>{};
}

namespace {

// Keeps the state alive for the whole call.
async::Task<tl::expected<void, BackendError>> register_command(AppHandle* app, std::shared_ptr<GlobalShortcutState> state,
                                                               std::string shortcut,
                                                               std::shared_ptr<::velkin::window::WindowManager> windows) {
  // Awaited here because the inner call holds only a reference to the state: this frame, with its
  // shared pointer, has to outlast it.
  co_return co_await register_global_shortcut(*app, *state, std::move(shortcut), std::move(windows));
}

}  // namespace

// The sources after the function pointer follow the order of register_command's parameters: app,
// state, shortcut, windows.
void register_commands(dispatch::CommandTable& table) {
  table.add_task("register_global_shortcut", &register_command, dispatch::app(),
                 dispatch::state<GlobalShortcutState>("shortcutState"), dispatch::arg<std::string>("shortcut"),
                 dispatch::state<::velkin::window::WindowManager>("windowManager"));
  table.add_sync("get_default_shortcut", &get_default_shortcut);
}

}  // namespace velkin::system::shortcuts
