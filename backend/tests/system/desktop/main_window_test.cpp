/*
 * Checks toggle_main_window and show_main_window against a headless app, by the log lines they
 * write and the state they leave the window in. The table-driven part builds a window in a given
 * state, makes chosen window operations fail, and runs the function on the main thread with the
 * launcher gate open. The separate gate tests cover the closed gate and the position a shown
 * window takes.
 */
#include "system/window/main_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "framework/headless/headless_app.hpp"
#include "log_lines.hpp"

namespace velkin::system::window {
namespace {

using framework::HeadlessWindow;
using testing::LogLine;

constexpr const char* kTarget = "velkin_lib::system::window";

LogLine trace(std::string m) { return {"TRACE", kTarget, std::move(m)}; }
LogLine debug(std::string m) { return {"DEBUG", kTarget, std::move(m)}; }
LogLine warn(std::string m) { return {"WARN", kTarget, std::move(m)}; }

// One row of the table: the starting state, the operations made to fail with their error texts,
// and what is expected afterwards. The two `_after` fields are compared just when has_main is
// true, since there is no window to look at otherwise.
struct Case {
  std::string name;
  void (*operation)(framework::AppHandle&, const ::velkin::window::WindowManager&);
  bool has_main;
  bool visible;
  std::map<HeadlessWindow::Op, std::string> failures;
  bool visible_after;
  bool on_top_after;
  std::vector<LogLine> log;
};

// gtest finds this by its name and uses it to print a parameter; the case name reads better than
// the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MainWindow : public ::testing::TestWithParam<Case> {};

TEST_P(MainWindow, DoesWhatItsStateAsks) {
  const auto& c = GetParam();
  framework::HeadlessApp app;
  std::shared_ptr<HeadlessWindow> main;
  if (c.has_main) {
    framework::WindowOptions o;
    o.label = "main";
    o.visible = c.visible;
    ASSERT_TRUE(app.create_window(o));
    main = app.headless_window("main");
    // Failures are planted after the window exists, so creating it is not affected by them.
    for (const auto& [op, error] : c.failures) main->fail_on(op, error);
  }
  ::velkin::window::WindowManager windows;
  // With the gate left closed the functions would bring up the agreement window instead of "main".
  windows.open_launcher_gate();
  testing::LogCapture capture;
  app.run_on_main([&] { c.operation(app, windows); });
  // Lets the queued main-thread work finish before the log and the state are read.
  app.flush_main();
  EXPECT_EQ(capture.stop(), c.log);
  if (!main) return;
  const auto s = main->state();
  EXPECT_EQ(s.visible, c.visible_after);
  EXPECT_EQ(s.always_on_top, c.on_top_after);
  // Focus is checked just where it could have been given: not for a window that stayed hidden, nor
  // where the Focus operation was made to fail.
  if (c.visible_after && !c.failures.contains(HeadlessWindow::Op::Focus)) {
    EXPECT_EQ(app.focused_window(), "main");
  }
}

const std::vector<LogLine> kToggleShows = {trace("Toggling main window visibility"),
                                           debug("Showing main window with focus and topmost")};
const std::vector<LogLine> kShowShows = {trace("Showing main window"),
                                         debug("Showing main window with focus and topmost")};

// The failure rows pin down that one failed step does not stop the rest: with Show refused the
// window stays hidden yet still becomes topmost. A failed visibility query counts as hidden, so
// toggling a window that is in fact visible takes the showing path and leaves it visible. The
// names become part of the test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainWindow,
    ::testing::Values(
        Case{"ToggleHidesAVisibleWindow", &toggle_main_window, true, true, {}, false, false,
             {trace("Toggling main window visibility"), debug("Hiding main window")}},
        Case{"ToggleShowsAHiddenWindowFocusedAndOnTop", &toggle_main_window, true, false, {}, true, true, kToggleShows},
        Case{"ToggleShowsWhenTheVisibilityQueryFails", &toggle_main_window, true, true,
             {{HeadlessWindow::Op::IsVisible, "no answer"}}, true, true, kToggleShows},
        Case{"ToggleGoesOnWhenShowingFails", &toggle_main_window, true, false,
             {{HeadlessWindow::Op::Show, "refused"}}, false, true, kToggleShows},
        Case{"ToggleGoesOnWhenFocusFails", &toggle_main_window, true, false,
             {{HeadlessWindow::Op::Focus, "refused"}}, true, true, kToggleShows},
        Case{"ToggleWithoutMainOnlyWarns", &toggle_main_window, false, false, {}, false, false,
             {trace("Toggling main window visibility"), warn("Main window not found when attempting to toggle")}},
        Case{"ShowNeverHidesAVisibleWindow", &show_main_window, true, true, {}, true, true, kShowShows},
        Case{"ShowShowsAHiddenWindow", &show_main_window, true, false, {}, true, true, kShowShows},
        Case{"ShowGoesOnWhenShowingFails", &show_main_window, true, false, {{HeadlessWindow::Op::Show, "refused"}},
             false, true, kShowShows},
        Case{"ShowWithoutMainOnlyWarns", &show_main_window, false, false, {}, false, false,
             {trace("Showing main window"), warn("Main window not found when attempting to show")}}),
    [](const auto& info) { return info.param.name; });

// Before the agreement is accepted both bring up the agreement window and leave "main" hidden.
TEST(MainWindowGate, ClosedGateRaisesTheAgreementInstead) {
  // Both functions share one signature, which lets a single loop run them, each with its own app
  // and a manager whose gate was never opened.
  for (auto operation : {&toggle_main_window, &show_main_window}) {
    framework::HeadlessApp app;
    framework::WindowOptions o;
    o.label = "main";
    o.visible = false;
    ASSERT_TRUE(app.create_window(o));
    ::velkin::window::WindowManager windows;
    app.run_on_main([&] { operation(app, windows); });
    app.flush_main();
    EXPECT_FALSE(app.headless_window("main")->state().visible);
    auto eula = app.headless_window("eula");
    // A missing agreement window has to end the test here, as the next line dereferences it.
    ASSERT_TRUE(eula);
    EXPECT_TRUE(eula->state().visible);
    EXPECT_EQ(app.focused_window(), "eula");
  }
}

// A window shown anew comes back at its place, wherever it was left.
TEST(MainWindowGate, ShowsTheLauncherAtItsPlaceEveryTime) {
  framework::HeadlessApp app;
  framework::WindowOptions o;
  o.label = "main";
  o.visible = false;
  ASSERT_TRUE(app.create_window(o));
  auto main = app.headless_window("main");
  ::velkin::window::WindowManager windows;
  windows.open_launcher_gate();
  // The window is first moved to an arbitrary spot, so the final position can come just from the
  // toggle that shows it.
  app.run_on_main([&] {
    (void)main->set_size({680, 300});
    (void)main->set_position(framework::LogicalPosition{3, 450});
    toggle_main_window(app, windows);
  });
  app.flush_main();
  const auto screen = windows.get_screen_dimensions(app);
  const auto at = main->outer_position();
  ASSERT_TRUE(at);
  // Centred across the screen, with the top edge 27% of the way down. On a 1920 by 1080 screen
  // that is x = (1920 - 680) / 2 = 620 and y = 291.6, rounded to 292.
  EXPECT_EQ(at->x, std::lround((screen.width - 680) / 2.0));
  EXPECT_EQ(at->y, std::lround(screen.height * 0.27));
}

}  // namespace
}  // namespace velkin::system::window
