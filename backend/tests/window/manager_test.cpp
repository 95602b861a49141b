// The window manager's rules on the headless framework, whose windows record what was done
// to them (physical = logical x scale; one focused window per application).
#include "window/manager.hpp"

#include <gtest/gtest.h>

#include "framework/headless/headless_app.hpp"
#include "lib/application.hpp"
#include "log_capture.hpp"
#include "window_options.hpp"

namespace velkin::window {
namespace {

using framework::HeadlessApp;
using framework::HeadlessWindow;
using framework::Monitor;
using Op = HeadlessWindow::Op;
using testing::LogCapture;
using testing::logged;
using testing::plain_window;

// Target of the manager's own log lines, kept apart from the commands' target so that a test can
// tell which layer wrote a line.
constexpr std::string_view kManager = "velkin_lib::window::manager";

// Calls the manager directly, without commands or a dispatcher, so failures arrive as typed errors
// and are compared through `to_string()`. Tests that need a clean set of windows for each row make
// a local `HeadlessApp` instead of using `app_`.
class Manager : public ::testing::Test {
 protected:
  // A const view, so the tests that use it can call only const members: creating, opening, closing
  // and resizing do not need a mutable manager.
  const WindowManager& manager() const { return manager_; }

  // The launcher window as the framework makes it from the application configuration.
  std::shared_ptr<HeadlessWindow> configured_main() {
    // Made without the manager, so no close handler is attached yet. The last test in this suite
    // depends on that difference.
    EXPECT_TRUE(app_.create_window(lib::configured_main_window()));
    return app_.headless_window("main");
  }
  // Reports the manager's error text on failure, then looks the window up by label to get the
  // headless type, which has the recorded state and the failure switches.
  std::shared_ptr<HeadlessWindow> create(const WindowConfig& config) {
    auto made = manager().create_window(app_, config);
    EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
    return app_.headless_window(config.label);
  }
  void scale(double factor) { app_.set_monitors({Monitor{"hidpi", {0, 0}, {3840, 2160}, factor}}); }

  // Declared before `app_`, so the application and its windows are destroyed first and the manager
  // outlives them.
  WindowManager manager_;
  HeadlessApp app_;
};

TEST_F(Manager, CreatesModalPresetsHiddenAndTheLauncherShownOnTop) {
  // `shown` covers visible, topmost and focused together, since a new window has either all three
  // or none of them.
  struct Case {
    WindowConfig config;
    double x, y;
    bool shown;
    const char* logged;
  };
  // Positions for a 1920 x 1080 screen. The launcher gives x = (1920 - 680) / 2 = 620 and y = 1080
  // x 0.27 = 291.6, and the log prints the fraction unrounded. The launcher is the one preset that
  // appears at once.
  const std::vector<Case> cases = {
      {WindowConfig::settings(), 560, 162, false, "Window 'settings' dimensions: 800x600, position: x=560, y=162"},
      {WindowConfig::help(), 660, 162, false, "Window 'help' dimensions: 600x500, position: x=660, y=162"},
      {WindowConfig::eula(), 560, 240, false, "Window 'eula' dimensions: 800x600, position: x=560, y=240"},
      {WindowConfig::main_launcher(), 620, 1080 * 0.27, true,
       "Window 'main' dimensions: 680x120, position: x=620, y=291.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.label);
    LogCapture log;
    auto w = create(c.config);
    ASSERT_TRUE(w);
    const auto s = w->state();
    EXPECT_EQ(s.visible, c.shown);
    EXPECT_EQ(s.always_on_top, c.shown);
    EXPECT_EQ(s.focused, c.shown);
    EXPECT_EQ(s.options.url, c.config.url);
    EXPECT_DOUBLE_EQ(s.size.width, c.config.width);
    EXPECT_DOUBLE_EQ(s.position.x, c.x);
    EXPECT_DOUBLE_EQ(s.position.y, c.y);
    const auto out = log.text();
    EXPECT_TRUE(logged(out, "DEBUG", kManager, c.logged)) << out;
    EXPECT_TRUE(logged(out, "DEBUG", kManager, "Setting window '" + c.config.label + "' position")) << out;
    // Every window the manager makes only hides on a close request.
    EXPECT_TRUE(w->request_close());
    EXPECT_FALSE(w->state().visible);
    // Still registered under its label, so the request hid the window without destroying it.
    EXPECT_EQ(app_.headless_window(c.config.label), w);
  }
}

TEST_F(Manager, CreatingATakenLabelFailsWithTheFrameworksText) {
  create(WindowConfig::help());
  LogCapture log;
  // Creating does not fall back to the existing window. Callers that may meet a taken label have
  // to look it up first, as the open commands do.
  auto again = manager().create_window(app_, WindowConfig::help());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Window management error: a window with the label `help` already exists");
  EXPECT_TRUE(logged(log.text(), "ERROR", kManager,
                     "Failed to create window 'help': a window with the label `help` already exists"));
}

TEST_F(Manager, PlacesByTheFirstMonitorInLogicalPixels) {
  struct Case {
    std::vector<Monitor> monitors;
    ScreenDimensions screen;
  };
  // Logical size is physical size over scale, truncated, so 2560 / 1.5 gives 1706. In the last row
  // the monitor listed first wins although the other one holds the origin.
  const std::vector<Case> cases = {
      {{{"retina", {0, 0}, {2880, 1800}, 2.0}}, {1440, 900}},
      {{{"one and a half", {0, 0}, {2560, 1440}, 1.5}}, {1706, 960}},
      // The first listed, wherever it lies; its origin is not added.
      {{{"right", {1920, 0}, {1280, 1024}, 1.0}, {"left", {0, 0}, {1920, 1080}, 1.0}}, {1280, 1024}},
  };
  for (const auto& c : cases) {
    app_.set_monitors(c.monitors);
    EXPECT_EQ(manager().get_screen_dimensions(app_), c.screen) << c.monitors.front().name;
  }
  app_.set_monitors({{"retina", {0, 0}, {2880, 1800}, 2.0}});
  auto main = create(WindowConfig::main_launcher());
  // The launcher follows the logical screen of 1440 x 900: x = (1440 - 680) / 2 = 380 and y = 243.
  // Its physical width is 680 x 2 = 1360.
  EXPECT_DOUBLE_EQ(main->state().position.x, 380);
  EXPECT_DOUBLE_EQ(main->state().position.y, 900 * 0.27);
  EXPECT_EQ(main->state().outer_size.width, 1360u);
}

TEST_F(Manager, WithoutMonitorsTheScreenIs1920By1080) {
  {
    // An empty list is a different case from a failed query: it is logged as "No monitors found"
    // and wrapped as a general error. Both end in the same fallback.
    app_.set_monitors({});
    LogCapture log;
    EXPECT_EQ(manager().get_screen_dimensions(app_), (ScreenDimensions{1920, 1080}));
    const auto out = log.text();
    EXPECT_TRUE(logged(out, "ERROR", kManager, "No monitors found")) << out;
    EXPECT_TRUE(logged(out, " WARN", kManager,
                       "Failed to get monitor info, using defaults: General error: No monitors found"))
        << out;
  }
  {
    // Here the query itself fails, and the framework's text is carried into both the error line
    // and the warning. The caller still receives plain dimensions and never has an error to
    // handle.
    app_.fail_monitors("no display");
    LogCapture log;
    EXPECT_EQ(manager().get_screen_dimensions(app_), (ScreenDimensions{1920, 1080}));
    const auto out = log.text();
    EXPECT_TRUE(logged(out, "ERROR", kManager, "Failed to get available monitors: no display")) << out;
    EXPECT_TRUE(logged(out, " WARN", kManager,
                       "Failed to get monitor info, using defaults: Window management error: Failed to get "
                       "available monitors: no display"))
        << out;
  }
  // Creation goes on with the fallback.
  EXPECT_DOUBLE_EQ(create(WindowConfig::eula())->state().position.x, 560);
}

TEST_F(Manager, OpeningAModalLowersMainAndPutsTheModalOnTop) {
  auto main = create(WindowConfig::main_launcher());
  auto settings = create(WindowConfig::settings());
  // Creating settings after the launcher did not take the focus away, so the change checked below
  // is the work of `open_window`.
  ASSERT_EQ(app_.focused_window(), "main");
  LogCapture log;
  ASSERT_TRUE(manager().open_window(app_, "settings", WindowType::Modal));
  EXPECT_FALSE(main->state().always_on_top);
  const auto s = settings->state();
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_EQ(app_.focused_window(), "settings");
  const auto out = log.text();
  EXPECT_TRUE(logged(out, "DEBUG", kManager, "Lowering main window from topmost")) << out;
  EXPECT_TRUE(logged(out, "DEBUG", kManager, "Showing modal window 'settings'")) << out;
}

TEST_F(Manager, OpeningAMissingWindowIsOnlyAWarning) {
  auto main = create(WindowConfig::main_launcher());
  {
    LogCapture log;
    // Success in spite of the missing window: `open_window` shows existing windows and does not
    // create them, so creating one first is up to the caller.
    EXPECT_TRUE(manager().open_window(app_, "help", WindowType::Modal));
    EXPECT_TRUE(logged(log.text(), " WARN", kManager, "Modal window 'help' not found"));
  }
  // Main is lowered before the modal is looked up, and a failed look-up does not raise it again.
  EXPECT_FALSE(main->state().always_on_top);  // stays lowered
  EXPECT_FALSE(app_.headless_window("help"));
  {
    LogCapture log;
    EXPECT_TRUE(manager().open_window(app_, "nothing", WindowType::Primary));
    EXPECT_TRUE(logged(log.text(), " WARN", kManager, "Primary window 'nothing' not found"));
  }
}

TEST_F(Manager, OpeningThePrimaryShowsFocusesAndKeepsItOnTop) {
  auto main = create(WindowConfig::main_launcher());
  auto help = create(WindowConfig::help());
  // Opening the modal takes the top and the focus from main, and the next line hides it. The
  // primary opening then has all three to restore.
  ASSERT_TRUE(manager().open_window(app_, "help", WindowType::Modal));
  ASSERT_TRUE(main->hide());
  ASSERT_TRUE(manager().open_window(app_, "main", WindowType::Primary));
  const auto s = main->state();
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_EQ(app_.focused_window(), "main");
}

TEST_F(Manager, OpeningFailsWhenShowOrFocusFails) {
  struct Case {
    Op failing;
    bool shown;
  };
  // The order is show, focus, then topmost. A failing Show leaves the window hidden, and a failing
  // Focus leaves it visible but not on top. A failure of the topmost step is tolerated and the
  // opening still counts as a success.
  for (const auto& c : {Case{Op::Show, false}, Case{Op::Focus, true}, Case{Op::AlwaysOnTop, true}}) {
    // A fresh application for each row, so the settings label is free and no earlier failure
    // carries over.
    HeadlessApp app;
    auto settings = manager().create_window(app, WindowConfig::settings());
    ASSERT_TRUE(settings);
    auto w = app.headless_window("settings");
    w->fail_on(c.failing, "refused");
    const auto opened = manager().open_window(app, "settings", WindowType::Modal);
    if (c.failing == Op::AlwaysOnTop) {
      EXPECT_TRUE(opened);  // a follow-up action
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().to_string(), "General error: refused");
      EXPECT_FALSE(w->state().always_on_top);  // later steps skipped
    }
    EXPECT_EQ(w->state().visible, c.shown);
  }
}

TEST_F(Manager, ClosingAModalHidesItAndRestoresMain) {
  auto main = create(WindowConfig::main_launcher());
  auto settings = create(WindowConfig::settings());
  ASSERT_TRUE(manager().open_window(app_, "settings", WindowType::Modal));
  // Hiding is made to fail, yet the close below must succeed and restore main: a modal that
  // refuses to hide may not leave the launcher lowered.
  settings->fail_on(Op::Hide, "ignored");
  {
    LogCapture log;
    ASSERT_TRUE(manager().close_window(app_, "settings", WindowType::Modal));
    const auto out = log.text();
    EXPECT_TRUE(logged(out, "DEBUG", kManager, "Hiding window 'settings'")) << out;
    EXPECT_TRUE(logged(out, "DEBUG", kManager, "Restoring main window to topmost")) << out;
  }
  EXPECT_TRUE(main->state().always_on_top);
  EXPECT_EQ(app_.focused_window(), "main");

  settings->fail_on(Op::Hide, "");
  ASSERT_TRUE(manager().open_window(app_, "settings", WindowType::Modal));
  // The same close again with hiding working, since the first round could not show that the window
  // really disappears.
  ASSERT_TRUE(manager().close_window(app_, "settings", WindowType::Modal));
  EXPECT_FALSE(settings->state().visible);

  // A missing modal: nothing logged for it, main restored all the same.
  ASSERT_TRUE(main->set_always_on_top(false));
  LogCapture log;
  ASSERT_TRUE(manager().close_window(app_, "help", WindowType::Modal));
  const auto out = log.text();
  // No hide line is logged for a window that does not exist, but main is raised all the same.
  EXPECT_FALSE(logged(out, "DEBUG", kManager, "Hiding window 'help'")) << out;
  EXPECT_TRUE(main->state().always_on_top);
}

TEST_F(Manager, ClosingThePrimaryOnlyHidesIt) {
  auto main = create(WindowConfig::main_launcher());
  ASSERT_TRUE(manager().close_window(app_, "main", WindowType::Primary));
  const auto s = main->state();
  EXPECT_FALSE(s.visible);
  // Closing the primary window does not touch its topmost flag, so it is still on top when shown
  // again. No other window takes over the focus.
  EXPECT_TRUE(s.always_on_top);
  EXPECT_EQ(app_.focused_window(), "");
}

TEST_F(Manager, CloseRequestsHideByType) {
  auto main = create(WindowConfig::main_launcher());
  auto help = create(WindowConfig::help());
  ASSERT_TRUE(manager().open_window(app_, "help", WindowType::Modal));
  {
    LogCapture log;
    // The user's close request takes the same path as closing a modal: the window hides, main goes
    // back on top and gets the focus.
    EXPECT_TRUE(help->request_close());
    EXPECT_TRUE(logged(log.text(), "DEBUG", kManager,
                       "Modal window 'help' close requested, hiding and restoring main"));
  }
  EXPECT_FALSE(help->state().visible);
  EXPECT_TRUE(main->state().always_on_top);
  EXPECT_EQ(app_.focused_window(), "main");
  // Still there: a later opening only shows it again.
  ASSERT_TRUE(manager().open_window(app_, "help", WindowType::Modal));
  // Two show calls on the same object: the window survived the request and was not made again.
  EXPECT_EQ(help->state().show_calls, 2);
  EXPECT_EQ(app_.headless_window("help"), help);

  // The flag is put into a known state, so the check after the request shows that a primary
  // window's handler leaves it alone, unlike a modal's.
  ASSERT_TRUE(main->set_always_on_top(false));
  {
    LogCapture log;
    EXPECT_TRUE(main->request_close());
    EXPECT_TRUE(logged(log.text(), "DEBUG", kManager, "Primary window 'main' close requested, hiding instead"));
  }
  EXPECT_FALSE(main->state().visible);
  EXPECT_FALSE(main->state().always_on_top);  // not changed for a primary window
  // Help was focused before main was hidden and keeps the focus, so hiding the primary window
  // moves it nowhere.
  EXPECT_EQ(app_.focused_window(), "help");
}

TEST_F(Manager, SetWindowSizeLogicalSetsPhysicalSizeAndPlaces) {
  // `width` and `height` are logical, and an absent one keeps the present side. `is_main` decides
  // whether the window is placed again. The expected size and position are physical.
  struct Case {
    const char* name;
    std::optional<double> width, height;
    bool is_main;
    framework::PhysicalSize size;
    framework::PhysicalPosition position;
  };
  // Scale 2, screen 1920 x 1080 logical; the window starts 400 x 300 logical at (10.5, 20).
  const std::vector<Case> cases = {
      {"main, width 680", 680.0, std::nullopt, true, {1360, 600}, {1240, 583}},
      {"main, neither: same size, placed again", std::nullopt, std::nullopt, true, {800, 600}, {1520, 583}},
      {"main, fractions truncate", 100.7, 50.3, true, {201, 100}, {1820, 583}},
      {"other keeps its place", 500.0, 200.0, false, {1000, 400}, {21, 40}},
      {"negative gives 0", -5.0, 1e12, false, {0, UINT32_MAX}, {21, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessApp app;
    app.set_monitors({Monitor{"hidpi", {0, 0}, {3840, 2160}, 2.0}});
    auto made = app.create_window(plain_window(c.is_main ? "main" : "other"));
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->set_position({10.5, 20}));
    auto& w = *app.headless_window((*made)->label());
    // Unlike the command, this call does not compare sizes first: main with neither side given is
    // still placed again. For 100.7 x 50.3 the scaled 201.4 and 100.6 truncate to 201 and 100, and
    // x = (3840 - 201) / 2 = 1819.5 rounds to 1820. Negative sizes clamp to 0, and huge ones to
    // the largest 32-bit value.
    ASSERT_TRUE(manager().set_window_size_logical(app, w, c.width, c.height, c.is_main));
    const auto s = w.state();
    EXPECT_EQ(s.outer_size.width, c.size.width);
    EXPECT_EQ(s.outer_size.height, c.size.height);
    EXPECT_EQ(s.outer_position.x, c.position.x);
    EXPECT_EQ(s.outer_position.y, c.position.y);
  }
}

TEST_F(Manager, SetWindowSizeLogicalFailsWithTheFrameworksText) {
  // Passing true for `is_main` below makes the call reach all five steps. Only a failing
  // SetPosition finds the width already at 500. A failing OuterPosition leaves it at 400, so the
  // position is read before the size is set.
  for (const Op op : {Op::ScaleFactor, Op::OuterSize, Op::OuterPosition, Op::SetSize, Op::SetPosition}) {
    HeadlessApp app;
    auto made = app.create_window(plain_window("main"));
    ASSERT_TRUE(made);
    auto w = app.headless_window("main");
    w->fail_on(op, "cannot");
    const auto r = manager().set_window_size_logical(app, *w, 500.0, std::nullopt, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "General error: cannot");
    // Steps before the failure stay done.
    EXPECT_EQ(w->state().outer_size.width, op == Op::SetPosition ? 500u : 400u);
  }
}

TEST_F(Manager, ResizeWindowSetsTheLogicalSizeAndKeepsThePlace) {
  scale(2);
  auto settings = create(WindowConfig::settings());
  const auto before = settings->state().outer_position;
  // 700 x 500 logical is 1400 x 1000 at scale 2. The window is not centred again, although its
  // size differs from the preset it was placed for.
  ASSERT_TRUE(manager().resize_window(*settings, 700, 500));
  auto s = settings->state();
  EXPECT_EQ(s.outer_size.width, 1400u);
  EXPECT_EQ(s.outer_size.height, 1000u);
  EXPECT_EQ(s.outer_position.x, before.x);
  EXPECT_EQ(s.outer_position.y, before.y);

  settings->fail_on(Op::SetSize, "too big");
  LogCapture log;
  const auto r = manager().resize_window(*settings, 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Window management error: Failed to resize window: too big");
  EXPECT_TRUE(logged(log.text(), "ERROR", kManager, "Failed to resize window 'settings': too big"));
}

TEST_F(Manager, WindowInfoIsTheOuterFrameInPhysicalPixels) {
  scale(2);
  auto help = create(WindowConfig::help());
  const auto info = manager().get_window_info(*help);
  ASSERT_TRUE(info);
  // Logical 660, 162, 600 and 500 doubled. Both position and size come back in physical pixels, so
  // a caller must divide by the scale before mixing them with screen dimensions.
  EXPECT_EQ(*info, (WindowInfo{1320, 324, 1200, 1000}));
  EXPECT_EQ(info->to_json().dump(), R"({"x":1320,"y":324,"width":1200,"height":1000})");
  for (const Op op : {Op::OuterPosition, Op::OuterSize}) {
    help->fail_on(op, "gone");
    EXPECT_EQ(manager().get_window_info(*help).error().to_string(), "General error: gone");
    help->fail_on(op, "");
  }
}

// The launcher window that the framework makes from the application configuration, before
// and after the start-up preparation.
TEST_F(Manager, SetupLauncherWindowPreparesTheConfiguredWindow) {
  scale(1.5);
  auto main = configured_main();
  // Topmost and visibility are switched off first, so the checks below show that the preparation
  // sets them and does not merely find them set.
  ASSERT_TRUE(main->set_always_on_top(false));
  ASSERT_TRUE(main->hide());
  LogCapture log;
  // At scale 1.5 the logical screen is 2560 x 1440. The window goes to x = (2560 - 680) / 2 = 940
  // and y = 388.8, and its physical width is 680 x 1.5 = 1020.
  ASSERT_TRUE(setup_launcher_window(app_, manager_));
  const auto s = main->state();
  EXPECT_DOUBLE_EQ(s.size.width, 680);
  EXPECT_DOUBLE_EQ(s.size.height, 120);
  EXPECT_EQ(s.outer_size.width, 1020u);
  EXPECT_DOUBLE_EQ(s.position.x, (2560 - 680) * 0.5);
  EXPECT_DOUBLE_EQ(s.position.y, 1440 * 0.27);
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_EQ(app_.focused_window(), "main");
  const auto out = log.text();
  for (const char* line : {"Setting launcher window size", "Setting launcher window position",
                           "Making launcher window visible and focused"}) {
    EXPECT_TRUE(logged(out, "DEBUG", kManager, line)) << line << "\n" << out;
  }
}

TEST_F(Manager, SetupLauncherWindowFailures) {
  {
    LogCapture log;
    // Without a main window the preparation fails instead of creating one, unlike leaving the
    // agreement, which makes a missing launcher.
    const auto r = setup_launcher_window(app_, manager_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Window management error: Main window not found");
    EXPECT_TRUE(logged(log.text(), "ERROR", kManager, "Main window not found during launcher setup"));
  }
  auto main = configured_main();
  main->fail_on(Op::SetSize, "no size");
  EXPECT_EQ(setup_launcher_window(app_, manager_).error().to_string(), "General error: no size");
  main->fail_on(Op::SetSize, "");
  main->fail_on(Op::SetPosition, "no place");
  // The size error passes through as a general error, but a failed placement gets its own kind and
  // text. The size step runs first, so its failure has to be lifted before this one can be
  // reached.
  EXPECT_EQ(setup_launcher_window(app_, manager_).error().to_string(),
            "Window management error: Failed to set launcher position: no place");
  main->fail_on(Op::SetPosition, "");
  // Failures of the last three steps are ignored.
  for (const Op op : {Op::AlwaysOnTop, Op::Show, Op::Focus}) main->fail_on(op, "ignored");
  EXPECT_TRUE(setup_launcher_window(app_, manager_));
}

TEST(WindowManagerState, ItsCreationIsLogged) {
  // The capture has to start before the manager is constructed, because the line is written by the
  // constructor.
  LogCapture log;
  const WindowManager manager;
  const auto out = log.text();
  EXPECT_TRUE(logged(out, "DEBUG", kManager, "Initializing global WindowManager instance")) << out;
}

// Without a handler a close request closes a window for good; the launcher must never go
// that way, or the hot key and the tray could not bring it back.
TEST_F(Manager, TheConfiguredLauncherWindowHidesOnCloseOncePrepared) {
  {
    HeadlessApp bare;
    ASSERT_TRUE(bare.create_window(lib::configured_main_window()));
    auto main = bare.headless_window("main");
    // False: no handler took the request, so the window is really closed. The pointer held here
    // stays valid, but showing the window through it fails and its label is gone from the
    // application.
    EXPECT_FALSE(main->request_close());
    EXPECT_FALSE(bare.get_window("main"));
    EXPECT_EQ(main->show().error(), "window `main` is closed");
  }
  // `prepare` is one of the free functions that may be the first to touch the framework's launcher
  // window. They share a signature, so the table can hold them directly.
  struct Case {
    const char* name;
    std::function<Result(framework::AppHandle&, const WindowManager&)> prepare;
  };
  // Whichever of these runs first must attach the hiding handler to main, including the ones that
  // open another window. A new start-up path that can leave main as the framework made it belongs
  // in this table.
  const std::vector<Case> cases = {
      {"launcher set up", &setup_launcher_window},
      {"agreement shown", &open_eula_window},
      {"agreement left", &hand_over_to_launcher},
      {"settings shown", &open_settings_window},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessApp app;
    ASSERT_TRUE(app.create_window(lib::configured_main_window()));
    auto main = app.headless_window("main");
    ASSERT_TRUE(c.prepare(app, manager_));
    // Shown directly on the window, because not every path is bound to leave main visible, and
    // hiding can only be observed on a visible window.
    ASSERT_TRUE(main->show());
    LogCapture log;
    EXPECT_TRUE(main->request_close());
    EXPECT_TRUE(logged(log.text(), "DEBUG", kManager, "Primary window 'main' close requested, hiding instead"));
    EXPECT_FALSE(main->state().visible);
    // The application still knows the window under its label and has no exit code, so closing the
    // launcher did not end the program.
    EXPECT_EQ(app.get_window("main"), main);
    EXPECT_FALSE(app.exit_code());
    // And it comes back.
    ASSERT_TRUE(manager_.open_window(app, "main", WindowType::Primary));
    EXPECT_TRUE(main->state().visible);
  }
}

}  // namespace
}  // namespace velkin::window
