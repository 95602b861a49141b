// The launcher window through the real start-up, on the headless framework: however the
// start goes, closing the launcher window hides it and never ends the application.
#include "lib/application.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/headless/headless_app.hpp"
#include "settings/types.hpp"
#include "support/command_harness.hpp"
#include "utils/json/write.hpp"
#include "window/manager.hpp"

namespace velkin::window {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Each test calls start() once, then polls with eventually(), because the launcher may not have
// reached its final state when start() returns.
class LauncherAtStartup : public ::testing::Test {
 protected:
  // This body runs after the members are constructed, so app_ and runtime_ already exist when the
  // variable is set; application_ is built later, in start(), and so comes after it.
  LauncherAtStartup() {
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    std::filesystem::create_directories(dir_.path() / "wendrel" / "velkin");
  }

  // The settings file has to be on disk before the application is built and set up, as the
  // accepted flag in it decides whether the agreement is shown.
  void start(bool accepted) {
    auto doc = settings::SettingsData::defaults();
    doc.general.eula_accepted = accepted;
    velkin::testing::write_file(dir_.path() / "wendrel" / "velkin" / "settings.json", json::dump_pretty(doc.to_json()));
    ASSERT_TRUE(app_.create_window(lib::configured_main_window()));  // as the framework does
    application_ = std::make_unique<lib::Application>(runtime_, lib::StartupServices{});
    // The handler looks application_ up through this on each call, so the pointer must be set
    // before a command arrives.
    app_.set_invoke_handler([this](framework::InvokeCall& c) { return application_->invoke(c); });
    app_.set_access_policy(lib::access_policy());
    app_.run_on_main([this] { application_->setup(app_); });
    app_.flush_main();
  }

  template <class Pred>
  bool eventually(Pred pred) {
    // Up to 1000 tries with 10 ms between them give a condition at least 10 s to come true.
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One more check covers a change made during the last sleep.
    return pred();
  }

  // A close request as the user makes it, on the framework's main thread.
  bool close_main() {
    bool vetoed = false;
    auto main = app_.headless_window("main");
    // The lambda writes to a local by reference, so the queue must be flushed before vetoed is
    // read and goes out of scope.
    app_.run_on_main([&] { vetoed = main->request_close(); });
    app_.flush_main();
    return vetoed;
  }

  velkin::testing::TempDir dir_;
  framework::HeadlessApp app_;
  std::unique_ptr<lib::Application> application_;
  async::Runtime runtime_{2, 1};  // destroyed first
};

TEST_F(LauncherAtStartup, AcceptedAgreementTheLauncherHidesOnClose) {
  start(true);
  auto main = app_.headless_window("main");
  // Waits for the configured width of 680 and the focus together, so the close request below meets
  // a launcher that is fully up.
  ASSERT_TRUE(eventually([&] { return main->state().size.width == 680 && main->state().focused; }));
  EXPECT_TRUE(close_main());
  EXPECT_FALSE(main->state().visible);
  // The same pointer shows that the window was kept, not destroyed and made again.
  EXPECT_EQ(app_.headless_window("main"), main);
  EXPECT_FALSE(app_.exit_code());
}

TEST_F(LauncherAtStartup, WhileTheAgreementIsShownAndAfterItTheLauncherHidesOnClose) {
  start(false);
  // The lookup is tested before it is dereferenced, since the agreement window may not exist in
  // the first rounds.
  ASSERT_TRUE(eventually([&] { return app_.headless_window("eula") && app_.headless_window("eula")->state().visible; }));
  auto main = app_.headless_window("main");
  EXPECT_TRUE(close_main());
  EXPECT_FALSE(main->state().visible);
  EXPECT_EQ(app_.headless_window("main"), main);

  // Accepting brings the same launcher window back, still hiding on close.
  auto accepted = app_.invoke_and_wait("eula", "eula_accept", Json::object());
  // Two layers can fail: no reply at all, or a reply that carries an error. The message is built
  // only on failure, so error() is not read from a successful reply.
  ASSERT_TRUE(accepted && accepted->has_value()) << (accepted ? accepted->error() : "no reply");
  EXPECT_EQ(app_.headless_window("main"), main);
  EXPECT_TRUE(main->state().visible);
  EXPECT_EQ(app_.focused_window(), "main");
  EXPECT_TRUE(close_main());
  EXPECT_FALSE(main->state().visible);
  EXPECT_FALSE(app_.exit_code());
}

}  // namespace
}  // namespace velkin::window
