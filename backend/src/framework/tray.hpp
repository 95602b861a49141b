#pragma once
// The tray: icons in the desktop's status area, each with a menu.
//
// Building one is three steps: make the menu's entries (`menu_item`), put them in a menu
// (`menu`), and create the icon with its menu, image and handlers (`create_icon`). The
// framework keeps every icon until the process ends; nobody holds a handle to it. Choosing
// a menu entry calls the menu handler with the entry's id; pointer activity on the icon calls
// the icon handler. Both run on the main thread.
//
// What reaches the icon handler depends on the desktop. On GTK (an AppIndicator, shown by a
// StatusNotifier host or the XEmbed tray) the host opens the menu on a left or right click
// and tells the application nothing, and no pointer enter, move or leave is reported. The one
// activation of the icon itself that reaches the application, the indicator's secondary
// activation (a middle click in the usual hosts), is reported as a left click: button down,
// then up. Template images do not exist there; the image is shown as it is, the tooltip
// becomes the indicator's title, and which click opens the menu is the host's choice.
//
// Threads: every operation may be called from any thread; icons are created on the main
// thread and a caller on another thread waits for the outcome. Errors are the facility's
// own texts.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace velkin::framework {

class AppHandle;

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

// Pointer activity on a tray icon.
struct TrayClick {
  MouseButton button = MouseButton::Left;
  MouseButtonState button_state = MouseButtonState::Up;
};
struct TrayDoubleClick {
  MouseButton button = MouseButton::Left;
};
struct TrayEnter {};
struct TrayMove {};
struct TrayLeave {};
using TrayIconEvent = std::variant<TrayClick, TrayDoubleClick, TrayEnter, TrayMove, TrayLeave>;

// The event's variant and fields, e.g. "Click { button: Left, button_state: Down }", "Enter".
std::string debug_string(const TrayIconEvent& event);

// A chosen menu entry.
struct TrayMenuEvent {
  std::string id;
};

// One entry of a tray menu: a text the user chooses, known to the handler by its id.
struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct TrayMenu {
  std::vector<TrayMenuItem> items;  // in the order shown
};

using TrayIconHandler = std::function<void(AppHandle&, const TrayIconEvent&)>;
using TrayMenuHandler = std::function<void(AppHandle&, const TrayMenuEvent&)>;

struct TrayIconOptions {
  TrayMenu menu;
  std::string tooltip;
  std::vector<std::uint8_t> icon_png;  // empty: no image of its own
  bool icon_as_template = false;       // monochrome, tinted by the system (macOS)
  bool menu_on_left_click = true;      // false: the menu opens on a right click only
  std::optional<std::string> title;    // text beside the icon
  TrayIconHandler on_icon_event;
  TrayMenuHandler on_menu_event;
};

// The tray facility, reached through `AppHandle::tray`. The checks and the routing of
// events are written once here; a backend implements the hooks.
class Tray {
 public:
  explicit Tray(AppHandle& app) : app_(app) {}
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  virtual ~Tray() = default;

  // An entry; fails when `id` is empty.
  tl::expected<TrayMenuItem, std::string> menu_item(std::string id, std::string label, bool enabled = true);
  // A menu of `items` in their order; fails when two entries share an id.
  tl::expected<TrayMenu, std::string> menu(std::vector<TrayMenuItem> items);
  // Creates and shows an icon; its id, assigned by the facility, is returned.
  tl::expected<std::string, std::string> create_icon(TrayIconOptions options);

 protected:
  // Hooks. `menu_item_impl` and `menu_impl` may refuse what the checks passed (any thread);
  // `create_icon_impl` runs on the main thread and returns the new icon's id.
  virtual tl::expected<void, std::string> menu_item_impl(const TrayMenuItem&) { return {}; }
  virtual tl::expected<void, std::string> menu_impl(const TrayMenu&) { return {}; }
  virtual tl::expected<std::string, std::string> create_icon_impl(const TrayIconOptions& options) = 0;

  // For backends, main thread: activity on icon `icon_id`, a chosen entry of its menu.
  void deliver_icon_event(const std::string& icon_id, const TrayIconEvent& event);
  void deliver_menu_event(const std::string& icon_id, const std::string& item_id);

  AppHandle& app() { return app_; }

 private:
  struct Handlers {
    TrayIconHandler icon;
    TrayMenuHandler menu;
  };

  AppHandle& app_;
  std::mutex mutex_;  // guards `handlers_`; never held while a handler runs
  std::map<std::string, Handlers> handlers_;
};

}  // namespace velkin::framework
