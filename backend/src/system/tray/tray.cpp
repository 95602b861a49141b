/*
 * Puts an icon with a menu in the system tray and turns its events into window operations. Set-up
 * builds the items, then the menu from the items, then the icon from the menu, and stops at the
 * first failure. The icon's two callbacks share ownership of the window manager and pass events to
 * the handlers below, which toggle or show the launcher, open a preset window or exit.
 */
#include "system/tray/tray.hpp"

#include <array>

#include "system/window/main_window.hpp"
#include "utils/logging.hpp"

namespace velkin::system::tray {

namespace {

using framework::AppHandle;

// The id links a menu entry to its branch in handle_tray_menu_event; the label is the text on
// display.
struct Entry {
  std::string_view id;
  std::string_view label;
};
// Array order is menu order. An id added here without a matching branch in handle_tray_menu_event
// only produces the unknown-item warning.
constexpr std::array<Entry, 4> kEntries = {{
    {"open", "Open"},
    {"settings", "Settings"},
    {"help", "Help"},
    {"quit", "Quit"},
}};

}  // namespace

tl::expected<void, std::string> setup_system_tray(AppHandle& app,
                                                  std::shared_ptr<const ::velkin::window::WindowManager> windows) {
  LOG_INFO("Setting up system tray");
  auto& tray = app.tray();
  LOG_DEBUG("Creating tray menu items");
  std::vector<framework::TrayMenuItem> items;
  for (const auto& e : kEntries) {
    auto item = tray.menu_item(std::string(e.id), std::string(e.label));
    // Items made so far are dropped with the vector, and the facility's error text goes to the
    // caller as it is.
    if (!item) return tl::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  LOG_DEBUG("Building tray menu");
  auto menu = tray.menu(std::move(items));
  if (!menu) return tl::unexpected(std::move(menu.error()));
  LOG_DEBUG("Creating system tray icon");
  framework::TrayIconOptions options;
  options.menu = std::move(*menu);
  options.tooltip = std::string(kTooltip);
  options.icon_png = app.default_window_icon();
  // The configuration always holds one; without it the icon still offers its menu.
  if (options.icon_png.empty()) LOG_WARN("No default window icon for the tray icon");
  // On macOS a template image is drawn from its alpha channel alone and coloured by the system to
  // suit the menu bar.
  options.icon_as_template = true;
  // Keeps the left click free for toggling the launcher in handle_tray_icon_event.
  options.menu_on_left_click = false;
  // This callback copies the shared pointer and the next one moves it. The copy has to come first,
  // or this callback would hold null.
  options.on_icon_event = [windows](AppHandle& app, const framework::TrayIconEvent& event) {
    handle_tray_icon_event(app, *windows, event);
  };
  options.on_menu_event = [windows = std::move(windows)](AppHandle& app, const framework::TrayMenuEvent& event) {
    handle_tray_menu_event(app, *windows, event);
  };
  if (auto icon = tray.create_icon(std::move(options)); !icon) return tl::unexpected(std::move(icon.error()));
  LOG_INFO("System tray setup completed successfully");
  return {};
}

void handle_tray_icon_event(AppHandle& app, const ::velkin::window::WindowManager& windows,
                            const framework::TrayIconEvent& event) {
  const auto* click = std::get_if<framework::TrayClick>(&event);
  // Only the release of the left button counts. A click reports Down and then Up, so acting on
  // both would toggle twice and leave the launcher as it was.
  if (click != nullptr && click->button == framework::MouseButton::Left &&
      click->button_state == framework::MouseButtonState::Up) {
    LOG_TRACE("Tray icon left-click detected");
    window::toggle_main_window(app, windows);
    return;
  }
  LOG_TRACE("Unhandled tray icon event: {}", framework::debug_string(event));
}

void handle_tray_menu_event(AppHandle& app, const ::velkin::window::WindowManager& windows,
                            const framework::TrayMenuEvent& event) {
  const auto& id = event.id;
  LOG_DEBUG("Tray menu item selected: '{}'", id);
  if (id == "open") {
    LOG_DEBUG("Opening main window via tray menu");
    window::show_main_window(app, windows);
  } else if (id == "settings") {
    LOG_DEBUG("Opening settings window via tray menu");
    // On the main thread, which the window operation never waits for: the framework makes
    // the window here and now.
    if (auto opened = ::velkin::window::open_by_preset(app, windows, ::velkin::window::WindowConfig::settings()); !opened) {
      LOG_ERROR("Failed to open settings window via tray menu: {}", opened.error().to_string());
    }
  } else if (id == "help") {
    LOG_DEBUG("Opening help window via tray menu");
    // As with settings, a failure is only logged: a menu event has no caller to report to.
    if (auto opened = ::velkin::window::open_by_preset(app, windows, ::velkin::window::WindowConfig::help()); !opened) {
      LOG_ERROR("Failed to open help window via tray menu: {}", opened.error().to_string());
    }
  } else if (id == "quit") {
    LOG_INFO("Quitting application via tray menu");
    app.exit(0);
  } else {
    LOG_WARN("Unknown tray menu item selected: '{}'", id);
  }
}

}  // namespace velkin::system::tray
