// The fourteen MCP commands, called through the dispatcher as pages call them.
#include "mcp/commands/commands.hpp"

#include <gtest/gtest.h>

#include "mcp/manager/manager_support.hpp"
#include "mcp/startup.hpp"
#include "mcp/state.hpp"
#include "support/command_harness.hpp"
#include "utils/json/write.hpp"

namespace velkin::mcp::test {
namespace {

// The whole success envelope as compact text. Comparing against it checks all three fields at
// once, including that error is present and null.
std::string ok(const Json& data) { return json::dump_compact(Json{{"success", true}, {"data", data}, {"error", nullptr}}); }

// Each test gets its own harness, manager and command table. Calls pass through the dispatcher, so
// argument decoding and error wrapping are part of what is tested. Events accumulate in the
// harness from the start of the test.
class Commands : public ::testing::Test {
 protected:
  // `h_` is declared before `state_` and so is built first; its app is needed to create the state.
  // Swapping the two members would use the harness before it exists.
  explicit Commands(ManagerOptions options = {}) : state_(MCPAppState::create(h_.app(), std::move(options))) {
    register_commands(h_.table());
    // The state must be managed before the first call, since the commands look it up through the
    // harness and not through this fixture.
    h_.states().manage(state_);
  }
  // Shutdown runs to its end on the harness's executor while the state and the harness are still
  // alive, so no session outlives the objects it uses.
  ~Commands() override { async::test::run_on(h_.executor(), state_->manager().shutdown()); }
  // Skips the test where the Node peers cannot run. A derived fixture that needs no peers
  // overrides this.
  void SetUp() override { VELKIN_SKIP_WITHOUT_NODE_PEERS(); }

  // The reply as the page gets it: the envelope's compact text, or the error text.
  std::string call(const std::string& command, Json args = Json::object()) {
    auto reply = h_.call(command, std::move(args));
    return reply ? json::dump_compact(*reply) : reply.error();
  }
  // For calls that must succeed. A failure is recorded without ending the test, and null comes
  // back in place of the data so that the caller's next check has a value to look at.
  Json data(const std::string& command, Json args = Json::object()) {
    auto reply = h_.call(command, std::move(args));
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    if (!reply) return nullptr;
    EXPECT_EQ((*reply)["success"], true);
    EXPECT_EQ((*reply)["error"], nullptr);
    return (*reply)["data"];
  }
  // Counts from the start of the test, not since the last call, so the expected numbers in the
  // tests are running totals.
  std::size_t status_events() {
    std::size_t n = 0;
    for (const auto& name : h_.event_names()) n += name == kServerStatusEvent ? 1 : 0;
    return n;
  }
  // Goes through the command and not the manager, so each use also asserts that adding succeeded.
  Json add(const MCPServerConfig& config) { return data("mcp_add_server", Json{{"config", config.to_json()}}); }

  velkin::testing::CommandHarness h_;
  std::shared_ptr<MCPAppState> state_;
};

TEST_F(Commands, ArgumentsAreDecodedBeforeAnythingRuns) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // A missing key, a null and a wrong type each give a different text, and the text names the
  // argument as well as the command. `arguments` must be an object even when it is empty.
  // `serverId` is optional for a tool call, but if present it must be text.
  const std::vector<Case> cases = {
      {"mcp_connect_server", Json::object(),
       "invalid args `serverId` for command `mcp_connect_server`: command mcp_connect_server missing required key "
       "serverId"},
      {"mcp_remove_server", Json{{"serverId", 5}},
       "invalid args `serverId` for command `mcp_remove_server`: invalid type: integer `5`, expected a string"},
      {"mcp_call_tool", Json{{"toolName", "echo"}, {"arguments", nullptr}},
       "invalid args `arguments` for command `mcp_call_tool`: invalid type: null, expected a map"},
      {"mcp_call_tool", Json{{"toolName", "echo"}, {"arguments", Json::array()}},
       "invalid args `arguments` for command `mcp_call_tool`: invalid type: sequence, expected a map"},
      {"mcp_call_tool", Json{{"toolName", "echo"}},
       "invalid args `arguments` for command `mcp_call_tool`: command mcp_call_tool missing required key arguments"},
      {"mcp_call_tool", Json{{"toolName", "echo"}, {"arguments", Json::object()}, {"serverId", 5}},
       "invalid args `serverId` for command `mcp_call_tool`: invalid type: integer `5`, expected a string"},
      {"mcp_get_prompt", Json{{"serverId", "a"}, {"arguments", Json::object()}},
       "invalid args `promptName` for command `mcp_get_prompt`: command mcp_get_prompt missing required key "
       "promptName"},
      {"mcp_add_server", Json{{"config", Json{{"id", "a"}}}},
       "invalid args `config` for command `mcp_add_server`: missing field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.error) << c.command << " " << c.args.dump();
  // The rows include calls to add, connect and remove. An empty list and no status event show that
  // none of them got past decoding.
  EXPECT_TRUE(data("mcp_get_servers").empty());
  EXPECT_EQ(status_events(), 0u);
}

TEST_F(Commands, SucceedInsideTheEnvelope) {
  // The address refuses connections, so the registered server never gets a session and the health
  // check further down has nothing to report.
  const auto config = server("a", refused_url());
  struct Case {
    std::string command;
    Json args;
    Json data;
  };
  // The rows run in order against one manager and build on each other: the list is empty in the
  // first, holds "a" after the second, and is empty again before the last. Moving a row changes
  // what the later ones see.
  const std::vector<Case> cases = {
      {"mcp_get_all_servers", Json::object(), nullptr},  // data checked below
      {"mcp_add_server", Json{{"config", config.to_json()}}, "Server added successfully"},
      {"mcp_get_servers", Json::object(), Json::array({config.to_json()})},
      {"mcp_get_session_states", Json::object(), Json{{"a", MCPServerState{}.to_json()}}},
      {"mcp_update_server", Json{{"serverId", "a"}, {"config", config.to_json()}}, "Server updated successfully"},
      {"mcp_health_check", Json::object(), Json::object()},
      {"mcp_disconnect_server", Json{{"serverId", "ghost"}}, "Disconnected successfully"},
      {"mcp_disconnect_all", Json::object(), "Disconnected from all servers"},
      {"mcp_remove_server", Json{{"serverId", "ghost"}}, "Server removed successfully"},
      {"mcp_remove_server", Json{{"serverId", "a"}}, "Server removed successfully"},
      {"mcp_connect_all", Json::object(), "Connected to all servers"},  // nothing left to connect
  };
  for (const auto& c : cases) {
    // This reply contains the current time, so it cannot be written down in the table. The reply's
    // own timestamp is put into the expected envelope to compare everything else exactly.
    if (c.command == "mcp_get_all_servers") {
      auto reply = h_.call(c.command);
      ASSERT_TRUE(reply);
      const auto d = (*reply)["data"];
      EXPECT_EQ(json::dump_compact(*reply),
                ok(Json{{"servers", Json::array()}, {"totalServers", 0}, {"connectedServers", 0},
                        {"timestamp", d["timestamp"]}}));
      // The timestamp itself is checked separately, as seconds since the epoch and within 5 s of
      // the test's clock.
      EXPECT_NEAR(d["timestamp"].get<double>(), unix_seconds(std::chrono::system_clock::now()), 5);
      continue;
    }
    EXPECT_EQ(call(c.command, c.args), ok(c.data)) << c.command;
  }
  // Registering announces nothing; the two disconnects of unknown ids announce themselves.
  EXPECT_EQ(status_events(), 3u);
}

TEST_F(Commands, FailuresAreRejectedWithTheCommandsPrefix) {
  // Registered but never connected on its own. Calls that name it therefore fail with "Server not
  // found", as they look for a connection and not for a configuration.
  add(server("down", refused_url()));
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // An empty `serverId` is taken as an id and looked up, whereas null counts as absent and starts
  // a search by tool name. The list of available tools in that error is empty because nothing is
  // connected. Connecting to all fails as a whole here because not one server could be reached.
  const std::vector<Case> cases = {
      {"mcp_connect_server", Json{{"serverId", "ghost"}},
       "Configuration error: Failed to connect: Not found: Server config for ghost not found"},
      {"mcp_connect_all", Json::object(),
       "Configuration error: Failed to connect to all servers: Connection error: Failed to connect to any MCP "
       "servers"},
      {"mcp_call_tool", Json{{"toolName", "echo"}, {"arguments", Json::object()}, {"serverId", "down"}},
       "Configuration error: Failed to call tool 'echo': Configuration error: Server not found: down"},
      {"mcp_call_tool", Json{{"toolName", "echo"}, {"arguments", Json::object()}, {"serverId", ""}},
       "Configuration error: Failed to call tool 'echo': Configuration error: Server not found: "},
      {"mcp_call_tool", Json{{"toolName", "echo"}, {"arguments", Json::object()}, {"serverId", nullptr}},
       "Configuration error: Failed to call tool 'echo': Tool execution error: Tool 'echo' not found. Available "
       "tools: "},
      {"mcp_get_prompt", Json{{"serverId", "down"}, {"promptName", "greet"}, {"arguments", Json::object()}},
       "Configuration error: Failed to get prompt 'greet': Configuration error: Server not found: down"},
      {"mcp_read_resource", Json{{"serverId", "down"}, {"uri", "test://greeting"}},
       "Configuration error: Failed to read resource 'test://greeting': Configuration error: Server not found: down"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.error) << c.command << " " << c.args.dump();
}

TEST_F(Commands, LongValuesFromTheCallerAreClippedInTheErrorText) {
  // 10u << 20 is 10485760 bytes, the number expected in the clipped text.
  const std::string huge(10u << 20, 'n');
  // The first 300 characters stay, followed by an ellipsis and the full size in bytes. The text is
  // short enough to show or log, yet still tells how large the value was.
  const std::string clipped = std::string(300, 'n') + "\u2026 (10485760 bytes)";
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Each place that repeats a caller's value must clip it. An unknown tool name appears twice in
  // one message, once in the command's prefix and once in the cause, and both are shortened.
  const std::vector<Case> cases = {
      {"mcp_call_tool", Json{{"toolName", huge}, {"arguments", Json::object()}},
       "Configuration error: Failed to call tool '" + clipped + "': Tool execution error: Tool '" + clipped +
           "' not found. Available tools: "},
      {"mcp_call_tool", Json{{"toolName", "echo"}, {"arguments", Json::object()}, {"serverId", huge}},
       "Configuration error: Failed to call tool 'echo': Configuration error: Server not found: " + clipped},
      {"mcp_read_resource", Json{{"serverId", "down"}, {"uri", huge}},
       "Configuration error: Failed to read resource '" + clipped + "': Configuration error: Server not found: down"},
      {"mcp_connect_server", Json{{"serverId", huge}},
       "Configuration error: Failed to connect: Not found: Server config for " + clipped + " not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.error) << c.command;
}

// The reconciliation connects outside the outer lock: a silent server being enabled
// holds up no command. Its wait (10 s) outlasts the commands on any machine; the test then
// ends it by stopping the server.
TEST_F(Commands, EnablingASilentServerThroughTheSettingsHoldsUpNoCommand) {
  // Held by pointer so that the test can stop this peer in the middle, while the other one keeps
  // running.
  auto silent = std::make_unique<NodePeer>("bad-servers.mjs", std::vector<std::string>{"silent-stream"});
  NodePeer peer("sdk-server.mjs");
  const auto live = server("live", peer.url("/sse"));
  auto quiet = server("quiet", silent->url("/sse"));
  // Starts disabled, so the first settings change only registers it and returns without waiting on
  // the silent stream.
  quiet.enabled = false;
  add(live);
  ASSERT_EQ(call("mcp_connect_server", Json{{"serverId", "live"}}), ok("Connected successfully"));
  // The settings change runs on its own runtime, which leaves the test's thread free to issue
  // commands while the change is still waiting.
  async::Runtime runtime(2, 1);
  // Starts a settings change in the background and returns its future. The ticket is taken here,
  // at the moment of the call, so tickets follow the order in which the test makes its changes.
  auto change = [&](std::vector<MCPServerConfig> servers) {
    MCPSettings settings;
    settings.servers = std::move(servers);
    return async::test::start(runtime.executor(),
                              handle_mcp_settings_change(*state_, std::move(settings), state_->take_settings_ticket()));
  };
  auto registered = change({live, quiet});
  ASSERT_TRUE(async::test::finish(registered));

  quiet.enabled = true;
  auto enabling = change({live, quiet});
  // Asks the silent peer how many GET requests it has received. It reads through `silent`, so it
  // must not be called after the peer is reset below.
  const auto gets = [&] { return Json::parse(silent->http("GET", "/control/state"))["gets"].size(); };
  // Waits until the connection attempt has really arrived at the peer. Without this the commands
  // below might answer before the attempt began, and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return gets() == 1; }));
  // While it waits for the silent server, every command answers.
  EXPECT_EQ(data("mcp_get_session_states")["quiet"]["connectionStatus"], "connecting");
  EXPECT_TRUE(data("mcp_call_tool", Json{{"toolName", "echo"}, {"arguments", Json{{"text", "hi"}}}, {"serverId", "live"}})
                  .contains("content"));
  EXPECT_EQ(data("mcp_get_all_servers")["totalServers"], 2);
  // Checked after the commands: the change is still pending, so they were all answered during its
  // wait and not after it.
  EXPECT_EQ(enabling.wait_for(0s), std::future_status::timeout);

  silent.reset();  // its stream ends: the attempt fails now
  ASSERT_TRUE(async::test::finish(enabling));
  EXPECT_EQ(data("mcp_get_session_states")["quiet"]["connectionStatus"], "failed");
}

TEST_F(Commands, ALiveServerIsConnectedCalledProbedAndRemoved) {
  NodePeer peer("sdk-server.mjs");
  add(server("a", peer.url("/sse")));
  EXPECT_EQ(call("mcp_connect_server", Json{{"serverId", "a"}}), ok("Connected successfully"));
  // Connecting announced itself once and adding did not, so the count is 1.
  EXPECT_EQ(status_events(), 1u);
  const auto all = data("mcp_get_all_servers");
  EXPECT_EQ(all["connectedServers"], 1);
  EXPECT_EQ(entry(all, "a")["state"]["connectionStatus"], "connected");

  // With a server the object always goes out; without one an empty object goes as none.
  const auto tool = Json{{"toolName", "echo"}, {"arguments", Json::object()}, {"serverId", "a"}};
  auto echoed = data("mcp_call_tool", tool);
  EXPECT_TRUE(echoed.contains("content"));
  auto by_name = tool;
  by_name.erase("serverId");
  data("mcp_call_tool", by_name);
  // Reads the tool calls as the peer received them, in order: first the one with a server, then
  // the one found by name. What the page sent cannot be seen from the replies.
  auto calls = received(peer, "tools/call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["params"]["arguments"], Json::object());
  EXPECT_FALSE(calls[1]["params"].contains("arguments"));

  // A tool that reports an error is still a success, flag inside.
  auto failed = data("mcp_call_tool", Json{{"toolName", "fail"}, {"arguments", Json{{"message", "no"}}}, {"serverId", "a"}});
  EXPECT_EQ(failed["isError"], true);

  const auto greet = Json{{"serverId", "a"}, {"promptName", "greet"}, {"arguments", Json{{"name", "Ada"}}}};
  EXPECT_EQ(data("mcp_get_prompt", greet),
            Json::parse(R"({"messages":[{"role":"user","content":{"type":"text","text":"Hello, Ada!"}}]})"));
  EXPECT_EQ(data("mcp_read_resource", Json{{"serverId", "a"}, {"uri", "test://greeting"}}),
            Json::parse(R"({"contents":[{"uri":"test://greeting","text":"hello"}]})"));
  // Only servers with a connection appear in the health result; after the removal below it is an
  // empty object.
  EXPECT_EQ(data("mcp_health_check"), (Json{{"a", true}}));

  // Re-registering a connected server resets its stored state only.
  add(server("a", peer.url("/sse")));
  // The two commands answer from different sources. The session states show the stored record,
  // which adding has just reset, while the full listing still reports the live connection.
  EXPECT_EQ(data("mcp_get_session_states")["a"]["connectionStatus"], "disconnected");
  EXPECT_EQ(entry(data("mcp_get_all_servers"), "a")["state"]["connectionStatus"], "connected");

  EXPECT_EQ(call("mcp_remove_server", Json{{"serverId", "a"}}), ok("Server removed successfully"));
  // Only the connection and the removal count. The calls, reads and health check in between, and
  // the second registration, announced nothing.
  ASSERT_EQ(status_events(), 2u);
  const auto events = h_.app().page_events();
  // The removal's event still lists the server, now as disconnected, although the registered list
  // is empty right afterwards. Pages can thus show the last state of what was removed.
  EXPECT_EQ(entry(events.back().payload, "a")["state"]["connectionStatus"], "disconnected");
  EXPECT_TRUE(data("mcp_get_servers").empty());
  EXPECT_EQ(data("mcp_health_check"), Json::object());
  // Looking at the servers and probing them does not announce anything either.
  EXPECT_EQ(status_events(), 2u);
}

TEST_F(Commands, ConnectingAndDisconnectingAll) {
  NodePeer one("sdk-server.mjs");
  NodePeer two("sdk-server.mjs");
  add(server("one", one.url("/sse")));
  add(server("two", two.url("/sse")));
  // The one unreachable server does not spoil the command: connecting to all succeeds as long as
  // some server connects. The failure test above shows the opposite, with no server reachable.
  add(server("down", refused_url()));
  EXPECT_EQ(call("mcp_connect_all"), ok("Connected to all servers"));
  EXPECT_EQ(data("mcp_get_all_servers")["connectedServers"], 2);
  EXPECT_EQ(call("mcp_disconnect_all"), ok("Disconnected from all servers"));
  const auto states = data("mcp_get_session_states");
  EXPECT_EQ(states["one"]["connectionStatus"], "disconnected");
  EXPECT_EQ(states["two"]["connectionStatus"], "disconnected");
  // Disconnecting all leaves this server's state alone, so the reason it is not connected remains
  // visible.
  EXPECT_EQ(states["down"]["connectionStatus"], "failed");
  EXPECT_EQ(status_events(), 5u);  // three attempts, two disconnections
}

TEST_F(Commands, UpdatingFilesTheConfigurationUnderTheGivenIdAndNeverFails) {
  // The configuration's own id is "other", but it is sent under "key". The key given to the
  // command wins and is also written into the stored configuration.
  auto config = server("other", refused_url());
  config.enabled = false;
  EXPECT_EQ(call("mcp_update_server", Json{{"serverId", "key"}, {"config", config.to_json()}}),
            ok("Server updated successfully"));
  const auto servers = data("mcp_get_servers");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["id"], "key");
  // A disabled server is filed without a session state, so there is no entry for it until it is
  // enabled.
  EXPECT_EQ(data("mcp_get_session_states"), Json::object());
  // Enabling an unreachable server: success, and the server ends "failed".
  config.enabled = true;
  EXPECT_EQ(call("mcp_update_server", Json{{"serverId", "key"}, {"config", config.to_json()}}),
            ok("Server updated successfully"));
  EXPECT_EQ(data("mcp_get_session_states")["key"]["connectionStatus"], "failed");
}

// Disconnections that cannot end their session.
struct StuckSessions {
  // Shared between the test and the manager's options, so the failure switched on in the
  // constructor applies to sessions the manager opens later.
  std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
  StuckSessions() { fakes->close_fails = true; }
};

// The order of the bases matters. StuckSessions is built first, so `fakes` exists when Commands
// receives options made from it, and it is destroyed last, after the shutdown in the Commands
// destructor has used it.
class StuckCommands : protected StuckSessions, public Commands {
 protected:
  StuckCommands() : Commands(fake_options(fakes)) {}
  // These tests talk to fakes and not to Node peers, so the check that could skip them is left
  // out.
  void SetUp() override {}
};

TEST_F(StuckCommands, ReportTheCancelFailureTwiceWrapped) {
  add(server("a", "http://fake.invalid/sse"));
  ASSERT_EQ(call("mcp_connect_server", Json{{"serverId", "a"}}), ok("Connected successfully"));
  // The inner text already carries "Connection error: " twice, and the command then puts
  // "Configuration error: " and its own phrase in front.
  const std::string cause = "Connection error: Connection error: Failed to cancel service: loop task aborted";
  EXPECT_EQ(call("mcp_disconnect_server", Json{{"serverId", "a"}}), "Configuration error: Failed to disconnect: " + cause);
  // The failed disconnection does not block a new connection. Connecting again gives the removal a
  // session to close, so it fails for the same cause.
  ASSERT_EQ(call("mcp_connect_server", Json{{"serverId", "a"}}), ok("Connected successfully"));
  EXPECT_EQ(call("mcp_remove_server", Json{{"serverId", "a"}}), "Configuration error: Failed to remove server: " + cause);
  EXPECT_EQ(data("mcp_get_servers").size(), 1u);  // still registered
}

}  // namespace
}  // namespace velkin::mcp::test
