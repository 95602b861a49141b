// What the client's log lines show of a server's address. One process, one logging set-up.
#include "mcp/client/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "async/drive.hpp"
#include "support/node_peer.hpp"
#include "utils/logging.hpp"

namespace velkin::mcp {
namespace {

using namespace std::chrono_literals;

TEST(ClientLogLines, HideUserInfoAndQueryValuesOfTheAddress) {
  VELKIN_SKIP_WITHOUT_NODE_PEERS();
  setenv("NO_COLOR", "1", 1);
  setenv(log::kFilterEnvVar, "velkin_lib::mcp=debug", 1);
  ASSERT_TRUE(log::initialize_logging());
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

}  // namespace
}  // namespace velkin::mcp
