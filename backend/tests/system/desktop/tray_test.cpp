/*
 * Drives the tray set-up and its event handlers against the headless framework. The fixture opens
 * the launcher gate and gives the application an icon; a typical test then creates the window
 * "main", calls set_up() and fires icon or menu events through the headless tray. Results are read
 * from two sides, the captured log lines and the state of the windows. The gate test builds its
 * own application and window manager, because the fixture's gate is already open.
 */
#include "system/tray/tray.hpp"

#include <gtest/gtest.h>

#include "framework/headless/headless_app.hpp"
#include "log_lines.hpp"

namespace velkin::system::tray {
namespace {

using framework::HeadlessTray;
using framework::MouseButton;
using framework::MouseButtonState;
using framework::TrayClick;
using testing::LogLine;

// Part of each expected LogLine; given to stop(), it also leaves out the lines of other targets.
constexpr const char* kTarget = "velkin_lib::system::tray";
const std::vector<std::uint8_t> kIcon = {0x89, 'P', 'N', 'G', 1, 2, 3};

LogLine at(std::string level, std::string m) { return {std::move(level), kTarget, std::move(m)}; }

class Tray : public ::testing::Test {
 protected:
  Tray() {
    app_.set_default_window_icon(kIcon);
    windows_->open_launcher_gate();
  }

  void make_main(bool visible) {
    framework::WindowOptions o;
    o.label = "main";
    o.visible = visible;
    ASSERT_TRUE(app_.create_window(o));
  }
  void set_up() {
    auto done = setup_system_tray(app_, windows_);
    ASSERT_TRUE(done) << done.error();
  }
  HeadlessTray& desktop() { return app_.headless_tray(); }
  // Needs make_main() first, as the window looked up is used without a check.
  bool main_visible() { return app_.headless_window("main")->state().visible; }

  // Handed to setup_system_tray as a shared pointer, and declared before app_ so that the
  // fixture's own reference is released after app_ is destroyed.
  std::shared_ptr<const ::velkin::window::WindowManager> windows_ = std::make_shared<::velkin::window::WindowManager>();
  framework::HeadlessApp app_;
};

TEST_F(Tray, SetUpBuildsOneIconWithItsFourEntries) {
  testing::LogCapture capture;
  set_up();
  // stop() without a target does not filter, so a line from any other target during the set-up
  // would fail this comparison.
  EXPECT_EQ(capture.stop(), (std::vector<LogLine>{
                                at("INFO", "Setting up system tray"),
                                at("DEBUG", "Creating tray menu items"),
                                at("DEBUG", "Building tray menu"),
                                at("DEBUG", "Creating system tray icon"),
                                at("INFO", "System tray setup completed successfully"),
                            }));
  const auto icons = desktop().icons();
  ASSERT_EQ(icons.size(), 1u);
  const auto& o = icons[0].options;
  std::vector<std::tuple<std::string, std::string, bool>> entries;
  for (const auto& item : o.menu.items) entries.emplace_back(item.id, item.label, item.enabled);
  EXPECT_EQ(entries, (std::vector<std::tuple<std::string, std::string, bool>>{
                         {"open", "Open", true}, {"settings", "Settings", true}, {"help", "Help", true},
                         {"quit", "Quit", true}}));
  EXPECT_EQ(o.tooltip, "Velkin Launcher");
  EXPECT_EQ(o.icon_png, kIcon);
  EXPECT_TRUE(o.icon_as_template);
  EXPECT_FALSE(o.menu_on_left_click);
  EXPECT_FALSE(o.title);
  EXPECT_TRUE(o.on_icon_event && o.on_menu_event);
}

// A step logs its line before it is tried, so the last line tells which one failed: with Menu
// failing, the log ends at "Building tray menu" and the icon's line does not follow.
TEST_F(Tray, AFailingStepEndsTheSetUpWithTheFacilitysError) {
  struct Case {
    HeadlessTray::Step step;
    std::string last_line;
  };
  for (const auto& c : {Case{HeadlessTray::Step::MenuItem, "Creating tray menu items"},
                        Case{HeadlessTray::Step::Menu, "Building tray menu"},
                        Case{HeadlessTray::Step::Icon, "Creating system tray icon"}}) {
    desktop().fail_on(c.step, "the status area is gone");
    testing::LogCapture capture;
    auto done = setup_system_tray(app_, windows_);
    const auto log = capture.stop();
    // Done before the next case because the steps run in order: a MenuItem failure left armed
    // would end the Menu case a step too early.
    desktop().fail_on(c.step, "");
    ASSERT_FALSE(done) << c.last_line;
    EXPECT_EQ(done.error(), "the status area is gone");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), at("DEBUG", c.last_line));
    EXPECT_TRUE(desktop().icons().empty());
  }
}

TEST_F(Tray, WithoutAWindowIconTheIconStillOffersItsMenu) {
  // Replaces the icon from the constructor. It has to come before set_up(), which passes the
  // window icon on in the tray options.
  app_.set_default_window_icon({});
  set_up();
  ASSERT_EQ(desktop().icons().size(), 1u);
  EXPECT_TRUE(desktop().icons()[0].options.icon_png.empty());
  EXPECT_TRUE(desktop().choose_menu_item("quit"));
}

// One window serves the whole table, so each row starts from what the row before left. Hidden at
// first, it stays hidden on Left Down, turns visible on Left Up, and must still be visible after
// the seven other events.
TEST_F(Tray, OnlyALeftButtonUpTogglesTheLauncher) {
  make_main(false);
  set_up();
  struct Case {
    framework::TrayIconEvent event;
    std::string line;
    bool toggles;
  };
  const std::vector<Case> cases = {
      {TrayClick{MouseButton::Left, MouseButtonState::Down},
       "Unhandled tray icon event: Click { button: Left, button_state: Down }", false},
      {TrayClick{MouseButton::Left, MouseButtonState::Up}, "Tray icon left-click detected", true},
      {TrayClick{MouseButton::Right, MouseButtonState::Down},
       "Unhandled tray icon event: Click { button: Right, button_state: Down }", false},
      {TrayClick{MouseButton::Right, MouseButtonState::Up},
       "Unhandled tray icon event: Click { button: Right, button_state: Up }", false},
      {TrayClick{MouseButton::Middle, MouseButtonState::Up},
       "Unhandled tray icon event: Click { button: Middle, button_state: Up }", false},
      {framework::TrayDoubleClick{MouseButton::Left}, "Unhandled tray icon event: DoubleClick { button: Left }", false},
      {framework::TrayEnter{}, "Unhandled tray icon event: Enter", false},
      {framework::TrayMove{}, "Unhandled tray icon event: Move", false},
      {framework::TrayLeave{}, "Unhandled tray icon event: Leave", false},
  };
  for (const auto& c : cases) {
    const bool before = main_visible();
    testing::LogCapture capture;
    ASSERT_TRUE(desktop().fire_icon_event(c.event));
    const auto log = capture.stop(kTarget);
    EXPECT_EQ(log, std::vector<LogLine>{at("TRACE", c.line)});
    EXPECT_EQ(main_visible(), c.toggles ? !before : before) << c.line;
  }
}

TEST_F(Tray, ALeftClickOnTheIconShowsThenHidesTheLauncher) {
  make_main(false);
  set_up();
  for (bool expected : {true, false}) {
    // A click arrives as Down and then Up. If both toggled, the window would end each pass as it
    // began; here the first pass ends visible and the second hidden.
    ASSERT_TRUE(desktop().fire_icon_event(TrayClick{MouseButton::Left, MouseButtonState::Down}));
    ASSERT_TRUE(desktop().fire_icon_event(TrayClick{MouseButton::Left, MouseButtonState::Up}));
    EXPECT_EQ(main_visible(), expected);
  }
}

// The window manager is new and its gate was not opened, so both ways to the launcher lead to the
// agreement window instead.
TEST(TrayGate, OpenAndAClickBeforeTheAgreementRaiseItAndLeaveTheLauncherHidden) {
  framework::HeadlessApp app;
  app.set_default_window_icon(kIcon);
  framework::WindowOptions o;
  o.label = "main";
  o.visible = false;
  ASSERT_TRUE(app.create_window(o));
  ASSERT_TRUE(setup_system_tray(app, std::make_shared<::velkin::window::WindowManager>()));
  auto& tray = app.headless_tray();
  ASSERT_TRUE(tray.choose_menu_item("open"));
  app.flush_main();
  ASSERT_TRUE(app.headless_window("eula"));
  EXPECT_TRUE(app.headless_window("eula")->state().visible);
  (void)app.headless_window("eula")->hide();
  // The agreement window was hidden just above, so finding it visible again shows that this click
  // raised it, not the earlier menu choice.
  ASSERT_TRUE(tray.fire_icon_event(framework::TrayClick{framework::MouseButton::Left, framework::MouseButtonState::Up}));
  app.flush_main();
  EXPECT_TRUE(app.headless_window("eula")->state().visible);
  EXPECT_FALSE(app.headless_window("main")->state().visible);
  EXPECT_EQ(app.focused_window(), "eula");
}

// Starts from a visible launcher, where a toggle like the icon's left click would hide it.
TEST_F(Tray, OpenShowsTheLauncherAndNeverHidesIt) {
  make_main(true);
  set_up();
  testing::LogCapture capture;
  ASSERT_TRUE(desktop().choose_menu_item("open"));
  EXPECT_EQ(capture.stop(kTarget), (std::vector<LogLine>{at("DEBUG", "Tray menu item selected: 'open'"),
                                                         at("DEBUG", "Opening main window via tray menu")}));
  const auto s = app_.headless_window("main")->state();
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_EQ(app_.focused_window(), "main");
}

// The first choice has to create the window, since none exists under that label. The second, after
// a hide, must find the same object and show it, not build another.
TEST_F(Tray, SettingsAndHelpOpenTheirWindowOnceAndShowItAgain) {
  make_main(true);
  set_up();
  struct Case {
    std::string id, label, line;
  };
  for (const auto& c : {Case{"settings", "settings", "Opening settings window via tray menu"},
                        Case{"help", "help", "Opening help window via tray menu"}}) {
    testing::LogCapture capture;
    ASSERT_TRUE(desktop().choose_menu_item(c.id));
    EXPECT_EQ(capture.stop(kTarget),
              (std::vector<LogLine>{at("DEBUG", "Tray menu item selected: '" + c.id + "'"), at("DEBUG", c.line)}));
    auto window = app_.headless_window(c.label);
    ASSERT_TRUE(window) << c.label;
    EXPECT_TRUE(window->state().visible);
    EXPECT_EQ(app_.focused_window(), c.label);

    ASSERT_TRUE(window->hide());
    ASSERT_TRUE(desktop().choose_menu_item(c.id));
    EXPECT_EQ(app_.headless_window(c.label), window) << "the same window again";
    EXPECT_TRUE(window->state().visible);
  }
}

TEST_F(Tray, AFailedWindowOperationIsLoggedAndTheMenuStaysUsable) {
  make_main(true);
  set_up();
  for (const std::string id : {"settings", "help"}) {
    // Created beforehand under the label the menu entry looks for, so the entry takes this window
    // and meets its failing Show.
    framework::WindowOptions o;
    o.label = id;
    o.visible = false;
    ASSERT_TRUE(app_.create_window(o));
    app_.headless_window(id)->fail_on(framework::HeadlessWindow::Op::Show, "no display");
    testing::LogCapture capture;
    // Still true although showing fails: the handler logs the error and does not hand it back to
    // the menu.
    ASSERT_TRUE(desktop().choose_menu_item(id));
    const auto log = capture.stop(kTarget);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), at("ERROR", "Failed to open " + id + " window via tray menu: General error: no display"));
  }
  ASSERT_TRUE(desktop().choose_menu_item("open"));
  EXPECT_TRUE(main_visible());
}

TEST_F(Tray, QuitEndsTheApplicationWithCodeZero) {
  make_main(true);
  framework::WindowOptions o;
  o.label = "settings";
  ASSERT_TRUE(app_.create_window(o));  // open windows do not hold it up
  set_up();
  testing::LogCapture capture;
  ASSERT_TRUE(desktop().choose_menu_item("quit"));
  EXPECT_EQ(capture.stop(kTarget), (std::vector<LogLine>{at("DEBUG", "Tray menu item selected: 'quit'"),
                                                         at("INFO", "Quitting application via tray menu")}));
  EXPECT_EQ(app_.exit_code(), 0);
}

// Calls the handler directly, without set_up(), since the menu offers none of these ids. Matching
// is by exact case: "open" opens the launcher, while "Open" falls through to the warning.
TEST_F(Tray, AnUnknownOrDifferentlyCasedIdOnlyWarns) {
  make_main(false);
  for (const std::string id : {"Open", "QUIT", "", "about"}) {
    testing::LogCapture capture;
    // The lambda holds `id` by reference, so flush_main() has to finish before this pass of the
    // loop ends, and before the capture stops.
    app_.run_on_main([&] { handle_tray_menu_event(app_, *windows_, framework::TrayMenuEvent{id}); });
    app_.flush_main();
    EXPECT_EQ(capture.stop(), (std::vector<LogLine>{at("DEBUG", "Tray menu item selected: '" + id + "'"),
                                                    at("WARN", "Unknown tray menu item selected: '" + id + "'")}));
  }
  EXPECT_FALSE(main_visible());
  EXPECT_FALSE(app_.exit_code());
}

}  // namespace
}  // namespace velkin::system::tray
