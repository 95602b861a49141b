#pragma once
// Summoning and dismissing the launcher window "main", as the global shortcut and the tray
// do. Main thread (the framework's event loop), where their handlers run; every failure of
// a window operation is ignored and the remaining steps still run.

#include <string_view>

#include "framework/app_handle.hpp"

namespace velkin::system::window {

inline constexpr std::string_view kLogTarget = "velkin_lib::system::window";

// Hides "main" when it is visible; otherwise (a failed visibility query included) shows it,
// focuses it and puts it always on top. A missing "main" is logged and nothing happens.
void toggle_main_window(framework::AppHandle& app);
// Shows "main", focuses it and puts it always on top; never hides it.
void show_main_window(framework::AppHandle& app);

}  // namespace velkin::system::window
