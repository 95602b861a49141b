// `llm_analyze_input` through the dispatcher: the tools of MCP servers on the official SDK
// analysed by the fake model provider.
#include "llm/commands.hpp"

#include <gtest/gtest.h>

#include "llm/state.hpp"
#include "llm_support.hpp"
#include "mcp/manager/manager_support.hpp"
#include "mcp/state.hpp"
#include "utils/json/write.hpp"

namespace velkin::llm {
namespace {

using json::Json;
using testing::FakeReply;
using testing::LogCapture;
using velkin::testing::NodePeer;
using velkin::testing::ollama_answer;

constexpr std::string_view kTarget = "velkin_lib::llm::commands";

// Fixture that starts with both states managed but no server connected and no model loaded. A test
// calls connect_sdk and make_usable for the parts it needs, so each failure can be produced by
// leaving one out.
class AnalyzeInput : public ::testing::Test {
 protected:
  AnalyzeInput() {
    register_commands(h_.table());
    h_.states().manage(state_);
    h_.states().manage(mcp_);
  }
  // The skip covers the whole fixture, including the argument test, which starts no peer itself.
  void SetUp() override { VELKIN_SKIP_WITHOUT_NODE_PEERS(); }
  // Runs even when SetUp skipped, so shutdown also happens on a manager that never got a server.
  // It comes before the members are destroyed, while the peer and the runtime are still there.
  void TearDown() override { run_void(mcp_->manager().shutdown()); }

  template <class T>
  T run(async::Task<T> task) {
    return testing::run(runtime_, std::move(task));
  }
  void run_void(async::Task<void> task) { async::test::run_on(runtime_.executor(), std::move(task)); }

  // Starts the peer, registers it and then connects; registering alone provides no tools, as the
  // "idle" server further down shows.
  void connect_sdk() {
    sdk_ = std::make_unique<NodePeer>("sdk-server.mjs");
    run_void(mcp_->manager().add_server(mcp::test::server("sdk", sdk_->url("/sse"))));
    // An ASSERT in a helper returns from the helper only; the test that called it goes on.
    ASSERT_TRUE(run(mcp_->manager().connect_server("sdk")).has_value());
  }
  // Loads one model through a scripted health probe. The reset at the end drops that probe from
  // the recorded requests, so the tests can count from zero.
  void make_usable() {
    fake_.push(testing::ollama_healthy("m"));
    run_void(state_->service()->initialize_with_models({testing::ollama_at(fake_, "m")}));
    fake_.reset();
  }
  // A failed command still arrives here as a normal reply with success false. The expectation
  // trips only when the dispatcher itself refuses the call, and the caller then gets a null Json.
  Json call(Json args) {
    auto reply = h_.call("llm_analyze_input", std::move(args));
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
    return reply ? *reply : Json();
  }

  // Members are built in this order: the prompt folder must exist before the service is created
  // from it, and the harness before the MCP state that takes its app.
  testing::PromptFolder prompts_;
  testing::FakeProvider fake_;
  async::Runtime runtime_{2, 1};
  velkin::testing::CommandHarness h_;
  std::shared_ptr<LLMAppState> state_ = std::make_shared<LLMAppState>(LLMService::create(prompts_.dir()));
  std::shared_ptr<mcp::MCPAppState> mcp_ = mcp::MCPAppState::create(h_.app());
  std::unique_ptr<NodePeer> sdk_;
};

TEST_F(AnalyzeInput, AnalysesTheInputAgainstEveryCachedTool) {
  connect_sdk();
  make_usable();
  // Two suggestions, one well above the default minimum of 0.1 and one at 0.05, below it.
  const std::string reply = R"({"suggestions":[{"tool_name":"echo","confidence":0.7,"reasoning":"say it",)"
                            R"("suggested_parameters":{"text":"hi"},"tool_type":"text","action_type":"get"},)"
                            R"({"tool_name":"add","confidence":0.05}]})";
  fake_.push(FakeReply::json(ollama_answer(reply)).on("/m/api/chat"));
  LogCapture log;
  const auto answer = call(Json{{"userInput", "  say hi  "}});
  const auto out = log.text();
  // Comparing the dumped text also fixes the key order. The server_id "sdk" is not in the model's
  // reply, so the command has to find it from the tool name, while suggestion_summary carries the
  // raw reply text, dropped suggestion included.
  EXPECT_EQ(json::dump_compact(answer),
            R"({"success":true,"data":{"suggestions":[{"tool_name":"echo","server_id":"sdk","confidence":0.7,)"
            R"("reasoning":"say it","suggested_parameters":{"text":"hi"},"tool_type":"text","action_type":"get"}],)"
            R"("suggestion_summary":)" + Json(reply).dump() + R"(},"error":null})");
  // The input goes out untrimmed, with all five tools; the defaults 0.1 and 5 dropped "add".
  const auto sent = fake_.requests();
  // Stops the test here if nothing was sent, since the next line indexes the first request.
  ASSERT_EQ(sent.size(), 1u);
  const auto prompt = Json::parse(sent[0].body)["messages"].back()["content"].get<std::string>();
  EXPECT_NE(prompt.find("\nInput:   say hi  \n\nAnswer JSON."), std::string::npos) << prompt;
  for (const char* name : {"echo", "add", "fail", "slow", "add_tool"}) {
    EXPECT_NE(prompt.find("\"name\": \"" + std::string(name) + "\""), std::string::npos) << name;
  }
  EXPECT_TRUE(testing::logged(out, "DEBUG", kTarget,
                              "Analyzing user input: '  say hi  ' (min_confidence=None, max_suggestions=None)"))
      << out;
  EXPECT_TRUE(testing::logged(out, "DEBUG", kTarget, "Retrieved 1 servers from MCP manager for analysis")) << out;
  EXPECT_TRUE(testing::logged(out, " INFO", kTarget, "Tool analysis completed: 1 suggestions generated")) << out;

  // Without bounds at most five are kept, all at 0.1 or above, highest first.
  const std::string many = R"({"suggestions":[{"tool_name":"echo","confidence":0.2},{"tool_name":"add","confidence":0.09},)"
                           R"({"tool_name":"fail","confidence":0.5},{"tool_name":"slow","confidence":0.4},)"
                           R"({"tool_name":"add_tool","confidence":0.3},{"tool_name":"echo","confidence":0.15},)"
                           R"({"tool_name":"fail","confidence":0.12}]})";
  fake_.push(FakeReply::json(ollama_answer(many)).on("/m/api/chat"));
  // Of the seven, 0.09 falls under the minimum. The other six sort to 0.5, 0.4, 0.3, 0.2, 0.15 and
  // 0.12, and the limit of five cuts 0.12. "echo" stays in twice, at 0.2 and 0.15, so repeated
  // tools are not merged.
  std::vector<double> kept;
  const auto five = call(Json{{"userInput", "anything"}});
  for (const auto& s : five["data"]["suggestions"]) kept.push_back(s["confidence"]);
  EXPECT_EQ(kept, (std::vector<double>{0.5, 0.4, 0.3, 0.2, 0.15}));

  // The page's bounds.
  fake_.push(FakeReply::json(ollama_answer(reply)).on("/m/api/chat"));
  // With the minimum at 0.01 both suggestions pass, 0.05 included, so it is the maximum of 1 that
  // leaves a single one. The empty input is accepted too.
  const auto bounded = call(Json{{"userInput", ""}, {"minConfidence", 0.01}, {"maxSuggestions", 1}});
  EXPECT_EQ(bounded["data"]["suggestions"].size(), 1u);
}

// The steps build on each other: no model, then a model without tools, then both with a failing
// provider. Reordering them would change which error comes first.
TEST_F(AnalyzeInput, EachFailureHasItsText) {
  LogCapture log;
  // No healthy model.
  const auto no_model = call(Json{{"userInput", "x"}});
  EXPECT_EQ(no_model["success"], false);
  EXPECT_EQ(no_model["data"], nullptr);
  EXPECT_TRUE(no_model["error"].get<std::string>().starts_with("LLM not configured: Configuration error: LLM service "
                                                               "not ok"))
      << no_model.dump();
  // A model, but no tool anywhere: nobody is asked.
  make_usable();
  // Registered but never connected, so the manager knows a server and still has no tools to offer.
  run_void(mcp_->manager().add_server(mcp::test::server("idle", mcp::test::refused_url())));
  EXPECT_EQ(call(Json{{"userInput", "x"}}),
            (Json{{"success", false}, {"data", nullptr}, {"error", "No tools available for analysis"}}));
  // Holds because make_usable cleared its own health probe from the record.
  EXPECT_TRUE(fake_.requests().empty());
  // The analysis fails.
  connect_sdk();
  // The body "down" has to come back at the end of the error text, after the status.
  fake_.push(FakeReply::text("down", 500).on("/m/api/chat"));
  EXPECT_EQ(call(Json{{"userInput", "x"}}),
            (Json{{"success", false},
                  {"data", nullptr},
                  {"error", "Analysis failed: Configuration error: API error 500 Internal Server Error: down"}}));
  const auto out = log.text();
  EXPECT_TRUE(testing::logged(out, " WARN", kTarget, "No tools available for analysis")) << out;
  EXPECT_TRUE(testing::logged(out, "ERROR", kTarget,
                              "Tool analysis failed: Configuration error: API error 500 Internal Server Error: down"))
      << out;
}

// Bad arguments are refused by the dispatcher, so the reply holds an error string and no
// success/data/error envelope. No model or server is set up, which shows that decoding comes
// before the checks for them.
TEST_F(AnalyzeInput, ArgumentsAreCheckedFirst) {
  struct Case {
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json::object(),
       "invalid args `userInput` for command `llm_analyze_input`: command llm_analyze_input missing required key "
       "userInput"},
      {Json{{"userInput", "x"}, {"minConfidence", "high"}},
       "invalid args `minConfidence` for command `llm_analyze_input`: invalid type: string \"high\", expected f64"},
      {Json{{"userInput", "x"}, {"maxSuggestions", -2}},
       "invalid args `maxSuggestions` for command `llm_analyze_input`: invalid value: integer `-2`, expected u64"},
  };
  for (const auto& c : cases) {
    auto reply = h_.call("llm_analyze_input", c.args);
    // Must be an ASSERT, because error() is read next and only a failed reply has one.
    ASSERT_FALSE(reply.has_value()) << c.args.dump();
    EXPECT_EQ(reply.error(), c.error);
  }
}

}  // namespace
}  // namespace velkin::llm
