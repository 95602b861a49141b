// The desktop integration as the windows-and-system start-up task runs it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/headless/headless_app.hpp"
#include "lib/application.hpp"
#include "lib/services.hpp"
#include "log_lines.hpp"
#include "settings/types.hpp"
#include "support/command_harness.hpp"
#include "utils/json/write.hpp"

namespace velkin::lib {
namespace {

using testing::LogLine;

// steps() matches this prefix and the failure tests build their expected lines from it, so it must
// stay equal to the text the task logs.
constexpr std::string_view kFailed = "Failed to setup windows and system integration: ";

class DesktopStartup : public ::testing::Test {
 protected:
  // The settings start-up task sets the log level from `debugMode`, at the same time as the
  // windows task logs: debug keeps the task's lines.
  DesktopStartup() {
    // Set before start(), so that the application finds the settings written under this directory.
    // The variable belongs to the whole process, and the next fixture overwrites it.
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    write_settings(false);
  }

  // Builds the settings from the defaults and changes just the agreement and debug flags. Calling
  // it again before start() is how a test replaces the agreement state the constructor wrote.
  void write_settings(bool accepted) {
    auto doc = settings::SettingsData::defaults();
    doc.general.eula_accepted = accepted;
    doc.advanced.debug_mode = true;
    const auto folder = dir_.path() / "wendrel" / "velkin";
    std::filesystem::create_directories(folder);
    velkin::testing::write_file(folder / "settings.json", json::dump_pretty(doc.to_json()));
  }

  // Runs the set-up hook as the framework does, with the desktop steps filled; returns once
  // the windows-and-system task has logged `last`.
  void start(testing::LogCapture& capture, std::string_view last) {
    // A failed ASSERT leaves start() alone, not the calling test, which then goes on to its own
    // checks.
    ASSERT_TRUE(app_.create_window(configured_main_window()));
    application_ = std::make_unique<Application>(runtime_, with_system_services(StartupServices{}));
    app_.set_invoke_handler([this](framework::InvokeCall& c) { return application_->invoke(c); });
    app_.run_on_main([this] { application_->setup(app_); });
    ASSERT_TRUE(capture.wait_for(last)) << last;
    // Lets work still queued for the main thread finish before the caller inspects the tray, the
    // policy and the shortcuts.
    app_.flush_main();
  }

  std::vector<std::string> registered() {
    std::vector<std::string> out;
    for (const auto& s : app_.global_shortcuts().registered()) out.push_back(s.to_string());
    return out;
  }
  // The start-up task's own lines about the three steps.
  static std::vector<std::string> steps(const std::vector<LogLine>& lines) {
    // The level goes in front of the text so that one comparison covers both; the target's other
    // lines are dropped and the captured order is kept.
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.target == "velkin_lib" && (l.message.starts_with("Setup ") || l.message.starts_with("Configured ") ||
                                       l.message.starts_with(kFailed))) {
        out.push_back(l.level + " " + l.message);
      }
    }
    return out;
  }

  // Members are destroyed in reverse order, so the settings folder outlives the application and
  // the framework.
  velkin::testing::TempDir dir_;
  framework::HeadlessApp app_;
  std::unique_ptr<Application> application_;
  async::Runtime runtime_{2, 1};  // destroyed first: its threads stop before the application goes
};

class AgreementStates : public DesktopStartup, public ::testing::WithParamInterface<bool> {};

// The constructor has already written the unaccepted state, so just the accepted case rewrites the
// file. The awaited line is the last of the expected ones in both cases.
TEST_P(AgreementStates, TrayThenPolicyThenHotKey) {
  const bool accepted = GetParam();
  if (accepted) write_settings(true);
  testing::LogCapture capture;
  start(capture, "Setup Default Global Shortcut");
  auto expected = std::vector<std::string>{"DEBUG Setup System Tray", "DEBUG Configured Platform-Specific Behavior",
                                           "DEBUG Setup Default Global Shortcut"};
  if (accepted) expected.insert(expected.begin(), "DEBUG Setup Launcher Window");
  EXPECT_EQ(steps(capture.stop("velkin_lib")), expected);
  EXPECT_EQ(app_.headless_tray().icons().size(), 1u);
  EXPECT_EQ(app_.activation_policy(), framework::ActivationPolicy::Accessory);
  EXPECT_EQ(registered(), std::vector<std::string>{"super+grave"});
}

INSTANTIATE_TEST_SUITE_P(Agreement, AgreementStates, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Accepted" : "NotAccepted"; });

// The failure is armed before start(), which runs the task. A step's own line is logged once it
// has succeeded, so a failing tray step leaves the error line and no "Setup System Tray".
TEST_F(DesktopStartup, AFailingStepEndsTheTaskWithItsTextAndSkipsTheRest) {
  app_.headless_tray().fail_on(framework::HeadlessTray::Step::Icon, "the status area is gone");
  testing::LogCapture capture;
  start(capture, std::string(kFailed) + "the status area is gone");
  EXPECT_EQ(steps(capture.stop("velkin_lib")),
            std::vector<std::string>{"ERROR " + std::string(kFailed) + "the status area is gone"});
  EXPECT_FALSE(app_.activation_policy());
  EXPECT_TRUE(registered().empty());
}

TEST_F(DesktopStartup, ARefusedPolicySkipsTheHotKey) {
  app_.set_activation_policies(true, "refused");
  testing::LogCapture capture;
  start(capture, std::string(kFailed) + "refused");
  EXPECT_EQ(steps(capture.stop("velkin_lib")),
            (std::vector<std::string>{"DEBUG Setup System Tray", "ERROR " + std::string(kFailed) + "refused"}));
  // The icon made by the earlier step stays: a later failure does not take it down.
  EXPECT_EQ(app_.headless_tray().icons().size(), 1u);
  EXPECT_TRUE(registered().empty());
}

TEST_F(DesktopStartup, AHotKeyFailureIsLoggedWithItsConfigurationText) {
  app_.headless_shortcuts().fail_on(framework::HeadlessShortcuts::Op::Register, "held by another program");
  // The wait needs the complete line: the task's prefix, the error's text with the shortcut
  // written as cmd+`, then the injected reason. Once registered, the same shortcut is listed as
  // super+grave.
  const std::string line = std::string(kFailed) +
                           "Configuration error: Failed to register default shortcut 'cmd+`': held by another program";
  testing::LogCapture capture;
  start(capture, line);
  EXPECT_EQ(steps(capture.stop("velkin_lib")),
            (std::vector<std::string>{"DEBUG Setup System Tray", "DEBUG Configured Platform-Specific Behavior",
                                      "ERROR " + line}));
}

}  // namespace
}  // namespace velkin::lib
