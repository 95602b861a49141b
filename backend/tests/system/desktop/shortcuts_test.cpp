/*
 * Exercises the global shortcut commands and the start-up shortcut through a headless app, with
 * simulated key presses and planted failures. The fixture registers the commands and shares one
 * window manager between the command state and the start-up setup, with the launcher gate open.
 * Tests then set up the default key, replace it through the `register_global_shortcut` command or
 * press it, and compare the replies, the log lines, the registered keys and the events sent to the
 * page. The closed gate gets a test without the fixture.
 */
#include "system/shortcuts/shortcuts.hpp"

#include <gtest/gtest.h>

#include <future>

#include "log_lines.hpp"
#include "support/command_harness.hpp"

namespace velkin::system::shortcuts {
namespace {

using framework::HeadlessShortcuts;
using json::Json;
using testing::LogLine;
using Op = HeadlessShortcuts::Op;

constexpr const char* kTarget = "velkin_lib::system::shortcuts";
const std::string kDefault = "cmd+`";

// Builds an expected record under this module's target; lines from other targets are written out
// in full where a test expects them.
LogLine at(std::string level, std::string m) { return {std::move(level), kTarget, std::move(m)}; }

class Shortcuts : public ::testing::Test {
 protected:
  Shortcuts() {
    register_commands(h_.table());
    h_.states().manage(std::make_shared<GlobalShortcutState>());
    // A press can toggle "main" only with the gate open; the closed case is covered by
    // ShortcutsGate below.
    windows_->open_launcher_gate();
    // The same object is later passed to setup_default_global_shortcut, so a press of the default
    // key and the commands see one gate state.
    h_.states().manage(windows_);
  }

  // Not called by the constructor, because one test needs a press to find no launcher window.
  void make_main(bool visible) {
    framework::WindowOptions o;
    o.label = "main";
    o.visible = visible;
    ASSERT_TRUE(h_.app().create_window(o));
  }
  std::shared_ptr<framework::HeadlessWindow> main() { return h_.app().headless_window("main"); }
  HeadlessShortcuts& keys() { return h_.app().headless_shortcuts(); }
  // Gives the normalised spelling, so expectations differ from the text that was registered:
  // "cmd+`" is listed as "super+grave".
  std::vector<std::string> registered() {
    std::vector<std::string> out;
    for (const auto& s : h_.app().global_shortcuts().registered()) out.push_back(s.to_string());
    return out;
  }
  // The payloads of "global-shortcut-pressed" delivered so far.
  std::vector<Json> pressed_events() {
    // Queued main-thread work is run first, so that events still on their way are counted.
    h_.app().flush_main();
    std::vector<Json> out;
    for (const auto& e : h_.app().page_events()) {
      if (e.event == kPressedEvent) out.push_back(e.payload);
    }
    return out;
  }
  void set_up_default() {
    auto done = setup_default_global_shortcut(h_.app(), windows_);
    ASSERT_TRUE(done) << done.error().to_string();
  }

  velkin::testing::CommandHarness h_;
  std::shared_ptr<::velkin::window::WindowManager> windows_ = std::make_shared<::velkin::window::WindowManager>();
};

// The extra argument in the call checks that a command without parameters ignores what it is sent.
TEST_F(Shortcuts, TheDefaultIsCmdBackquoteAnsweredSynchronously) {
  testing::LogCapture capture;
  EXPECT_EQ(get_default_shortcut(), "cmd+`");
  EXPECT_EQ(kDefault.size(), 5u);
  auto reply = h_.call("get_default_shortcut", Json{{"unused", 1}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json("cmd+`"));
  EXPECT_EQ(h_.table().find("get_default_shortcut")->kind, dispatch::CommandTable::Kind::Sync);
  EXPECT_EQ(h_.table().find("register_global_shortcut")->kind, dispatch::CommandTable::Kind::Task);
  // Expected twice: once from the direct function call and once from the command, as both log the
  // same line.
  const auto line = at("DEBUG", "Default shortcut for platform: 'cmd+`'");
  EXPECT_EQ(capture.stop(), (std::vector<LogLine>{line, line}));
}

TEST_F(Shortcuts, SetUpRegistersTheDefaultKey) {
  testing::LogCapture capture;
  set_up_default();
  EXPECT_EQ(capture.stop(), (std::vector<LogLine>{
                                at("DEBUG", "Default shortcut for platform: 'cmd+`'"),
                                at("INFO", "Setting up default global shortcut: 'cmd+`'"),
                                at("DEBUG", "Registering default shortcut 'cmd+`' with system"),
                                at("INFO", "Successfully set up default global shortcut: 'cmd+`'"),
                            }));
  EXPECT_EQ(registered(), std::vector<std::string>{"super+grave"});
  // The list of registered shortcuts and the keys held from the system are looked at separately,
  // since one could change without the other.
  EXPECT_EQ(keys().system_keys().size(), 1u);
}

struct Failure {
  Op op;
  std::string error;  // the BackendError's display text
  LogLine line;       // the last line logged
};

// The cases follow the steps parse, bind and register. Each one breaks a single step and expects
// an error text and a last log line of its own, with nothing left registered.
TEST_F(Shortcuts, SetUpFailuresNameTheirStep) {
  const std::vector<Failure> cases = {
      {Op::Parse, "Configuration error: Invalid default shortcut: boom",
       at("ERROR", "Invalid default shortcut 'cmd+`': boom")},
      {Op::Bind, "Configuration error: Failed to set up default shortcut handler: boom",
       at("ERROR", "Failed to set up default shortcut handler for 'cmd+`': boom")},
      {Op::Register, "Configuration error: Failed to register default shortcut 'cmd+`': boom",
       at("ERROR", "Failed to register default shortcut 'cmd+`': boom")},
  };
  for (const auto& c : cases) {
    keys().fail_on(c.op, "boom");
    testing::LogCapture capture;
    auto done = setup_default_global_shortcut(h_.app(), windows_);
    // The capture ends before the assertions so that their failure messages go to the real output.
    const auto log = capture.stop();
    keys().fail_on(c.op, "");
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error().kind(), errors::BackendError::Kind::Configuration);
    EXPECT_EQ(done.error().to_string(), c.error);
    ASSERT_FALSE(log.empty());
    // Just the last line is compared, because the number of lines before it depends on how far the
    // setup got.
    EXPECT_EQ(log.back(), c.line);
    EXPECT_TRUE(registered().empty()) << c.error;
  }
}

TEST_F(Shortcuts, RegisterReplacesWhatIsRegistered) {
  set_up_default();
  testing::LogCapture capture;
  auto reply = h_.call("register_global_shortcut", Json{{"shortcut", "Ctrl+Shift+Space"}});
  ASSERT_TRUE(reply) << reply.error();
  // The command has no result of its own, so success arrives as JSON null.
  EXPECT_EQ(*reply, Json(nullptr));
  EXPECT_EQ(capture.stop(), (std::vector<LogLine>{
                                at("INFO", "Registering global shortcut: 'Ctrl+Shift+Space'"),
                                at("DEBUG", "Unregistering all existing shortcuts"),
                                at("DEBUG", "Registering shortcut 'Ctrl+Shift+Space' with system"),
                                at("INFO", "Successfully registered global shortcut: 'Ctrl+Shift+Space'"),
                            }));
  // The order of the modifiers is normalised along with the case: "Ctrl+Shift+Space" comes back as
  // "shift+ctrl+space".
  EXPECT_EQ(registered(), std::vector<std::string>{"shift+ctrl+space"});
  EXPECT_EQ(keys().system_keys().size(), 1u) << "the start-up key is gone";
}

// The existing key is removed before the new one is in place, and a failure at any of the steps
// tried here does not bring it back. Callers must therefore expect to have no shortcut after an
// error.
TEST_F(Shortcuts, AFailedRegisterLeavesNoKeyAtAll) {
  // The hint is added to the reply of the register step alone; neither its log line nor the errors
  // of the other steps carry it.
  const std::string suffix = ". On macOS, you may need to grant Accessibility permissions.";
  struct Case {
    std::optional<Op> op;
    std::string shortcut;
    std::string reply;
    LogLine line;
  };
  // The first case plants no failure and relies on the real parser refusing "nope"; the others use
  // a valid shortcut, so the planted failure is what stops them.
  const std::vector<Case> cases = {
      {std::nullopt, "ctrl+nope",
       "Configuration error: Invalid shortcut: unknown key or modifier \"nope\" in the shortcut \"ctrl+nope\"",
       at("ERROR",
          "Invalid shortcut format 'ctrl+nope': unknown key or modifier \"nope\" in the shortcut \"ctrl+nope\"")},
      {Op::Parse, "ctrl+a", "Configuration error: Invalid shortcut: boom",
       at("ERROR", "Invalid shortcut format 'ctrl+a': boom")},
      {Op::Bind, "ctrl+a", "Configuration error: Failed to set up shortcut handler: boom",
       at("ERROR", "Failed to set up shortcut handler for 'ctrl+a': boom")},
      {Op::Register, "ctrl+a", "Configuration error: Failed to register shortcut 'ctrl+a': boom" + suffix,
       at("ERROR", "Failed to register shortcut 'ctrl+a': boom")},
  };
  for (const auto& c : cases) {
    // Puts a key in place again for each case, as otherwise the check for an empty list would pass
    // without anything having been removed.
    set_up_default();
    if (c.op) keys().fail_on(*c.op, "boom");
    testing::LogCapture capture;
    auto reply = h_.call("register_global_shortcut", Json{{"shortcut", c.shortcut}});
    const auto log = capture.stop();
    if (c.op) keys().fail_on(*c.op, "");
    ASSERT_FALSE(reply) << c.reply;
    EXPECT_EQ(reply.error(), c.reply);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.line);
    EXPECT_TRUE(registered().empty()) << c.reply;
    EXPECT_TRUE(keys().system_keys().empty()) << c.reply;
  }
}

// The failing removal does not stop the new key from being registered, and the old one is still
// gone from the list.
TEST_F(Shortcuts, AFailureToUnregisterIsIgnored) {
  set_up_default();
  keys().fail_on(Op::Unregister, "ungrab failed");
  auto reply = h_.call("register_global_shortcut", Json{{"shortcut", "alt+space"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(registered(), std::vector<std::string>{"alt+space"});
}

TEST_F(Shortcuts, ArgumentsThatDoNotDecodeRejectTheCallBeforeItRuns) {
  set_up_default();
  // A missing, a wrongly typed and a null argument are to be treated alike.
  for (const auto& args : {Json::object(), Json{{"shortcut", 5}}, Json{{"shortcut", nullptr}}}) {
    testing::LogCapture capture;
    auto reply = h_.call("register_global_shortcut", args);
    ASSERT_FALSE(reply) << args.dump();
    EXPECT_TRUE(reply.error().starts_with("invalid args `shortcut` for command `register_global_shortcut`: "))
        << reply.error();
    // An empty log shows that the command body was not entered, as its first act is to log the
    // shortcut it registers.
    EXPECT_TRUE(capture.stop().empty());
  }
  // The default key is still there, whereas a call that had got as far as registering would have
  // removed it first.
  EXPECT_EQ(registered(), std::vector<std::string>{"super+grave"});
}

TEST_F(Shortcuts, APressTogglesTheLauncherAndAnnouncesTheDefaultText) {
  make_main(false);
  set_up_default();
  testing::LogCapture capture;
  // Press and release are sent apart, to show that the toggle happens on the way down; acting on
  // the release too would hide the window again at once.
  keys().key_down(*framework::parse_shortcut("super+grave"));
  auto s = main()->state();
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_EQ(h_.app().focused_window(), "main");
  keys().key_up(*framework::parse_shortcut("super+grave"));  // the release does nothing
  EXPECT_TRUE(main()->state().visible);
  EXPECT_EQ(pressed_events(), std::vector<Json>{Json("cmd+`")});

  // The same key in its other spelling. The window is visible by now, so this press hides it.
  keys().press(*framework::parse_shortcut("cmd+`"));
  EXPECT_FALSE(main()->state().visible);
  // Events add up over the test, so the first press is still in the list.
  EXPECT_EQ(pressed_events(), (std::vector<Json>{Json("cmd+`"), Json("cmd+`")}));
  // The narrower target leaves out the lines the window module writes while toggling.
  const auto log = capture.stop("velkin_lib::system::shortcuts");
  EXPECT_EQ(log, (std::vector<LogLine>{at("TRACE", "Default global shortcut 'cmd+`' pressed"),
                                       at("TRACE", "Default global shortcut 'cmd+`' pressed")}));
}

// Before the agreement is accepted the key brings up the agreement window, never the launcher.
TEST(ShortcutsGate, APressBeforeTheAgreementRaisesItAndAnnouncesNothing) {
  // Built by hand because the Shortcuts fixture opens the gate in its constructor.
  velkin::testing::CommandHarness h;
  auto windows = std::make_shared<::velkin::window::WindowManager>();
  framework::WindowOptions o;
  o.label = "main";
  o.visible = false;
  ASSERT_TRUE(h.app().create_window(o));
  ASSERT_TRUE(setup_default_global_shortcut(h.app(), windows));
  h.app().headless_shortcuts().press(*framework::parse_shortcut("super+grave"));
  h.app().flush_main();
  EXPECT_FALSE(h.app().headless_window("main")->state().visible);
  ASSERT_TRUE(h.app().headless_window("eula"));
  EXPECT_TRUE(h.app().headless_window("eula")->state().visible);
  EXPECT_EQ(h.app().focused_window(), "eula");
  // A press that raised the agreement must not tell the page that the shortcut was pressed.
  for (const auto& e : h.app().page_events()) EXPECT_NE(e.event, kPressedEvent);
}

TEST_F(Shortcuts, TheCommandsKeyAnnouncesItsTextAsWritten) {
  make_main(false);
  set_up_default();
  // Both spellings stand for the key pressed below, super+grave, yet the log line and the event
  // must carry the text exactly as the caller gave it.
  for (const std::string text : {"cmd+`", "CMD+Backquote"}) {
    ASSERT_TRUE(h_.call("register_global_shortcut", Json{{"shortcut", text}}));
    // Drops the previous round's events, so that exactly one is expected after the press.
    h_.app().clear_page_events();
    testing::LogCapture capture;
    keys().press(*framework::parse_shortcut("super+grave"));
    // A single line also proves that the default key's handler is gone; otherwise its "Default
    // global shortcut" line would appear as well.
    EXPECT_EQ(capture.stop("velkin_lib::system::shortcuts"),
              std::vector<LogLine>{at("TRACE", "Global shortcut '" + text + "' pressed")});
    EXPECT_EQ(pressed_events(), std::vector<Json>{Json(text)});
  }
}

// The default target covers the whole system module here, so the window module's warning is part
// of the expected log. The event depends on the launcher being there, not just on the key being
// pressed.
TEST_F(Shortcuts, WithoutTheLauncherWindowAPressAnnouncesNothing) {
  set_up_default();
  testing::LogCapture capture;
  keys().press(*framework::parse_shortcut("cmd+`"));
  EXPECT_EQ(capture.stop(), (std::vector<LogLine>{
                                at("TRACE", "Default global shortcut 'cmd+`' pressed"),
                                {"TRACE", "velkin_lib::system::window", "Toggling main window visibility"},
                                {"WARN", "velkin_lib::system::window", "Main window not found when attempting to toggle"},
                            }));
  EXPECT_TRUE(pressed_events().empty());
}

// The text comes from the page: what log lines and the reply echo of it is cut.
TEST_F(Shortcuts, AHugeShortcutIsEchoedCut) {
  set_up_default();
  // 10 << 20 is 10,485,760 characters, far beyond the 1000 bytes allowed below for the reply and
  // for each log line.
  const std::string huge(10u << 20, 'q');
  testing::LogCapture capture;
  auto reply = h_.call("register_global_shortcut", Json{{"shortcut", huge}});
  const auto log = capture.stop();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Configuration error: Invalid shortcut: unknown key or modifier \"qqq"))
      << reply.error().substr(0, 200);
  EXPECT_LT(reply.error().size(), 1000u);
  // The ellipsis followed by " (" is the mark of a cut, so a reader can tell the echoed text is
  // not complete.
  EXPECT_NE(reply.error().find("\u2026 ("), std::string::npos);
  ASSERT_FALSE(log.empty());
  // Covers the line logged on entry too, which is written before the text has been parsed.
  for (const auto& line : log) EXPECT_LT(line.message.size(), 1000u) << line.message.substr(0, 80);
}

// Overlapping calls run one after the other, so exactly the key of one of them remains.
TEST_F(Shortcuts, OverlappingRegistersLeaveOneKey) {
  // Repeated because the outcome depends on how the two tasks interleave, and a single round could
  // pass by luck.
  for (int round = 0; round < 20; ++round) {
    std::promise<framework::Reply> a, b;
    auto fa = a.get_future();
    auto fb = b.get_future();
    // Both calls are made from one main-thread task, so the second is issued without waiting for
    // the first one's reply.
    h_.app().run_on_main([&] {
      h_.app().invoke({"register_global_shortcut", Json{{"shortcut", "ctrl+a"}}, "main",
                       [&a](framework::Reply r) { a.set_value(std::move(r)); }});
      h_.app().invoke({"register_global_shortcut", Json{{"shortcut", "ctrl+b"}}, "main",
                       [&b](framework::Reply r) { b.set_value(std::move(r)); }});
    });
    // A bounded wait turns calls that block each other into a test failure instead of a hang.
    ASSERT_EQ(fa.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(fb.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(fa.get() && fb.get());
    // Which of the two keys is left is not fixed, so just the count is checked: two would mean
    // that one call registered between the other's removal and registration.
    ASSERT_EQ(registered().size(), 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace velkin::system::shortcuts
