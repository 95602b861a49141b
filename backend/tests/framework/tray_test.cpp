/*
 * Runs the tray API on a headless app: how events print, which entries and menus are refused, and
 * how simulated desktop events travel back to the callbacks. The last test fills in the options
 * with a menu and two callbacks, creates the icon from them, and only then fires events that it
 * expects to arrive.
 */
#include "framework/tray.hpp"

#include <gtest/gtest.h>

#include "framework/headless/headless_app.hpp"

namespace velkin::framework {
namespace {

TEST(TrayIconEvent, DebugRenderingNamesTheVariantAndItsFields) {
  const std::vector<std::pair<TrayIconEvent, std::string>> cases = {
      {TrayClick{MouseButton::Left, MouseButtonState::Down}, "Click { button: Left, button_state: Down }"},
      {TrayClick{MouseButton::Right, MouseButtonState::Up}, "Click { button: Right, button_state: Up }"},
      {TrayClick{MouseButton::Middle, MouseButtonState::Up}, "Click { button: Middle, button_state: Up }"},
      {TrayDoubleClick{MouseButton::Left}, "DoubleClick { button: Left }"},
      {TrayEnter{}, "Enter"},
      {TrayMove{}, "Move"},
      {TrayLeave{}, "Leave"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(debug_string(event), text);
}

// Refusals come back as error values, so each ASSERT_FALSE must hold before error() is read. Both
// entries of the second menu are valid alone; only together do they break the rule that an id is
// unique within a menu.
TEST(Tray, RefusesEntriesWithoutIdAndMenusWithTwiceTheSameId) {
  HeadlessApp app;
  auto& tray = app.tray();
  auto nameless = tray.menu_item("", "Open");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error(), "the menu entry \"Open\" has no id");
  auto twice = tray.menu({*tray.menu_item("a", "A"), *tray.menu_item("a", "Again")});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "two menu entries have the id \"a\"");
}

TEST(Tray, AnIconsEventsReachItsHandlersOnTheMainThread) {
  HeadlessApp app;
  auto& tray = app.tray();
  std::vector<std::string> seen;
  // Starts true and can only fall to false, so one call off the main thread is remembered. It
  // would stay true with no calls at all; the check of seen rules that out.
  bool all_on_main = true;
  TrayIconOptions options;
  options.menu = *tray.menu({*tray.menu_item("open", "Open"), *tray.menu_item("off", "Off", false)});
  options.on_icon_event = [&](AppHandle&, const TrayIconEvent& e) {
    all_on_main = all_on_main && app.on_main_thread();
    seen.push_back(debug_string(e));
  };
  options.on_menu_event = [&](AppHandle&, const TrayMenuEvent& e) {
    all_on_main = all_on_main && app.on_main_thread();
    seen.push_back("menu " + e.id);
  };
  auto& desktop = app.headless_tray();
  EXPECT_FALSE(desktop.fire_icon_event(TrayEnter{})) << "no icon yet";

  auto id = tray.create_icon(options);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "tray-icon-1");
  EXPECT_TRUE(desktop.fire_icon_event(TrayClick{MouseButton::Left, MouseButtonState::Up}));
  EXPECT_TRUE(desktop.choose_menu_item("open"));
  EXPECT_FALSE(desktop.choose_menu_item("off")) << "a disabled entry cannot be chosen";
  EXPECT_FALSE(desktop.choose_menu_item("missing"));
  // Compared without any wait, so both handlers must have run by now. The exact list also shows
  // that the refused choices, "off" and "missing", reached no handler.
  EXPECT_EQ(seen, (std::vector<std::string>{"Click { button: Left, button_state: Up }", "menu open"}));
  EXPECT_TRUE(all_on_main);
}

}  // namespace
}  // namespace velkin::framework
