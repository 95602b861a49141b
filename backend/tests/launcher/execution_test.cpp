// `launcher_execute_tool`, `launcher_get_status` and `launcher_refresh_tools` through the
// dispatcher, against MCP servers on the official SDK.
#include "launcher/execution.hpp"

#include "launcher_support.hpp"
#include "utils/json/write.hpp"

namespace velkin::launcher::test {
namespace {

using namespace std::chrono_literals;

// Drives the launcher's execute, status and refresh commands through the dispatcher against live
// MCP peers, and checks the returned data, the captured log lines and what the peer itself
// received. Two kinds of failure are kept apart. A call that fails at the tool, the server or the
// timeout still comes back in a successful envelope, with success=false inside its data; a request
// that cannot be read makes the dispatcher's reply itself an error. One peer is connected as "sdk"
// before each `Execution` test, while `EmptyManager` starts with no server at all.
Json run_request(std::string server, std::string tool, std::optional<Json> parameters) {
  Json r = {{"toolName", std::move(tool)}, {"serverId", std::move(server)}, {"userQuery", "do it"},
            {"attachedFiles", Json::array({{{"path", "/a"}, {"name", "a"}}})}};
  if (parameters) r["parameters"] = *parameters;
  return Json{{"request", std::move(r)}};
}

class Execution : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    // A skip raised in the base SetUp only leaves that function, so without this return a Node
    // peer would still be started for a skipped test.
    if (IsSkipped()) return;
    sdk_ = std::make_unique<NodePeer>("sdk-server.mjs");
    connect("sdk", sdk_->url("/sse"));
  }

  Json execute(std::string server, std::string tool, std::optional<Json> parameters) {
    // `data` expects success=true and a null error in the envelope, so tests of failing tools look
    // for the failure in the returned value.
    return data("launcher_execute_tool", run_request(std::move(server), std::move(tool), std::move(parameters)));
  }

  // The base TearDown shuts the manager down before the fixture is destroyed, so this peer
  // outlives the manager's sessions with it.
  std::unique_ptr<NodePeer> sdk_;
};

TEST_F(Execution, RunsTheToolAndReportsItsOutcome) {
  LogCapture log;
  const auto ok = execute("sdk", "echo", Json{{"text", "hi"}});
  const auto out = log.text();
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(ok["rawContent"], R"([{"type":"text","text":"hi"}])");
  EXPECT_EQ(ok["formattedContent"], nullptr);
  EXPECT_EQ(ok["errorMessage"], nullptr);
  EXPECT_TRUE(ok["executionTimeMs"].is_number_unsigned());
  // Comparing the keys in iteration order fixes the field order of the reply, and shows that null
  // fields are present rather than left out.
  std::vector<std::string> keys;
  for (auto it = ok.begin(); it != ok.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"success", "rawContent", "formattedContent", "errorMessage", "executionTimeMs"}));
  EXPECT_TRUE(llm::testing::logged(out, " INFO", kTarget, "Executing tool: 'echo' on server 'sdk'")) << out;
  EXPECT_TRUE(llm::testing::logged(out, "DEBUG", kTarget, "Parameters: Some({\"text\":\"hi\"}), query: 'do it', attached_files: 1"))
      << out;
  // The count is of top-level arguments: {"text":"hi"} gives 1.
  EXPECT_TRUE(llm::testing::logged(out, "DEBUG", kTarget, "Prepared tool input: name='echo', args count=1")) << out;

  // Structured content travels along; rawContent is the content list only.
  const auto sum = execute("sdk", "add", Json{{"a", 2}, {"b", 3}});
  EXPECT_EQ(sum["rawContent"], R"([{"type":"text","text":"5"}])");

  // Here the tool ran and answered with an error, so its content is kept and the message is a
  // fixed text. A call that never got a result has null content and its cause appended to the
  // message.
  const auto failed = execute("sdk", "fail", Json{{"message", "nope"}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["rawContent"], R"([{"type":"text","text":"nope"}])");
  EXPECT_EQ(failed["errorMessage"], "Tool execution failed");
}

TEST_F(Execution, ACallThatFailsIsReportedInsideASuccessfulEnvelope) {
  // Only three fields are compared, because executionTimeMs differs from run to run.
  const auto unknown = execute("nope", "echo", Json{{"text", "hi"}});
  EXPECT_EQ(json::dump_compact(Json{{"success", unknown["success"]},
                                    {"rawContent", unknown["rawContent"]},
                                    {"errorMessage", unknown["errorMessage"]}}),
            R"({"success":false,"rawContent":null,)"
            R"("errorMessage":"Tool execution failed: Configuration error: Server not found: nope"})");
  // A server that is configured but not connected gives the same "Server not found" as an id the
  // manager has never seen.
  add_unconnected("idle");
  EXPECT_EQ(execute("idle", "echo", std::nullopt)["errorMessage"],
            "Tool execution failed: Configuration error: Server not found: idle");
}

TEST_F(Execution, TheServersTimeoutBoundsTheCall) {
  // The same peer under another id, with a two-second bound on every wait (the connect's, which
  // a loaded machine needs, and the call's).
  connect("short", sdk_->url("/sse"), 2);
  const auto started = std::chrono::steady_clock::now();
  const auto late = execute("short", "slow", Json{{"ms", 60000}});
  const auto took = std::chrono::steady_clock::now() - started;
  // The limit lies well above the 2 s timeout, for slow machines, and well below the tool's 60 s.
  EXPECT_LT(took, 30s) << "bounded by the server's two-second timeout, not the minute the tool takes";
  EXPECT_EQ(late["success"], false);
  EXPECT_EQ(late["rawContent"], nullptr);
  EXPECT_EQ(late["errorMessage"],
            "Tool execution failed: Tool execution error: Tool execution error: Failed to call tool: timed out "
            "after 2 s");
  // The time is reported for a failed call too, and covers the whole wait.
  EXPECT_GE(late["executionTimeMs"].get<std::uint64_t>(), 2000u);
  // The server was told to stop, and the session serves the next call.
  EXPECT_TRUE(mcp::test::eventually([&] { return !mcp::test::received(*sdk_, "notifications/cancelled").empty(); }));
  EXPECT_EQ(execute("short", "echo", Json{{"text", "again"}})["success"], true);
}

TEST_F(Execution, ParametersBecomeTheArgumentsWhenGiven) {
  // This peer answers with the tool name and arguments it was sent, so `seen` is what arrived at
  // the server.
  auto peer = tools_server(Json::parse(R"([{"name": "show", "inputSchema": {"type": "object"}}])"));
  connect("plain", peer->url("/sse"));
  struct Case {
    std::optional<Json> parameters;
    std::string seen;
  };
  // An empty object stays {}, while null and absent parameters both arrive as null.
  const std::vector<Case> cases = {
      {Json::object(), R"({"tool":"show","arguments":{}})"},
      {Json(nullptr), R"({"tool":"show","arguments":null})"},
      {std::nullopt, R"({"tool":"show","arguments":null})"},
      {Json{{"b", 1}, {"a", Json::array({1})}}, R"({"tool":"show","arguments":{"a":[1],"b":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters ? c.parameters->dump() : "absent");
    // The first three cases all log a count of 0, so each needs its own capture, or an earlier
    // line could satisfy the check.
    LogCapture log;
    const auto result = execute("plain", "show", c.parameters);
    const auto content = Json::parse(result["rawContent"].get<std::string>());
    EXPECT_EQ(content[0]["text"], c.seen);
    const auto args = c.parameters && c.parameters->is_object() ? c.parameters->size() : 0;
    EXPECT_TRUE(llm::testing::logged(log.text(), "DEBUG", kTarget,
                                     "Prepared tool input: name='show', args count=" + std::to_string(args)));
  }
}

TEST_F(Execution, ARequestThatCannotBeReadIsRefused) {
  // Uses the harness directly, since `data` would report the refused call as a test failure.
  auto reply = h_.call("launcher_execute_tool", Json{{"request", {{"toolName", "echo"}, {"serverId", "sdk"}}}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "invalid args `request` for command `launcher_execute_tool`: missing field `userQuery`");
}

TEST_F(Execution, StatusAndRefreshCountWhatTheManagerHolds) {
  add_unconnected("idle");
  const auto status = data("launcher_get_status");
  // All five tools come from "sdk"; "idle" adds neither a tool nor a connected id.
  EXPECT_EQ(json::dump_compact(status),
            R"({"mcpInitialized":true,"mcpConnectionStatus":"connected","llmOk":false,"totalToolsAvailable":5,)"
            R"("connectedServers":["sdk"]})");
  EXPECT_EQ(data("launcher_refresh_tools"), 5);

  make_model_usable();
  EXPECT_EQ(data("launcher_get_status")["llmOk"], true);

  // Disconnecting keeps the server configured, so mcpInitialized stays true while the status, tool
  // count and id list fall back.
  ASSERT_TRUE(run(mcp_->manager().disconnect_server("sdk")).has_value());
  EXPECT_EQ(json::dump_compact(data("launcher_get_status")),
            R"({"mcpInitialized":true,"mcpConnectionStatus":"disconnected","llmOk":true,"totalToolsAvailable":0,)"
            R"("connectedServers":[]})");
  EXPECT_EQ(data("launcher_refresh_tools"), 0);
}

class EmptyManager : public LauncherTest {};

TEST_F(EmptyManager, ReportsNothingConfigured) {
  LogCapture log;
  EXPECT_EQ(json::dump_compact(data("launcher_get_status")),
            R"({"mcpInitialized":false,"mcpConnectionStatus":"disconnected","llmOk":false,"totalToolsAvailable":0,)"
            R"("connectedServers":[]})");
  EXPECT_EQ(data("launcher_refresh_tools"), 0);
  const auto out = log.text();
  EXPECT_TRUE(llm::testing::logged(out, " INFO", kTarget, "Launcher status: MCP=false, LLM=false, tools=0, servers=0"))
      << out;
  EXPECT_TRUE(llm::testing::logged(out, " INFO", kTarget, "Tools refreshed: 0 tools available from 0 servers")) << out;

  // The built-in entry alone counts as configured.
  run_void(mcp_->manager().add_server(mcp::builtin_server_config(mcp::test::refused_url())));
  const auto builtin = data("launcher_get_status");
  EXPECT_EQ(builtin["mcpInitialized"], true);
  EXPECT_EQ(builtin["mcpConnectionStatus"], "disconnected");
}

}  // namespace
}  // namespace velkin::launcher::test
