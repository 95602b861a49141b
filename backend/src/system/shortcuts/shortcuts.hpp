#pragma once
// The global shortcut that summons the launcher: the default one, registered at start-up,
// and the front end's commands to read the default and to replace what is registered.
//
// A pressed shortcut toggles the launcher window "main" (system/window) and, when "main"
// exists and the launcher gate is open, emits "global-shortcut-pressed" to every window with
// the shortcut text exactly as it was registered, as a JSON string. Releases do nothing.

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "async/mutex.hpp"
#include "dispatch/command.hpp"
#include "errors/backend_error.hpp"
#include "framework/app_handle.hpp"
#include "window/manager.hpp"

namespace velkin::system::shortcuts {

inline constexpr std::string_view kLogTarget = "velkin_lib::system::shortcuts";
inline constexpr std::string_view kPressedEvent = "global-shortcut-pressed";
// The Command (macOS) or Super key with the backquote key, on every platform.
inline constexpr std::string_view kDefaultShortcut = "cmd+`";

// What the `register_global_shortcut` calls share: they are serialised through it, so the
// later of two overlapping calls decides. The set-up hook creates one and registers it as
// the shared state "shortcutState".
class GlobalShortcutState {
 public:
  async::Mutex& command_mutex() { return command_mutex_; }

 private:
  async::Mutex command_mutex_;
};

// The window rules the shortcut's handler follows (the launcher gate among them); not null.
using Windows = std::shared_ptr<const ::velkin::window::WindowManager>;

// The default shortcut text; logs it at debug.
std::string get_default_shortcut();

// Parses the default shortcut, binds its handler and registers it with the system. Fails
// with a Configuration error naming the step. Any thread; the facility works on the main
// thread.
tl::expected<void, errors::BackendError> setup_default_global_shortcut(framework::AppHandle& app, Windows windows);

// The body of the command `register_global_shortcut`: unregisters every shortcut (a failure
// there is ignored), then parses, binds and registers `shortcut`. On failure nothing is left
// registered. Calls are serialised on `state`, so the later of two overlapping calls
// decides. The shortcut text in log lines and error texts is cut to a readable length.
async::Task<tl::expected<void, errors::BackendError>> register_global_shortcut(framework::AppHandle& app,
                                                                               GlobalShortcutState& state,
                                                                               std::string shortcut, Windows windows);

// `get_default_shortcut` (synchronous, no arguments) and `register_global_shortcut` (a
// task; argument `shortcut`, a JSON string; the state "shortcutState").
void register_commands(dispatch::CommandTable& table);

}  // namespace velkin::system::shortcuts
