/*
 * Plays the desktop's part for tests: created icons are appended to a list, and a test's calls
 * become the events a real backend would deliver. Each hook first asks `check` whether a failure
 * is set for its step. The event methods copy the icon out of the list, then run the base class's
 * deliver functions through `call_on_main`, so handlers run on the main thread. `mutex_` is
 * released before any handler runs.
 */
#include "framework/headless/headless_tray.hpp"

#include <algorithm>

#include "framework/app_handle.hpp"
#include "framework/main_call.hpp"

namespace velkin::framework {

std::vector<HeadlessTray::Icon> HeadlessTray::icons() const {
  std::lock_guard lock(mutex_);
  return icons_;
}

void HeadlessTray::fail_on(Step step, std::string error) {
  std::lock_guard lock(mutex_);
  if (error.empty()) {
    errors_.erase(step);
  } else {
    errors_[step] = std::move(error);
  }
}

tl::expected<void, std::string> HeadlessTray::check(Step step) const {
  std::lock_guard lock(mutex_);
  if (auto it = errors_.find(step); it != errors_.end()) return tl::unexpected(it->second);
  return {};
}

tl::expected<void, std::string> HeadlessTray::menu_item_impl(const TrayMenuItem&) { return check(Step::MenuItem); }

tl::expected<void, std::string> HeadlessTray::menu_impl(const TrayMenu&) { return check(Step::Menu); }

tl::expected<std::string, std::string> HeadlessTray::create_icon_impl(const TrayIconOptions& options) {
  // Checked before locking because `check` takes the same non-recursive mutex. A set failure
  // leaves no record behind.
  if (auto ok = check(Step::Icon); !ok) return tl::unexpected(std::move(ok.error()));
  std::lock_guard lock(mutex_);
  // Icons are never removed, so the size gives unique ids: "tray-icon-1", then "tray-icon-2".
  icons_.push_back({"tray-icon-" + std::to_string(icons_.size() + 1), options});
  return icons_.back().id;
}

std::optional<HeadlessTray::Icon> HeadlessTray::find(const std::string& icon_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& icon : icons_) {
    // An empty id matches the first icon. The copy stays valid after the lock is released.
    if (icon_id.empty() || icon.id == icon_id) return icon;
  }
  return std::nullopt;
}

bool HeadlessTray::fire_icon_event(const TrayIconEvent& event, std::string icon_id) {
  auto icon = find(icon_id);
  if (!icon) return false;
  // Capturing by reference works because `call_on_main` returns only once the work has run or been
  // dropped; dropped work gives false.
  auto done = call_on_main(app(), [this, &event, &icon]() -> tl::expected<void, std::string> {
    deliver_icon_event(icon->id, event);
    return {};
  });
  return done.has_value();
}

bool HeadlessTray::choose_menu_item(std::string item_id, std::string icon_id) {
  auto icon = find(icon_id);
  if (!icon) return false;
  const auto& items = icon->options.menu.items;
  const bool offered = std::any_of(items.begin(), items.end(),
                                   [&](const TrayMenuItem& item) { return item.id == item_id && item.enabled; });
  if (!offered) return false;
  auto done = call_on_main(app(), [this, &item_id, &icon]() -> tl::expected<void, std::string> {
    deliver_menu_event(icon->id, item_id);
    return {};
  });
  return done.has_value();
}

}  // namespace velkin::framework
