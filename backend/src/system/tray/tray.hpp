#pragma once
// The tray icon and its menu: the application's permanent presence on the desktop.
//
// Menu entries, in this order: "open" (Open: show the launcher), "settings" (Settings: open
// the settings window), "help" (Help: open the keyboard help), "quit" (Quit: end the
// application with exit code 0). A left click on the icon (button up) toggles the launcher;
// see framework/tray.hpp for what a left click is on each desktop.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <memory>

#include "framework/app_handle.hpp"
#include "window/manager.hpp"

namespace velkin::system::tray {

inline constexpr std::string_view kLogTarget = "velkin_lib::system::tray";
inline constexpr std::string_view kTooltip = "Velkin Launcher";

// Builds the icon and its menu once; the framework keeps them, and the menu's handler keeps
// `windows` (not null), for the whole process. Fails with the tray facility's error text, unchanged.
// Any thread.
tl::expected<void, std::string> setup_system_tray(framework::AppHandle& app,
                                                  std::shared_ptr<const ::velkin::window::WindowManager> windows);

// The icon's and the menu's handlers. Main thread. "settings" and "help" run the window
// operation to completion before returning; a window it creates is created right there.
void handle_tray_icon_event(framework::AppHandle& app, const ::velkin::window::WindowManager& windows,
                            const framework::TrayIconEvent& event);
void handle_tray_menu_event(framework::AppHandle& app, const ::velkin::window::WindowManager& windows,
                            const framework::TrayMenuEvent& event);

}  // namespace velkin::system::tray
