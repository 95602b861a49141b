// The process-wide pipeline: set up once, switched at run time. One process, one order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "utils/logging.hpp"

namespace velkin::log {
namespace {

namespace quiet {
// No filter covers this target, so the racing writer exercises the lock without output.
inline constexpr std::string_view kLogTarget = "quiet_target";
void write_records(const std::atomic<bool>& stop) {
  while (!stop) LOG_ERROR("racing record");
}
}  // namespace quiet

TEST(LoggingPipeline, SetUpOnceThenSwitchBetweenDefaultAndDebug) {
  EXPECT_EQ(update_log_level(true).error(), "Log reload handle not initialized");

  setenv(kFilterEnvVar, "velkin_lib::settings=trace", 1);
  ASSERT_TRUE(initialize_logging());
  EXPECT_EQ(current_filter(), "velkin_lib::settings=trace");
  EXPECT_TRUE(enabled("velkin_lib::settings", Level::Trace));
  EXPECT_FALSE(enabled("velkin_lib", Level::Error));

  EXPECT_EQ(initialize_logging().error(), "Failed to set log reload handle - already initialized");

  // The variable's filter outlasts start-up, whatever debugMode says.
  for (const bool debug : {false, true}) {
    auto switched = apply_debug_setting_at_startup(debug);
    ASSERT_TRUE(switched);
    EXPECT_FALSE(*switched);
    EXPECT_EQ(current_filter(), "velkin_lib::settings=trace");
  }

  // Debug on twice, then off: the default filter, never the variable's.
  ASSERT_TRUE(update_log_level(true));
  ASSERT_TRUE(update_log_level(true));
  EXPECT_EQ(current_filter(), std::string(kDebugFilter));
  EXPECT_TRUE(enabled("velkin_framework", Level::Debug));
  ASSERT_TRUE(update_log_level(false));
  EXPECT_EQ(current_filter(), std::string(kDefaultFilter));
  EXPECT_FALSE(enabled("velkin_lib::settings", Level::Debug));
  EXPECT_EQ(detail::max_level.load(), static_cast<std::uint8_t>(LevelFilter::Info));
}

TEST(LoggingPipeline, SwitchesRaceWithWritersSafely) {
  std::atomic<bool> stop{false};
  std::thread writer([&] { quiet::write_records(stop); });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(update_log_level(i % 2 == 0));
  stop = true;
  writer.join();
  ASSERT_TRUE(update_log_level(false));
}

}  // namespace
}  // namespace velkin::log
