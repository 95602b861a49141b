/*
 * Runs configure_app_behavior on a headless app in three situations: a desktop with activation
 * policies, one without, and one where setting the policy fails. The returned result, the log
 * lines and the policy left on the app are compared for each.
 */
#include "system/os/macos/activation.hpp"

#include <gtest/gtest.h>

#include "framework/headless/headless_app.hpp"
#include "log_lines.hpp"

namespace velkin::system::os::macos {
namespace {

using testing::LogLine;

TEST(ConfigureAppBehavior, SetsTheAccessoryPolicyWhereTheDesktopHasOne) {
  struct Case {
    bool supported;
    std::string error;
    std::optional<framework::ActivationPolicy> policy;
    std::vector<LogLine> log;
  };
  const std::string target = "velkin_lib::system::os::macos";
  const std::vector<Case> cases = {
      {true, "", framework::ActivationPolicy::Accessory, {{"DEBUG", target, "Set Activation Policy to Accessory"}}},
      {false, "", std::nullopt, {{"DEBUG", target, "This desktop has no activation policy; nothing to set"}}},
      {true, "the window server refused", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // A fresh app per case, so a policy set by one cannot show up in the next.
    framework::HeadlessApp app;
    app.set_activation_policies(c.supported, c.error);
    testing::LogCapture capture;
    auto done = configure_app_behavior(app);
    // `stop` restores the real standard output before gtest prints a mismatch.
    EXPECT_EQ(capture.stop(), c.log);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error) << "the framework's text, unchanged";
    }
    EXPECT_EQ(app.activation_policy(), c.policy);
  }
}

}  // namespace
}  // namespace velkin::system::os::macos
