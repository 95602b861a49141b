// The window commands through the real dispatcher over the headless framework.
#include "window/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>

#include "lib/application.hpp"
#include "log_capture.hpp"
#include "support/command_harness.hpp"
#include "window/agreement.hpp"
#include "window/manager.hpp"
#include "window_options.hpp"

namespace velkin::window {
namespace {

using framework::HeadlessWindow;
using framework::Monitor;
using json::Json;
using Op = HeadlessWindow::Op;
using testing::LogCapture;
using testing::logged;
using testing::plain_window;

// Log target the command lines must carry. The checks pass it to `logged`, so the same words
// logged under the manager's target would not count as a match.
constexpr std::string_view kCommands = "velkin_lib::window::commands";

// Takes the pointer by value: coroutine parameters are copied into the coroutine frame, so the
// flag stays alive for as long as the task does, whatever happens to the caller's copy.
async::Task<bool> read_flag(std::shared_ptr<std::atomic<bool>> flag) { co_return flag->load(); }

// The settings' answer as the composition root gives it, changeable meanwhile.
std::shared_ptr<AgreementCheck> agreement(std::shared_ptr<std::atomic<bool>> accepted) {
  auto check = std::make_shared<AgreementCheck>();
  // A plain lambda that hands its capture to `read_flag`, not a coroutine itself. A coroutine
  // lambda reads its captures through the closure object and would be left dangling if the closure
  // went away before the task finished.
  check->accepted = [accepted] { return read_flag(accepted); };
  return check;
}
// Fixed answer: the flag is created here and no reference to it is kept outside the check, so the
// result cannot change later in the test.
std::shared_ptr<AgreementCheck> agreement(bool accepted) {
  return agreement(std::make_shared<std::atomic<bool>>(accepted));
}

// Runs commands by name through the harness, while `manager_` is the same instance the commands
// find in the registered states. A test can therefore arrange windows through the manager directly
// and then observe what a command makes of them.
class WindowCommands : public ::testing::Test {
 protected:
  // As after a start with the agreement accepted; the gate has its own test.
  WindowCommands() {
    // The commands look up the manager and the agreement check among the states. Leaving out the
    // manager gets `open_settings_window` refused, and leaving out the check makes
    // `close_eula_window` refuse as if nothing had been accepted.
    register_commands(h_.table());
    h_.states().manage(manager_);
    h_.states().manage(agreement(true));
    manager_->open_launcher_gate();
  }

  framework::HeadlessApp& app() { return h_.app(); }
  // `window` is the label of the calling window. It decides the target of the commands that act on
  // their caller (hide, show, toggle, size, info), while commands such as `resize_help_window` go
  // by a fixed label and ignore it.
  framework::Reply call(std::string command, Json args = Json::object(), std::string window = "main") {
    return h_.call(std::move(command), std::move(args), std::move(window));
  }
  // The reply must be a success; its JSON.
  Json ok(std::string command, Json args = Json::object(), std::string window = "main") {
    // `command` is copied into the call, not moved, because the failure message below still needs
    // it.
    auto r = call(command, std::move(args), std::move(window));
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error());
    // On failure a marker string comes back instead of dereferencing an error. The caller's own
    // comparison then fails too, with a readable value, and the test carries on.
    return r ? *r : Json("<failed>");
  }
  // Mirror of `ok`: the reply must be a failure, and its text is returned. An unexpected success
  // yields a marker that matches no expected error text.
  std::string error(std::string command, Json args = Json::object(), std::string window = "main") {
    auto r = call(command, std::move(args), std::move(window));
    EXPECT_FALSE(r) << command << " succeeded: " << (r ? r->dump() : "");
    return r ? std::string("<succeeded>") : r.error();
  }

  // Null when no window has this label, which the tests use to check that a command created
  // nothing.
  std::shared_ptr<HeadlessWindow> window(std::string_view label) { return app().headless_window(label); }
  // The launcher window as the framework makes it, shown as the start-up shows it once the
  // agreement is accepted; the others as the manager makes them.
  std::shared_ptr<HeadlessWindow> configured_main() {
    // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot be used
    // in a function that returns one. The window is made by the framework directly, so the manager
    // has not placed it.
    EXPECT_TRUE(app().create_window(lib::configured_main_window()));
    (void)window("main")->show();
    (void)window("main")->set_focus();
    return window("main");
  }
  // Goes through the manager, so the window is placed by its preset and a close request only hides
  // it. The settings, help and agreement presets start hidden.
  std::shared_ptr<HeadlessWindow> create(const WindowConfig& config) {
    EXPECT_TRUE(manager_->create_window(app(), config));
    return window(config.label);
  }
  // One monitor of 3840 x 2160 physical pixels. With factor 2 the logical screen is 1920 x 1080,
  // so logical positions match those of the default screen and only the physical values double.
  // Call it before creating windows, because placement reads the screen at creation.
  void scale(double factor) { app().set_monitors({Monitor{"hidpi", {0, 0}, {3840, 2160}, factor}}); }

  // Declared before `h_`, so it is constructed first and destroyed last: the harness and its
  // windows are gone before this reference to the manager is dropped.
  std::shared_ptr<WindowManager> manager_ = std::make_shared<WindowManager>();
  velkin::testing::CommandHarness h_;
};

TEST_F(WindowCommands, HideShowAndToggleActOnTheCallingWindowOnly) {
  auto main = configured_main();
  auto settings = create(WindowConfig::settings());
  // Opening lowers main and raises settings. From that uneven state, a hide, show or toggle that
  // wrongly applied the modal rules would flip one of the topmost flags checked below.
  ASSERT_EQ(ok("open_settings_window"), Json(nullptr));
  ASSERT_FALSE(main->state().always_on_top);

  {
    // Each step has its own block and capture, so a matching line can only come from the call in
    // that block and not from an earlier one.
    LogCapture log;
    EXPECT_EQ(ok("hide_window", Json::object(), "settings"), Json(nullptr));
    EXPECT_TRUE(logged(log.text(), "DEBUG", kCommands, "Hiding window: settings"));
  }
  EXPECT_FALSE(settings->state().visible);
  // Unlike close_settings_window, main stays lowered.
  EXPECT_FALSE(main->state().always_on_top);
  EXPECT_TRUE(main->state().visible);

  {
    LogCapture log;
    EXPECT_EQ(ok("show_window", Json::object(), "settings"), Json(nullptr));
    EXPECT_TRUE(logged(log.text(), "DEBUG", kCommands, "Showing window: settings"));
  }
  EXPECT_TRUE(settings->state().visible);
  EXPECT_EQ(app().focused_window(), "settings");
  EXPECT_TRUE(settings->state().always_on_top);  // not changed by showing

  {
    LogCapture log;
    // Settings is visible here, so toggling hides it. Both the toggle line and the hide line are
    // expected, the second showing that toggling logs like `hide_window` as well.
    EXPECT_EQ(ok("toggle_window", Json::object(), "settings"), Json(nullptr));
    const auto out = log.text();
    EXPECT_TRUE(logged(out, "DEBUG", kCommands, "Toggling window: settings")) << out;
    EXPECT_TRUE(logged(out, "DEBUG", kCommands, "Hiding window: settings")) << out;
  }
  EXPECT_FALSE(settings->state().visible);
  {
    LogCapture log;
    EXPECT_EQ(ok("toggle_window", Json::object(), "settings"), Json(nullptr));
    EXPECT_TRUE(logged(log.text(), "DEBUG", kCommands, "Showing window: settings"));
  }
  EXPECT_TRUE(settings->state().visible);
  EXPECT_EQ(app().focused_window(), "settings");
  // Neither rule of the window types applies to toggling.
  EXPECT_FALSE(main->state().always_on_top);
  EXPECT_TRUE(settings->state().always_on_top);
}

TEST_F(WindowCommands, HideShowAndToggleFailuresAreGeneralErrors) {
  // One failing framework step per row. The two `_after` fields pin how far the command got,
  // because steps done before the failure are not undone.
  struct Case {
    const char* command;
    bool visible_before;
    Op failing;
    bool visible_after;
    bool focused_after;
  };
  // Showing comes before focusing. With `show_window` on a hidden window, a failing Show leaves it
  // hidden, while a failing Focus leaves it visible but unfocused. A failing IsVisible stops the
  // toggle before it changes anything.
  const std::vector<Case> cases = {
      {"hide_window", true, Op::Hide, true, true},
      {"show_window", false, Op::Show, false, false},
      {"show_window", false, Op::Focus, true, false},  // stays shown
      {"toggle_window", true, Op::IsVisible, true, true},
      {"toggle_window", true, Op::Hide, true, true},
      {"toggle_window", false, Op::Show, false, false},
      {"toggle_window", false, Op::Focus, true, false},
  };
  auto help = create(WindowConfig::help());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(static_cast<int>(c.failing)));
    // Opening through the manager shows and focuses the window, which is why the rows that start
    // visible expect it still focused after the failure. Hiding drops the focus, so the other rows
    // start without it.
    if (c.visible_before) {
      ASSERT_TRUE(manager_->open_window(app(), "help", WindowType::Modal));
    } else {
      ASSERT_TRUE(help->hide());
    }
    help->fail_on(c.failing, "the display went away");
    EXPECT_EQ(error(c.command, Json::object(), "help"), "General error: the display went away");
    // The failure is lifted before the next row, because one help window serves the whole table
    // and the set-up steps above use the same operations.
    help->fail_on(c.failing, "");
    EXPECT_EQ(help->state().visible, c.visible_after);
    EXPECT_EQ(help->state().focused, c.focused_after);
  }
}

TEST_F(WindowCommands, SetWindowSizeDecodesOptionalNumbers) {
  struct Case {
    const char* name;
    Json args;
    std::string error;  // empty: accepted
  };
  // The decoder names the offending argument and the command. The height row spells out its own
  // text because its width is valid and decoding gets past it.
  const std::string prefix = "invalid args `width` for command `set_window_size`: ";
  // Both sizes are optional 64-bit floats: null and a missing key are accepted alike, whole
  // numbers are taken as floats, and unknown keys are ignored. Numbers inside strings are not
  // converted, so "500" is refused.
  const std::vector<Case> cases = {
      {"whole", Json{{"width", 500}}, ""},
      {"fraction", Json{{"width", 500.5}, {"height", 300.25}}, ""},
      {"negative", Json{{"width", -10}}, ""},
      {"null", Json{{"width", nullptr}, {"height", nullptr}}, ""},
      {"missing", Json::object(), ""},
      {"unknown keys", Json{{"depth", "x"}}, ""},
      {"string", Json{{"width", "500"}}, prefix + "invalid type: string \"500\", expected f64"},
      {"boolean", Json{{"width", true}}, prefix + "invalid type: boolean `true`, expected f64"},
      {"height object", Json{{"width", 1}, {"height", Json::object()}},
       "invalid args `height` for command `set_window_size`: invalid type: map, expected f64"},
  };
  auto settings = create(WindowConfig::settings());
  for (const auto& c : cases) {
    auto r = call("set_window_size", c.args, "settings");
    if (c.error.empty()) {
      EXPECT_TRUE(r && *r == Json(nullptr)) << c.name << ": " << (r ? r->dump() : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST_F(WindowCommands, SetWindowSizeChangesOnlyWhatDiffers) {
  // `size` and `position` are physical pixels, while `args` are logical. A start at (50, 60)
  // therefore reads as (100, 120) when the window was not moved.
  struct Case {
    const char* name;
    const char* label;
    Json args;
    framework::PhysicalSize size;
    framework::PhysicalPosition position;
  };
  // Scale 2 on a 1920 x 1080 logical screen; each window starts 400 x 300 logical at (50, 60).
  const std::vector<Case> cases = {
      {"both null", "main", Json{{"width", nullptr}, {"height", nullptr}}, {800, 600}, {100, 120}},
      {"both missing", "main", Json::object(), {800, 600}, {100, 120}},
      {"width equal after truncation", "main", Json{{"width", 400.4}}, {800, 600}, {100, 120}},
      {"height equal, width missing", "main", Json{{"height", 300}}, {800, 600}, {100, 120}},
      // A change re-places main, centred at 0.27 of the screen height.
      {"main width", "main", Json{{"width", 680}}, {1360, 600}, {1240, 583}},
      {"main height", "main", Json{{"width", 400}, {"height", 120.5}}, {800, 241}, {1520, 583}},
      {"other window keeps its place", "settings", Json{{"width", 500}, {"height", 200}}, {1000, 400}, {100, 120}},
      {"negative gives 0", "settings", Json{{"width", -3.5}}, {0, 600}, {100, 120}},
  };
  // Every row gets its own harness, since a size or place left by one row would change what counts
  // as different in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velkin::testing::CommandHarness h;
    register_commands(h.table());
    // The fixture's manager, whose launcher gate is already open. With a closed gate the sizing of
    // main would be held back and the main rows could not change anything.
    h.states().manage(manager_);
    h.app().set_monitors({Monitor{"hidpi", {0, 0}, {3840, 2160}, 2.0}});
    ASSERT_TRUE(h.app().create_window(plain_window(c.label)));
    auto w = h.app().headless_window(c.label);
    // A place that main's own placement never yields, so re-placing shows up. Width 400.4 scales
    // to 800.8 and truncates to the present 800, so main stays at (100, 120). Width 680 gives x =
    // (1920 - 680) / 2 = 620, which is 1240 physical, and y = 1080 x 0.27 = 291.6, which is 583
    // physical.
    ASSERT_TRUE(w->set_position({50, 60}));
    auto r = h.call("set_window_size", c.args, c.label);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
    const auto s = w->state();
    EXPECT_EQ(s.outer_size.width, c.size.width);
    EXPECT_EQ(s.outer_size.height, c.size.height);
    EXPECT_EQ(s.outer_position.x, c.position.x);
    EXPECT_EQ(s.outer_position.y, c.position.y);
  }
}

TEST_F(WindowCommands, SetWindowSizeFailures) {
  auto main = configured_main();
  // SetPosition has to come last. The other failures stop the command before the size changes, but
  // a failed placement leaves the window already 123 wide, and a further request for 123 would
  // count as no change and never reach the failing step.
  for (const Op op : {Op::OuterSize, Op::ScaleFactor, Op::SetSize, Op::OuterPosition, Op::SetPosition}) {
    main->fail_on(op, "no geometry");
    EXPECT_EQ(error("set_window_size", Json{{"width", 123}}), "General error: no geometry");
    main->fail_on(op, "");
  }
}

TEST_F(WindowCommands, GetWindowInfoReportsThePhysicalFrame) {
  scale(2);
  auto main = configured_main();
  // The framework made this window and nothing placed it, hence the origin. Its 800 x 600 logical
  // size doubles at scale 2. Comparing the dumped text also pins the order of the keys.
  ASSERT_EQ(ok("get_window_info").dump(), R"({"x":0,"y":0,"width":1600,"height":1200})");
  create(WindowConfig::help());
  LogCapture log;
  // Help is 600 x 500 logical, centred at x = (1920 - 600) / 2 = 660 and placed at y = 162;
  // doubling gives 1320, 324, 1200 and 1000.
  EXPECT_EQ(ok("get_window_info", Json::object(), "help").dump(), R"({"x":1320,"y":324,"width":1200,"height":1000})");
  EXPECT_TRUE(logged(log.text(), "DEBUG", kCommands, "Getting window info for: help"));
  main->fail_on(Op::OuterPosition, "unmapped");
  EXPECT_EQ(error("get_window_info"), "General error: unmapped");
}

TEST_F(WindowCommands, CurrentLabelAndScreenDimensions) {
  create(WindowConfig::help());
  EXPECT_EQ(ok("get_current_window_label", Json::object(), "help"), Json("help"));
  // The answer follows the calling label, not the help window that the test created.
  EXPECT_EQ(ok("get_current_window_label", Json::object(), "eula"), Json("eula"));

  struct Case {
    std::vector<Monitor> monitors;
    const char* reply;
  };
  // Physical size divided by the scale and truncated: 2560 / 1.5 = 1706.67 becomes 1706, not 1707.
  // With no monitors the reply is the 1920 x 1080 fallback and still a success.
  const std::vector<Case> cases = {
      {{{"plain", {0, 0}, {1920, 1080}, 1.0}}, R"({"width":1920,"height":1080})"},
      {{{"retina", {0, 0}, {2880, 1800}, 2.0}}, R"({"width":1440,"height":900})"},
      {{{"one and a half", {0, 0}, {2560, 1440}, 1.5}}, R"({"width":1706,"height":960})"},
      {{}, R"({"width":1920,"height":1080})"},
  };
  for (const auto& c : cases) {
    app().set_monitors(c.monitors);
    LogCapture log;
    EXPECT_EQ(ok("get_screen_dimensions").dump(), c.reply);
    EXPECT_TRUE(logged(log.text(), "DEBUG", kCommands, "Getting screen dimensions"));
  }
}

TEST_F(WindowCommands, OpeningCreatesOnceThenOnlyShows) {
  struct Case {
    const char* open;
    const char* close;
    WindowConfig preset;
    double x, y;
  };
  // Places on the default 1920 x 1080 screen. An 800 wide window is centred at (1920 - 800) / 2 =
  // 560 and a 600 wide one at 660. The agreement is centred vertically too, (1080 - 600) / 2 =
  // 240, while the other two sit higher, at 162.
  const std::vector<Case> cases = {
      {"open_settings_window", "close_settings_window", WindowConfig::settings(), 560, 162},
      {"open_help_window", "close_help_window", WindowConfig::help(), 660, 162},
      {"open_eula_window", "close_eula_window", WindowConfig::eula(), 560, 240},
  };
  auto main = configured_main();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    EXPECT_EQ(ok(c.open), Json(nullptr));
    auto w = window(c.preset.label);
    ASSERT_TRUE(w);
    auto s = w->state();
    // Made hidden from its preset, then shown as a modal window.
    EXPECT_EQ(s.options.url, c.preset.url);
    EXPECT_FALSE(s.options.visible);
    // One show call means creation itself did not show the window. `options` keeps what the window
    // was created with, so `options.visible` stays false while `visible` follows the present
    // state.
    EXPECT_EQ(s.show_calls, 1);
    EXPECT_TRUE(s.visible);
    EXPECT_TRUE(s.always_on_top);
    EXPECT_EQ(app().focused_window(), c.preset.label);
    EXPECT_DOUBLE_EQ(s.position.x, c.x);
    EXPECT_DOUBLE_EQ(s.position.y, c.y);
    EXPECT_FALSE(main->state().always_on_top);

    EXPECT_EQ(ok(c.close), Json(nullptr));
    EXPECT_FALSE(w->state().visible);
    EXPECT_TRUE(main->state().always_on_top);
    EXPECT_EQ(app().focused_window(), "main");

    // Again: the same window, shown again.
    EXPECT_EQ(ok(c.open), Json(nullptr));
    // The same pointer proves the window was found again and not replaced by a new one under the
    // same label.
    EXPECT_EQ(window(c.preset.label), w);
    EXPECT_EQ(w->state().show_calls, 2);
    EXPECT_TRUE(w->state().visible);
    // Puts main back on top before the next row, whose check that opening lowers main would
    // otherwise pass without anything happening. Going through the manager treats the agreement
    // window as a plain modal, without the hand-over that `close_eula_window` does.
    ASSERT_TRUE(manager_->close_window(app(), c.preset.label, WindowType::Modal));
  }
}

TEST_F(WindowCommands, AModalClosedByTheUserIsOnlyHidden) {
  auto main = configured_main();
  ASSERT_EQ(ok("open_settings_window"), Json(nullptr));
  auto settings = window("settings");
  // True means a handler took the request and the window lives on; an unhandled request returns
  // false and closes it for good. The handler also restores main, as the close command does.
  EXPECT_TRUE(settings->request_close());
  EXPECT_FALSE(settings->state().visible);
  EXPECT_TRUE(main->state().always_on_top);
  EXPECT_EQ(app().focused_window(), "main");
  ASSERT_EQ(ok("open_settings_window"), Json(nullptr));
  EXPECT_EQ(window("settings"), settings);
  EXPECT_TRUE(settings->state().visible);
}

TEST_F(WindowCommands, OpeningWithoutMainOrWhenShowingFails) {
  // No main window: nothing to lower, the modal opens all the same.
  EXPECT_EQ(ok("open_help_window", Json::object(), "help"), Json(nullptr));
  EXPECT_TRUE(window("help")->state().visible);
  // A show that fails leaves the created window in place.
  ASSERT_TRUE(window("help")->hide());
  window("help")->fail_on(Op::Show, "no screen");
  // The window already exists, so this opening goes straight to showing it and returns the
  // framework's text.
  EXPECT_EQ(error("open_help_window"), "General error: no screen");
  EXPECT_TRUE(window("help"));
}

TEST_F(WindowCommands, ClosingMissingModalsStillRestoresMain) {
  auto main = configured_main();
  // Main is taken off the top first, so that the restoring can be seen. Help was never created,
  // yet closing it succeeds and raises main.
  ASSERT_TRUE(main->set_always_on_top(false));
  EXPECT_EQ(ok("close_help_window"), Json(nullptr));
  EXPECT_TRUE(main->state().always_on_top);
  EXPECT_EQ(ok("close_settings_window"), Json(nullptr));
  EXPECT_FALSE(window("settings"));
  EXPECT_FALSE(window("help"));
}

TEST_F(WindowCommands, ResizeDecodesRequiredUnsigned32BitWholeNumbers) {
  struct Case {
    const char* name;
    Json args;
    std::string error;  // empty: accepted
  };
  // Builds the expected refusal for one key. The key passed in must be the one at fault in that
  // row, since the decoder names it.
  const auto bad = [](const char* key, const std::string& text) {
    return "invalid args `" + std::string(key) + "` for command `resize_settings_window`: " + text;
  };
  // Unlike the float arguments of `set_window_size`, both keys are required and must be JSON
  // integers, so 640.0 is refused even though it is whole. The range ends at 2^32 - 1 =
  // 4294967295, which is accepted; one more is refused as a bad value rather than a bad type.
  const std::vector<Case> cases = {
      {"whole", Json{{"width", 640}, {"height", 480}}, ""},
      {"largest", Json{{"width", 4294967295u}, {"height", 0}}, ""},
      {"extra keys", Json{{"width", 1}, {"height", 2}, {"depth", 3}}, ""},
      {"fraction", Json{{"width", 640}, {"height", 612.5}}, bad("height", "invalid type: floating point `612.5`, expected u32")},
      {"whole fraction", Json{{"width", 640.0}, {"height", 480}}, bad("width", "invalid type: floating point `640.0`, expected u32")},
      {"negative", Json{{"width", -1}, {"height", 480}}, bad("width", "invalid value: integer `-1`, expected u32")},
      {"too large", Json{{"width", 640}, {"height", 4294967296}}, bad("height", "invalid value: integer `4294967296`, expected u32")},
      {"string", Json{{"width", "640"}, {"height", 480}}, bad("width", "invalid type: string \"640\", expected u32")},
      {"null", Json{{"width", nullptr}, {"height", 480}}, bad("width", "invalid type: null, expected u32")},
      {"missing", Json{{"width", 640}},
       bad("height", "command resize_settings_window missing required key height")},
  };
  auto settings = create(WindowConfig::settings());
  for (const auto& c : cases) {
    // Back to a known size before each row, because accepted rows change it. None of the refused
    // rows asks for a height of 600, so finding 600 afterwards shows the resize did not happen.
    ASSERT_TRUE(settings->set_size({800, 600}));
    auto r = call("resize_settings_window", c.args, "settings");
    if (c.error.empty()) {
      EXPECT_TRUE(r && *r == Json(nullptr)) << c.name << ": " << (r ? r->dump() : r.error());
      EXPECT_DOUBLE_EQ(settings->state().size.width, c.args["width"].get<double>()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_DOUBLE_EQ(settings->state().size.height, 600) << c.name;  // the body never ran
    }
  }
}

TEST_F(WindowCommands, ResizeByLabel) {
  struct Case {
    const char* command;
    WindowConfig preset;
    const char* missing;
  };
  const std::vector<Case> cases = {
      {"resize_settings_window", WindowConfig::settings(), "Settings window not found for resize"},
      {"resize_help_window", WindowConfig::help(), "Help window not found for resize"},
  };
  scale(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    {
      LogCapture log;
      // A missing window is a warning and a successful reply, so a page that resizes too early
      // sees no error.
      EXPECT_EQ(ok(c.command, Json{{"width", 300}, {"height", 200}}), Json(nullptr));
      EXPECT_TRUE(logged(log.text(), " WARN", kCommands, c.missing));
      EXPECT_FALSE(window(c.preset.label));  // nothing created
    }
    auto w = create(c.preset);
    const auto at = w->state().outer_position;
    // Called from main, yet the named window changes: the target comes from the command. 300 x 200
    // logical becomes 600 x 400 physical at scale 2, and the place is left alone.
    EXPECT_EQ(ok(c.command, Json{{"width", 300}, {"height", 200}}, "main"), Json(nullptr));
    EXPECT_EQ(w->state().outer_size.width, 600u);
    EXPECT_EQ(w->state().outer_size.height, 400u);
    EXPECT_EQ(w->state().outer_position.x, at.x);
    EXPECT_EQ(w->state().outer_position.y, at.y);

    w->fail_on(Op::SetSize, "locked");
    // A failed resize has its own error kind and wording, while `set_window_size` passes the
    // framework's text on as a general error.
    EXPECT_EQ(error(c.command, Json{{"width", 1}, {"height", 1}}),
              "Window management error: Failed to resize window: locked");
  }
}

TEST_F(WindowCommands, CloseEulaWindowShowsTheLauncher) {
  auto main = configured_main();
  ASSERT_EQ(ok("open_eula_window", Json::object(), "main"), Json(nullptr));
  // Main is hidden first, so its being visible afterwards can only come from the hand-over.
  ASSERT_TRUE(main->hide());
  EXPECT_EQ(ok("close_eula_window", Json::object(), "eula"), Json(nullptr));
  EXPECT_FALSE(window("eula")->state().visible);
  const auto s = main->state();
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_EQ(app().focused_window(), "main");
  // The agreement window is still there for a later opening.
  ASSERT_EQ(ok("open_eula_window"), Json(nullptr));
  EXPECT_TRUE(window("eula")->state().visible);
  EXPECT_EQ(window("eula")->state().show_calls, 2);
}

TEST_F(WindowCommands, CloseEulaWindowCreatesAMissingLauncher) {
  // No launcher has been created here, so leaving the agreement has to make one from the launcher
  // preset instead of showing an existing window.
  ASSERT_EQ(ok("open_eula_window", Json::object(), "eula"), Json(nullptr));
  EXPECT_EQ(ok("close_eula_window", Json::object(), "eula"), Json(nullptr));
  auto main = window("main");
  ASSERT_TRUE(main);
  const auto s = main->state();
  EXPECT_EQ(s.options.title, "velkin");
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.always_on_top);
  // Width 680 is centred at (1920 - 680) / 2 = 620. The height factor 0.27 gives y = 291.6, kept
  // as a fraction in logical pixels.
  EXPECT_DOUBLE_EQ(s.size.width, 680);
  EXPECT_DOUBLE_EQ(s.position.x, 620);
  EXPECT_DOUBLE_EQ(s.position.y, 1080 * 0.27);
  EXPECT_EQ(s.show_calls, 0);  // as creation left it
  EXPECT_FALSE(window("eula")->state().visible);
}

TEST_F(WindowCommands, CloseEulaWindowFailures) {
  struct Case {
    Op failing;
    const char* error;
  };
  // The error says which of the two steps failed, showing or focusing the launcher.
  for (const auto& c : {Case{Op::Show, "General error: Failed to show main window: no"},
                        Case{Op::Focus, "General error: Failed to focus main window: no"}}) {
    velkin::testing::CommandHarness h;
    register_commands(h.table());
    h.states().manage(manager_);
    h.states().manage(agreement(true));
    ASSERT_TRUE(h.app().create_window(lib::configured_main_window()));
    ASSERT_TRUE(h.call("open_eula_window"));
    h.app().headless_window("main")->fail_on(c.failing, "no");
    auto r = h.call("close_eula_window", Json::object(), "eula");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The agreement window is hidden before the launcher is shown, so a failing launcher leaves
    // the agreement hidden as well.
    EXPECT_FALSE(h.app().headless_window("eula")->state().visible);  // not rolled back
  }
}

// Look-up and creation happen in one main-thread hop, so two quick openings (a double
// click, the page and the tray) find and make one window between them.
TEST_F(WindowCommands, TwoQuickOpeningsShareOneWindow) {
  configured_main();
  // Stretches the time between looking a label up and having the window. If the two openings could
  // interleave there, both would find nothing and the second creation would fail on the taken
  // label.
  app().set_window_creation_delay(std::chrono::milliseconds(100));  // as a web view takes a while
  for (const char* command : {"open_settings_window", "open_help_window", "open_eula_window"}) {
    std::vector<std::future<framework::Reply>> replies;
    // `launch::async` forces real threads. The default policy may defer a call until `get`, which
    // would run the two openings one after the other and prove nothing.
    for (int i = 0; i < 2; ++i) replies.push_back(std::async(std::launch::async, [this, command] { return call(command); }));
    for (auto& f : replies) {
      const auto reply = f.get();
      EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
    }
  }
  for (const char* label : {"settings", "help", "eula"}) EXPECT_TRUE(window(label)) << label;
}

TEST_F(WindowCommands, WithoutTheWindowManagerStateTheCommandsAreRefused) {
  velkin::testing::CommandHarness h;
  // The commands are registered but no state is managed. The refusal names the missing state, and
  // no settings window is created.
  register_commands(h.table());
  auto r = h.call("open_settings_window");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "state not registered for key `windowManager` of command `open_settings_window`");
  EXPECT_FALSE(h.app().headless_window("settings"));
}

// Until the agreement is accepted the launcher's page may ask what it likes of its window:
// it stays hidden, unsized and unplaced, and gets the size it asked for once the gate opens.
// Leaving the agreement window is refused until the settings hold the agreement as
// accepted, whichever page asks: the launcher's own page cannot open its gate.
TEST(WindowGate, TheLauncherWindowWaitsForTheAgreement) {
  velkin::testing::CommandHarness h;
  register_commands(h.table());
  // A manager of its own, because the gate starts closed and the fixture opens it in its
  // constructor.
  auto manager = std::make_shared<WindowManager>();
  h.states().manage(manager);
  auto accepted = std::make_shared<std::atomic<bool>>(false);
  h.states().manage(agreement(accepted));
  // Expects success even while the gate is closed: the launcher's page gets ordinary replies, and
  // the holding back shows only in the window's state.
  auto call = [&h](std::string command, Json args = Json::object(), std::string window = "main") {
    auto r = h.call(command, std::move(args), std::move(window));
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error());
  };
  ASSERT_TRUE(h.app().create_window(lib::configured_main_window()));
  ASSERT_TRUE(h.call("open_eula_window", Json::object(), "main"));
  auto main = h.app().headless_window("main");
  auto eula = h.app().headless_window("eula");
  const auto before = main->outer_size();
  ASSERT_TRUE(before);
  EXPECT_FALSE(main->state().visible);
  // Tries each way the page has to size or reveal its window and checks that nothing moved. It
  // runs again after every refusal, so a refused attempt that loosened the gate would show.
  const auto held = [&] {
    // The height of 300 is not lost: the manager keeps the request, and the window has that height
    // once the gate opens.
    call("set_window_size", Json{{"width", 680}, {"height", 300}});
    call("show_window");
    call("toggle_window");
    EXPECT_FALSE(main->state().visible);
    EXPECT_EQ(main->outer_size()->height, before->height);
  };
  held();

  for (const char* caller : {"main", "eula", "settings"}) {
    SCOPED_TRACE(caller);
    LogCapture log;
    auto refused = h.call("close_eula_window", Json::object(), caller);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Window management error: The licence agreement has not been accepted");
    EXPECT_TRUE(
        logged(log.text(), " WARN", kCommands, "Launcher window held back: the licence agreement is not accepted"))
        << log.text();
    EXPECT_FALSE(manager->launcher_gate_open());
    EXPECT_TRUE(eula->state().visible);  // the agreement stays in front
    EXPECT_EQ(h.app().focused_window(), "eula");
    held();
  }
  // Without a check nothing counts as accepted.
  {
    // Shares the closed-gate manager but registers no agreement check. The refusal is the same as
    // for an unaccepted agreement, so forgetting to register the check keeps the launcher back.
    velkin::testing::CommandHarness bare;
    register_commands(bare.table());
    bare.states().manage(manager);
    ASSERT_TRUE(bare.app().create_window(lib::configured_main_window()));
    auto refused = bare.call("close_eula_window", Json::object(), "main");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Window management error: The licence agreement has not been accepted");
    EXPECT_FALSE(manager->launcher_gate_open());
  }

  // Only the flag changes; the check registered at the start stays. The next call passes because
  // the answer is asked for anew on each attempt instead of being remembered.
  accepted->store(true);
  call("close_eula_window", Json::object(), "eula");
  EXPECT_TRUE(manager->launcher_gate_open());
  EXPECT_FALSE(eula->state().visible);
  EXPECT_TRUE(main->state().visible);
  EXPECT_EQ(h.app().focused_window(), "main");
  // The height requested while the gate was closed, applied on opening. The place is worked out as
  // well: 1080 x 0.27 = 291.6, which rounds to 292.
  EXPECT_EQ(main->outer_size()->height, 300u);
  const auto screen = manager->get_screen_dimensions(h.app());
  EXPECT_EQ(main->outer_position()->y, std::lround(screen.height * 0.27));
  // Main is hidden and moved away, then shown again. `show_window` puts it back at its own place,
  // which a bare show on the window would not do.
  call("hide_window");
  (void)main->set_position(framework::LogicalPosition{7, 30});
  call("show_window");
  EXPECT_TRUE(main->state().visible);
  EXPECT_EQ(main->outer_position()->y, std::lround(screen.height * 0.27));  // back at its place
}

// A modal window shown again comes back at its preset's place, wherever it was left.
TEST_F(WindowCommands, AModalWindowReopensAtItsPlace) {
  configured_main();
  ASSERT_EQ(ok("open_settings_window"), Json(nullptr));
  auto settings = window("settings");
  (void)settings->set_position(framework::LogicalPosition{0, 0});
  ASSERT_EQ(ok("close_settings_window"), Json(nullptr));
  ASSERT_EQ(ok("open_settings_window"), Json(nullptr));
  const auto screen = manager_->get_screen_dimensions(app());
  const auto size = settings->outer_size();
  const auto at = settings->outer_position();
  ASSERT_TRUE(size && at);
  // `place` is given a logical screen but a physical window size, and its result is compared with
  // a physical position. That agrees only because the default scale is 1; at another scale the
  // values would need converting first.
  const auto want = place(screen.width, screen.height, size->width, size->height, WindowConfig::settings().position);
  EXPECT_EQ(at->x, std::lround(want.x));
  EXPECT_EQ(at->y, std::lround(want.y));
}

}  // namespace
}  // namespace velkin::window
