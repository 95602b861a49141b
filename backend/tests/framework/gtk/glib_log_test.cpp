/*
 * Follows GLib log records into the application's log: first the mapping of levels and domains on
 * its own, then the whole path from g_log_structured through the installed writer to captured
 * stdout. The second case changes process-wide state, so it sets the environment before logging
 * starts and installs the writer before any record is sent.
 */
#include "framework/gtk/glib_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <glib.h>

namespace velkin::framework::gtk {
namespace {

TEST(GlibLog, LevelsAndTargets) {
  // The fatal flag is or-ed into the level, so the mapping has to look past it.
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), log::Level::Error);
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_CRITICAL), log::Level::Error);
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_WARNING), log::Level::Warn);
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_MESSAGE), log::Level::Info);
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_INFO), log::Level::Info);
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_DEBUG), log::Level::Debug);
  EXPECT_EQ(glib_log_target("Gtk"), "velkin_framework::gtk");
  EXPECT_EQ(glib_log_target("GLib-GObject"), "velkin_framework::glib-gobject");
  EXPECT_EQ(glib_log_target(""), "velkin_framework::glib");
}

// The pipeline is process-wide; this is the only case of this suite that sets it up.
TEST(GlibLog, RecordsReachOurLogUnderTheirDomainAndFilter) {
  setenv(log::kFilterEnvVar, "velkin_framework::velkin-probe=info", 1);
  // Colour codes could split the level and target text searched for below.
  setenv("NO_COLOR", "1", 1);
  ASSERT_TRUE(log::initialize_logging());
  install_glib_log_writer();
  install_glib_log_writer();  // a second call is harmless

  testing::internal::CaptureStdout();
  g_log_structured("Velkin-Probe", G_LOG_LEVEL_WARNING, "MESSAGE", "disk %s", "full");
  g_log_structured("Velkin-Probe", G_LOG_LEVEL_DEBUG, "MESSAGE", "below the filter");
  // Critical outranks info, yet this record is dropped because the filter names only the other
  // target.
  g_log_structured("Other", G_LOG_LEVEL_CRITICAL, "MESSAGE", "not covered by the filter");
  const auto out = testing::internal::GetCapturedStdout();

  EXPECT_NE(out.find(" WARN velkin_framework::velkin-probe: "), std::string::npos) << out;
  EXPECT_NE(out.find("disk full"), std::string::npos) << out;
  EXPECT_EQ(out.find("below the filter"), std::string::npos) << out;
  EXPECT_EQ(out.find("not covered"), std::string::npos) << out;
}

}  // namespace
}  // namespace velkin::framework::gtk
