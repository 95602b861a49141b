#pragma once
// Summoning and dismissing the launcher window "main", as the global shortcut and the tray
// do. Main thread (the framework's event loop), where their handlers run; every failure of
// a window operation is ignored and the remaining steps still run.
//
// While the launcher gate is closed (the licence agreement not yet accepted) both bring up
// the agreement window instead, raised and focused, and leave "main" hidden.

#include <string_view>

#include "framework/app_handle.hpp"
#include "window/manager.hpp"

namespace velkin::system::window {

inline constexpr std::string_view kLogTarget = "velkin_lib::system::window";

// Hides "main" when it is visible; otherwise (a failed visibility query included) puts it
// back at its place, shows it, focuses it and puts it always on top. A missing "main" is
// logged and nothing happens.
void toggle_main_window(framework::AppHandle& app, const ::velkin::window::WindowManager& windows);
// Shows "main" at its place, focuses it and puts it always on top; never hides it.
void show_main_window(framework::AppHandle& app, const ::velkin::window::WindowManager& windows);

}  // namespace velkin::system::window
