// What the MCP log lines show of addresses and of values from callers. One process, one
// logging set-up.
#include "mcp/client/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "async/drive.hpp"
#include "framework/headless/headless_app.hpp"
#include "mcp/manager/manager.hpp"
#include "mcp/startup.hpp"
#include "support/command_harness.hpp"
#include "support/node_peer.hpp"
#include "utils/logging.hpp"

namespace velkin::mcp {
namespace {

using namespace std::chrono_literals;

void set_up_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("NO_COLOR", "1", 1);
    setenv(log::kFilterEnvVar, "velkin_lib=info,velkin_lib::mcp=debug", 1);
    ASSERT_TRUE(log::initialize_logging());
  });
}

// A 10 MB tool name shows in the log lines as its first 300 characters and its size, and the
// errors stay short.
TEST(ManagerLogLines, ClipLongValuesFromCallers) {
  set_up_logging();
  async::Runtime runtime(2, 1);
  MCPManager manager;
  const std::string huge(10u << 20, 't');
  ::testing::internal::CaptureStdout();
  auto r = async::test::run_on(runtime.executor(), manager.call_tool_by_name(huge, std::nullopt));
  auto called = async::test::run_on(runtime.executor(), manager.call_tool(huge, huge, std::nullopt));
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  ASSERT_FALSE(called);
  EXPECT_LT(out.size(), 10'000u) << out.substr(0, 2000);
  EXPECT_NE(out.find("Finding and calling tool '" + std::string(300, 't') + "\u2026 (10485760 bytes)'"),
            std::string::npos)
      << out.substr(0, 2000);
  EXPECT_NE(out.find("Tool not found: "), std::string::npos);
  EXPECT_LT(r.error().to_string().size(), 1000u);
  EXPECT_LT(called.error().to_string().size(), 1000u);
}

TEST(ClientLogLines, HideUserInfoAndQueryValuesOfTheAddress) {
  VELKIN_SKIP_WITHOUT_NODE_PEERS();
  set_up_logging();
  testing::NodePeer peer("sdk-server.mjs");
  const std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(peer.port()) + "/sse?token=s3cret&x=1";
  async::Runtime runtime(2, 1);

  ::testing::internal::CaptureStdout();
  auto client = async::test::run_on(runtime.executor(), MCPClient::create(url, 10s));
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_TRUE(async::test::run_on(runtime.executor(), client->get_prompt("greet", Json{{"name", "x"}})));
  EXPECT_TRUE(async::test::run_on(runtime.executor(), MCPClient::cancel(std::move(*client))));
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();

  std::istringstream lines(out);
  int ours = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("velkin_lib::mcp::client") == std::string::npos) continue;
    ++ours;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_NE(line.find("token=***"), std::string::npos) << line;
  }
  // Creating, created, getting the prompt, cancelling, cancelled.
  EXPECT_EQ(ours, 5) << out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Start-up connects a live and a silent server together: the summary is written once,
// after the silent one has run out of time, and counts both.
TEST(StartupLogLines, TheSummaryComesOnceAfterEveryServerHasFinished) {
  VELKIN_SKIP_WITHOUT_NODE_PEERS();
  set_up_logging();
  testing::NodePeer live("sdk-server.mjs");
  testing::NodePeer silent("bad-servers.mjs", {"silent-stream"});
  testing::TempDir dir;
  settings::SettingsState settings(*settings::SettingsManager::create_in(dir.path()));
  auto doc = settings::SettingsData::defaults();
  for (const auto& [id, url] : {std::pair{"live", live.url("/sse")}, std::pair{"silent", silent.url("/sse")}}) {
    MCPServerConfig config;
    config.id = id;
    config.name = id;
    config.url = url;
    config.enabled = true;
    config.timeout_seconds = 2;
    doc.mcp.servers.push_back(config);
  }
  ASSERT_TRUE(settings.manager()->save_settings(doc));
  async::Runtime runtime(4, 1);
  framework::HeadlessApp app;
  auto state = MCPAppState::create(app);

  ::testing::internal::CaptureStdout();
  auto r = async::test::run_on(runtime.executor(),
                               initialize_mcp_from_settings(*state, settings, builtin_server_config(live.url("/sse"))));
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(count_of(out, "Successfully connected to 2 servers"), 1u) << out;
  EXPECT_EQ(count_of(out, "Connected to 2/3 MCP servers"), 1u) << out;
  const auto failed = out.find("Failed to connect to server silent: ");
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_LT(failed, out.find("Successfully connected to 2 servers")) << out;
  async::test::run_on(runtime.executor(), state->manager().shutdown());
}

}  // namespace
}  // namespace velkin::mcp
