#pragma once
// What the launcher command suites share: the dispatcher with the MCP, language-model and
// launcher states, MCP servers on the official SDK, and the fake model provider.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "launcher/commands.hpp"
#include "launcher/state.hpp"
#include "llm/commands.hpp"
#include "llm/llm_support.hpp"
#include "llm/state.hpp"
#include "mcp/manager/manager_support.hpp"
#include "mcp/state.hpp"
#include "support/command_harness.hpp"

namespace velkin::launcher::test {

using json::Json;
using llm::testing::FakeProvider;
using llm::testing::FakeReply;
using llm::testing::LogCapture;
using llm::testing::PromptFolder;
using velkin::testing::NodePeer;

inline constexpr std::string_view kTarget = "velkin_lib::launcher";

// A server listing exactly `tools` (fixtures/mcp/tools-server.mjs).
inline std::unique_ptr<NodePeer> tools_server(const Json& tools) {
  return std::make_unique<NodePeer>("tools-server.mjs", std::vector<std::string>{tools.dump()});
}

class LauncherTest : public ::testing::Test {
 protected:
  explicit LauncherTest(bool with_suggestion_template = true)
      : llm_(std::make_shared<llm::LLMAppState>(make_service(prompts_, with_suggestion_template))) {
    register_commands(h_.table());
    llm::register_commands(h_.table());
    h_.states().manage(mcp_);
    h_.states().manage(llm_);
    h_.states().manage(std::make_shared<LauncherState>(runtime_.blocking_executor()));
  }
  void SetUp() override { VELKIN_SKIP_WITHOUT_NODE_PEERS(); }
  void TearDown() override { run_void(mcp_->manager().shutdown()); }

  static std::shared_ptr<llm::LLMService> make_service(const PromptFolder& prompts, bool with_template) {
    if (!with_template) std::filesystem::remove(prompts.dir() / "tool-suggestion.prompt");
    return llm::LLMService::create(prompts.dir());
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::test::run_on(runtime_.executor(), std::move(task));
  }
  void run_void(async::Task<void> task) { async::test::run_on(runtime_.executor(), std::move(task)); }

  // Registers `id` at `url` and connects it; the test fails when it cannot.
  void connect(const std::string& id, const std::string& url, std::uint64_t timeout_seconds = 10) {
    auto config = mcp::test::server(id, url);
    config.timeout_seconds = timeout_seconds;
    run_void(mcp_->manager().add_server(config));
    auto connected = run(mcp_->manager().connect_server(id));
    ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
  }
  void add_unconnected(const std::string& id) { run_void(mcp_->manager().add_server(mcp::test::server(id, mcp::test::refused_url()))); }

  // The ids of the servers in the manager's snapshot order.
  std::vector<std::string> snapshot_order() {
    std::vector<std::string> out;
    for (const auto& s : run(mcp_->manager().get_all_servers()).servers) out.push_back(s.config.id);
    return out;
  }
  // `entries` ("server/tool") stably sorted by their server's place in the snapshot.
  std::vector<std::string> in_snapshot_order(std::vector<std::string> entries) {
    const auto order = snapshot_order();
    const auto rank = [&](const std::string& e) {
      return std::find(order.begin(), order.end(), e.substr(0, e.find('/'))) - order.begin();
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return entries;
  }

  // A usable language-model service: one healthy Ollama model "m" at the fake provider,
  // whose chat address is "/m/api/chat".
  void make_model_usable() {
    fake_.push(llm::testing::ollama_healthy("m"));
    run_void(llm_->service()->initialize_with_models({llm::testing::ollama_at(fake_, "m")}));
    ASSERT_TRUE(run(llm_->service()->is_ok()));
    fake_.reset();
  }
  void model_answers(std::string text) { fake_.push(FakeReply::json(velkin::testing::ollama_answer(text)).on("/m/api/chat")); }

  // The reply of a call that must succeed as a call (the envelope may carry a failure).
  Json call(const std::string& command, Json args = Json::object()) {
    auto reply = h_.call(command, std::move(args));
    EXPECT_TRUE(reply.has_value()) << command << ": " << (reply ? "" : reply.error());
    return reply ? *reply : Json();
  }
  // The `data` of a successful envelope.
  Json data(const std::string& command, Json args = Json::object()) {
    auto reply = call(command, std::move(args));
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["error"], nullptr) << reply.dump();
    return reply["data"];
  }

  PromptFolder prompts_;
  FakeProvider fake_;
  async::Runtime runtime_{2, 2};
  velkin::testing::CommandHarness h_;
  std::shared_ptr<mcp::MCPAppState> mcp_ = mcp::MCPAppState::create(h_.app());
  std::shared_ptr<llm::LLMAppState> llm_;
};

}  // namespace velkin::launcher::test
