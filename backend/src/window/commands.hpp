#pragma once
// The fifteen window commands of the front end.
//
// On the framework's main thread, inside the dispatcher's call, acting on the calling
// window: hide_window, show_window, toggle_window, set_window_size, get_window_info.
// As tasks on the runtime: get_current_window_label, get_screen_dimensions and the open,
// close and resize commands of the settings, help and agreement windows; the openings and
// close_eula_window do their work in one hop to the main thread. The window manager is the
// shared state "windowManager" (window/manager.hpp), registered by the set-up hook; a
// command that needs it and finds none is refused by the dispatcher. Each replies null or
// its result; a failure replies the display text of its BackendError. Arguments that
// cannot be decoded (set_window_size: `width`, `height` optional numbers; resize_*:
// `width`, `height` required unsigned 32-bit whole numbers) reject the call before the
// body runs. close_eula_window leaves the agreement window only once the shared state
// `AgreementCheck` says the agreement is accepted (window/agreement.hpp), whichever page
// asks. The bodies shared with other callers are declared in window/manager.hpp and
// window/agreement.hpp.

#include <string_view>

#include "dispatch/command.hpp"

namespace velkin::window {

namespace commands {
inline constexpr std::string_view kLogTarget = "velkin_lib::window::commands";
}

void register_commands(dispatch::CommandTable& table);

}  // namespace velkin::window
