/*
 * Holds the backend-independent half of the tray: it checks entries and menus before the backend's
 * hooks see them, and routes events to the handlers given with each icon. `create_icon` runs on
 * the main thread and files the two handlers under the id the backend returns. The deliver
 * functions later look them up by that id, so a backend has to pass back the same id. `mutex_`
 * guards only this map.
 */
#include "framework/tray.hpp"

#include <set>

#include "framework/app_handle.hpp"
#include "framework/main_call.hpp"
#include "utils/overloaded.hpp"

namespace velkin::framework {

namespace {

std::string_view name(MouseButton b) {
  switch (b) {
    case MouseButton::Left:
      return "Left";
    case MouseButton::Right:
      return "Right";
    case MouseButton::Middle:
      return "Middle";
  }
  // Reached only by a value outside the enumerators.
  return "Unknown";
}

std::string_view name(MouseButtonState s) { return s == MouseButtonState::Up ? "Up" : "Down"; }

}  // namespace

std::string debug_string(const TrayIconEvent& event) {
  // std::visit needs an overload for every alternative, so a new event type does not compile until
  // it is given a text here.
  return std::visit(Overloaded{
                        [](const TrayClick& e) {
                          return "Click { button: " + std::string(name(e.button)) +
                                 ", button_state: " + std::string(name(e.button_state)) + " }";
                        },
                        [](const TrayDoubleClick& e) {
                          return "DoubleClick { button: " + std::string(name(e.button)) + " }";
                        },
                        [](const TrayEnter&) { return std::string("Enter"); },
                        [](const TrayMove&) { return std::string("Move"); },
                        [](const TrayLeave&) { return std::string("Leave"); },
                    },
                    event);
}

tl::expected<TrayMenuItem, std::string> Tray::menu_item(std::string id, std::string label, bool enabled) {
  if (id.empty()) return tl::unexpected("the menu entry \"" + label + "\" has no id");
  TrayMenuItem item{std::move(id), std::move(label), enabled};
  if (auto ok = menu_item_impl(item); !ok) return tl::unexpected(std::move(ok.error()));
  return item;
}

tl::expected<TrayMenu, std::string> Tray::menu(std::vector<TrayMenuItem> items) {
  std::set<std::string> ids;
  for (const auto& item : items) {
    // The insert reports false for an id already seen. Ids must differ because the menu handler is
    // told only the id of the chosen entry. An empty list passes.
    if (!ids.insert(item.id).second) return tl::unexpected("two menu entries have the id \"" + item.id + "\"");
  }
  TrayMenu menu{std::move(items)};
  if (auto ok = menu_impl(menu); !ok) return tl::unexpected(std::move(ok.error()));
  return menu;
}

tl::expected<std::string, std::string> Tray::create_icon(TrayIconOptions options) {
  // The options are moved into the lambda, so they live as long as the queued work does.
  return call_on_main(app_, [this, options = std::move(options)]() -> tl::expected<std::string, std::string> {
    auto id = create_icon_impl(options);
    // A refused icon returns here, before any handler is stored.
    if (!id) return id;
    std::lock_guard lock(mutex_);
    handlers_[*id] = Handlers{options.on_icon_event, options.on_menu_event};
    return id;
  });
}

void Tray::deliver_icon_event(const std::string& icon_id, const TrayIconEvent& event) {
  TrayIconHandler handler;
  {
    std::lock_guard lock(mutex_);
    // An unknown icon id leaves `handler` empty and the event is dropped. Copying the handler lets
    // it run after the lock is released, so it may create another icon.
    if (auto it = handlers_.find(icon_id); it != handlers_.end()) handler = it->second.icon;
  }
  if (handler) handler(app_, event);
}

void Tray::deliver_menu_event(const std::string& icon_id, const std::string& item_id) {
  TrayMenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (auto it = handlers_.find(icon_id); it != handlers_.end()) handler = it->second.menu;
  }
  // Only the item id is passed on; whether the menu has such an entry is not checked here.
  if (handler) handler(app_, TrayMenuEvent{item_id});
}

}  // namespace velkin::framework
