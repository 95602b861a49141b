#pragma once
// The headless tray: the icons the application created are kept as records, and a test plays
// the desktop.

#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tray.hpp"

namespace velkin::framework {

class HeadlessTray final : public Tray {
 public:
  // The steps a test can make fail.
  enum class Step { MenuItem, Menu, Icon };
  struct Icon {
    std::string id;
    TrayIconOptions options;
  };

  explicit HeadlessTray(AppHandle& app) : Tray(app) {}

  std::vector<Icon> icons() const;
  // Makes `step` fail with `error` from now on (empty: succeed again).
  void fail_on(Step step, std::string error);

  // As the desktop would, on the main thread, returning once the handler has: pointer
  // activity on the icon, or the user choosing the entry `item_id` of its menu. The icon is
  // the first one created unless `icon_id` names another. False when there is no such icon,
  // or no enabled entry `item_id`.
  bool fire_icon_event(const TrayIconEvent& event, std::string icon_id = {});
  bool choose_menu_item(std::string item_id, std::string icon_id = {});

 protected:
  tl::expected<void, std::string> menu_item_impl(const TrayMenuItem&) override;
  tl::expected<void, std::string> menu_impl(const TrayMenu&) override;
  tl::expected<std::string, std::string> create_icon_impl(const TrayIconOptions& options) override;

 private:
  tl::expected<void, std::string> check(Step step) const;
  // The icon `icon_id` (or the first one), when it exists.
  std::optional<Icon> find(const std::string& icon_id) const;

  mutable std::mutex mutex_;
  std::vector<Icon> icons_;
  std::map<Step, std::string> errors_;
};

}  // namespace velkin::framework
