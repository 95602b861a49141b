// The catalogue state and its discovery runs: one run at a time, the registry and the
// server's tools replaced, and status queries that never wait behind a sleeping task.
#include "app_run/server/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "server_support.hpp"

namespace velkin::app_run::testing {
namespace {

// Names keep the order of the listing, so a comparison with a vector checks that order too.
std::vector<std::string> tool_names(const Json& listed) {
  std::vector<std::string> names;
  for (const auto& tool : listed["tools"]) names.push_back(tool["name"]);
  return names;
}

// Copies the ids out under the registry's read lock, so the caller can compare them after the lock
// is gone.
std::vector<std::string> registry_ids(async::Runtime& runtime, const AppRunState& state) {
  // The lambda captures nothing: the state comes in as a parameter, so the coroutine frame does
  // not depend on the closure.
  auto read = [](const AppRunState& s) -> async::Task<std::vector<std::string>> {
    auto guard = co_await s.manager->lock.read();
    std::vector<std::string> ids;
    for (const auto& [id, app] : s.manager->value.apps()) ids.push_back(id);
    co_return ids;
  };
  return run(runtime, read(state));
}

// Member order matters. The fixture sets the cache folder before the state is created, and the
// state needs the runtime's executors. Destruction goes the other way: the engine guard goes
// first, while the lock it belongs to still exists.
class Catalogue : public ::testing::Test {
 protected:
  // Holds the discovery engine, so a run that has claimed the flag cannot finish.
  void hold_engine() {
    auto take = [](std::shared_ptr<Guarded<AppDiscovery>> d) -> async::Task<async::RwLock::WriteGuard> {
      co_return co_await d->lock.write();
    };
    // The guard moves out of the finished coroutine into the fixture, so the lock stays held
    // between the steps of a test.
    engine_ = run(runtime_, take(state_->discovery));
  }
  void release_engine() { engine_.unlock(); }

  CatalogueFixture fixture_;
  async::Runtime runtime_{4, 2};
  std::shared_ptr<AppRunState> state_ = make_state(runtime_, fixture_);
  async::RwLock::WriteGuard engine_;
};

// The second run adds one entry and removes another. The count stays at 2, so a run that merged
// instead of replacing would show up as three ids.
TEST_F(Catalogue, StartsEmptyAndARunReplacesTheRegistryAndTheServersTools) {
  EXPECT_TRUE(registry_ids(runtime_, *state_).empty());
  EXPECT_FALSE(run(runtime_, state_->is_discovery_running()));
  // With the slot empty a run fills the registry only.
  discover(runtime_, *state_);
  EXPECT_EQ(registry_ids(runtime_, *state_), (std::vector<std::string>{"app_marker", "app_sleeper"}));

  AppLauncherMCPServer server(AppLauncherMCPConfig::standard(0), runtime_.executor());
  run(runtime_, state_->replace_server(server));
  // Putting a server in the slot does not fill it from the registry; its tools arrive with the
  // next run.
  EXPECT_EQ(tool_names(run(runtime_, server.list_tools())), std::vector<std::string>{});
  fixture_.add_entry("notes", "Notes", "mark.sh");
  fixture_.remove_entry("sleeper");
  discover(runtime_, *state_);
  EXPECT_EQ(registry_ids(runtime_, *state_), (std::vector<std::string>{"app_marker", "app_notes"}));
  EXPECT_EQ(tool_names(run(runtime_, server.list_tools())), (std::vector<std::string>{"Marker", "Notes"}));
  EXPECT_EQ(run(runtime_, server.get_statistics()).total_tools, 2u);
}

// A refresh claims the flag and answers without waiting for the engine, so the first call returns
// although the engine is held. The second finds the flag taken.
TEST_F(Catalogue, ARefreshDuringARunStartsNone) {
  hold_engine();
  EXPECT_EQ(run(runtime_, state_->refresh_apps()), "Immediate app discovery triggered");
  EXPECT_TRUE(run(runtime_, state_->is_discovery_running()));
  EXPECT_EQ(run(runtime_, state_->refresh_apps()), "Discovery already in progress");
  release_engine();
  EXPECT_TRUE(eventually([&] { return !run(runtime_, state_->is_discovery_running()); }));
  // The refused call did no harm to the held run, which still registered both entries.
  EXPECT_EQ(registry_ids(runtime_, *state_).size(), 2u);
}

TEST_F(Catalogue, OfManySimultaneousClaimsOnePasses) {
  // Without this the winner could finish and clear the flag before a slower claim looks at it.
  // That claim would rightly pass as well, and the count would be 2.
  hold_engine();
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 16; ++i) {
    replies.push_back(boost::asio::co_spawn(runtime_.executor(), state_->refresh_apps(), boost::asio::use_future));
  }
  int triggered = 0;
  // The 15 losers must get a reply too, as each future is read before the engine is released.
  for (auto& r : replies) triggered += r.get() == "Immediate app discovery triggered" ? 1 : 0;
  EXPECT_EQ(triggered, 1);
  release_engine();
  EXPECT_TRUE(eventually([&] { return !run(runtime_, state_->is_discovery_running()); }));
}

TEST_F(Catalogue, AStatusQueryNeverWaitsBehindASleepingTask) {
  // The periodic task finds a run going and sleeps for an hour before it looks again.
  auto state = make_state(runtime_, fixture_, DiscoveryTimings{std::chrono::hours(1), std::chrono::hours(1)});
  auto take = [](std::shared_ptr<Guarded<AppDiscovery>> d) -> async::Task<async::RwLock::WriteGuard> {
    co_return co_await d->lock.write();
  };
  auto engine = run(runtime_, take(state->discovery));
  ASSERT_EQ(run(runtime_, state->refresh_apps()), "Immediate app discovery triggered");
  // Capture starts before the task does, so its first message cannot be missed.
  LogCapture logs;
  state->start_background_discovery();
  // The message tells that the task has looked at the flag and given up this cycle; only then is
  // the query below a real test.
  ASSERT_TRUE(eventually([&] {
    return logged(logs.so_far(), "DEBUG", AppRunState::kLogTarget, "Discovery already in progress, skipping this cycle");
  }));
  // The run ends, clears the flag, and the query sees it at once: nothing holds the flag.
  engine.unlock();
  // The limit of 10 s is far below the hour of sleep, so a task that slept while holding the flag
  // would fail this.
  EXPECT_TRUE(eventually([&] { return !run(runtime_, state->is_discovery_running()); }, 10s));
  // The flag can be claimed again as well as read.
  EXPECT_EQ(run(runtime_, state->refresh_apps()), "Immediate app discovery triggered");
  EXPECT_TRUE(eventually([&] { return !run(runtime_, state->is_discovery_running()); }));
}

// Nothing calls refresh_apps() here, so both changes come from the periodic task. The third entry
// is written only after two were seen, so three ids need a later run.
TEST_F(Catalogue, ThePeriodicTaskRunsAgainAfterItsPeriod) {
  auto state = make_state(runtime_, fixture_, DiscoveryTimings{50ms, 20ms});
  state->start_background_discovery();
  EXPECT_TRUE(eventually([&] { return registry_ids(runtime_, *state).size() == 2; }));
  fixture_.add_entry("notes", "Notes", "mark.sh");
  EXPECT_TRUE(eventually([&] { return registry_ids(runtime_, *state).size() == 3; }));
}

// Manager and discovery are compared as pointers: the same objects, not equal contents.
TEST_F(Catalogue, TheServersCopySharesTheRegistryButNotTheSlotOrFlag) {
  auto copy = state_->server_copy();
  EXPECT_EQ(copy->value.manager, state_->manager);
  EXPECT_EQ(copy->value.executor, state_->executor);
  EXPECT_EQ(copy->value.discovery, state_->discovery);
  EXPECT_NE(copy->value.mcp_server, state_->mcp_server);
  EXPECT_NE(copy->value.is_discovering, state_->is_discovering);
}

// Uses no CatalogueFixture, which would set a usable cache folder.
TEST(CatalogueCreation, FailsWithAGeneralErrorWhenTheCacheFolderCannotBeMade) {
  TempDir dir;
  velkin::testing::write_file(dir.path() / "file", "");
  setenv("XDG_CACHE_HOME", (dir.path() / "file").c_str(), 1);  // a file where the folder should be
  async::Runtime runtime(1, 1);
  auto state = AppRunState::create({runtime.executor(), runtime.blocking_executor(), std::nullopt, {}});
  ASSERT_FALSE(state);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(state.error().to_string().rfind("General error: ", 0), 0u) << state.error().to_string();
}

}  // namespace
}  // namespace velkin::app_run::testing
