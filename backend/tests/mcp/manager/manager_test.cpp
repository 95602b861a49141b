// The registry, connecting, requests and disconnecting, against real peers on loopback.
#include "mcp/manager/manager.hpp"

#include <gtest/gtest.h>

#include <future>

#include "mcp/manager/manager_support.hpp"

namespace velkin::mcp::test {
namespace {

using async::test::start;

std::vector<std::string> names(const SharedList& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.value("name", i.value("uri", std::string())));
  return out;
}

// --- registry, no network -----------------------------------------------------------------

TEST_F(ManagerTest, AnEmptyRegistryAnswersEmptyLists) {
  const auto before = unix_seconds(std::chrono::system_clock::now());
  const auto all = run(manager_.get_all_servers());
  EXPECT_TRUE(all.servers.empty());
  EXPECT_EQ(all.total_servers, 0u);
  EXPECT_EQ(all.connected_servers, 0u);
  EXPECT_GE(all.timestamp, before);
  EXPECT_LE(all.timestamp, unix_seconds(std::chrono::system_clock::now()));
  EXPECT_TRUE(run(manager_.get_server_configs()).empty());
  EXPECT_TRUE(run(manager_.get_all_session_states()).empty());
}

TEST_F(ManagerTest, RegisteringStoresACopyAndADefaultStateAndEmitsNothing) {
  auto config = server("a", refused_url());
  config.metadata["team"] = Json("tools");
  run(manager_.add_server(config));
  EXPECT_EQ(run(manager_.get_server_configs()), std::vector<MCPServerConfig>{config});
  EXPECT_EQ(entry(snapshot(), "a")["state"], MCPServerState{}.to_json());
  EXPECT_EQ(run(manager_.get_all_session_states()).size(), 1u);
  EXPECT_FALSE(run(manager_.is_server_connected("a")));
  EXPECT_FALSE(run(manager_.is_server_connected("never-registered")));
  EXPECT_EQ(events_.count(), 0u);
}

TEST_F(ManagerTest, WithoutAnApplicationHandleNothingIsEmitted) {
  MCPManager quiet;
  run(quiet.add_server(server("a", refused_url())));
  EXPECT_FALSE(run(quiet.connect_server("a")));
  EXPECT_TRUE(run(quiet.disconnect_server("a")));
  EXPECT_EQ(events_.count(), 0u);
}

// --- connecting -----------------------------------------------------------------------------

TEST_F(ManagerTest, ConnectingCachesTheFirstPagesAndEmitsOnce) {
  NodePeer peer("sdk-server.mjs");
  auto config = server("a", peer.url("/sse"));
  config.enabled = false;  // connect_server does not look at it
  const auto before = std::chrono::system_clock::now();
  connect(config);

  const auto s = state_of("a");
  EXPECT_EQ(s.connection_status, ConnectionStatus::Connected);
  ASSERT_TRUE(s.server_info);
  EXPECT_EQ((*s.server_info)["serverInfo"]["name"], "velkin-test-server");
  EXPECT_EQ((*s.server_info)["protocolVersion"], "2025-03-26");
  ASSERT_TRUE(s.last_connected);
  EXPECT_GE(*s.last_connected, before);
  EXPECT_EQ(s.reconnect_attempts, 0u);
  EXPECT_FALSE(s.last_tools_refresh);
  EXPECT_EQ(names(s.available_tools), (std::vector<std::string>{"echo", "add", "fail", "slow", "add_tool"}));
  EXPECT_EQ(names(s.available_resources), (std::vector<std::string>{"greeting"}));
  EXPECT_EQ(names(s.available_prompts), (std::vector<std::string>{"greet"}));
  EXPECT_TRUE(run(manager_.is_server_connected("a")));

  ASSERT_EQ(events_.count(), 1u);
  const auto event = events_.last();
  EXPECT_EQ(event["totalServers"], 1);
  EXPECT_EQ(event["connectedServers"], 1);
  EXPECT_EQ(entry(event, "a")["state"]["connectionStatus"], "connected");
  EXPECT_EQ(entry(event, "a")["state"]["availableTools"].size(), 5u);
}

TEST_F(ManagerTest, AnUnknownIdIsNotFoundAndChangesNothing) {
  auto r = run(manager_.connect_server("ghost"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Not found: Server config for ghost not found");
  EXPECT_TRUE(run(manager_.get_all_session_states()).empty());
  EXPECT_EQ(events_.count(), 0u);
}

TEST_F(ManagerTest, FailedListsLeaveTheirListsEmptyAndOnlyTheFirstToolPageIsKept) {
  NodePeer peer("sdk-server.mjs", {"--no-prompts", "--no-resources", "--page-size", "2"});
  connect(server("a", peer.url("/sse")));
  const auto s = state_of("a");
  EXPECT_EQ(s.connection_status, ConnectionStatus::Connected);
  EXPECT_EQ(names(s.available_tools), (std::vector<std::string>{"echo", "add"}));
  EXPECT_TRUE(s.available_resources.empty());
  EXPECT_TRUE(s.available_prompts.empty());
  EXPECT_EQ(events_.count(), 1u);
  // One page each, no cursor.
  const auto lists = received(peer, "tools/list");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_FALSE(lists[0].contains("params"));
}

struct FailedConnect {
  std::string name;
  std::function<std::string(std::vector<std::unique_ptr<NodePeer>>&)> url;
  std::uint64_t timeout_seconds;
  std::string prefix;
  friend void PrintTo(const FailedConnect& c, std::ostream* os) { *os << c.name; }
};

class ConnectFailures : public ManagerTest, public ::testing::WithParamInterface<FailedConnect> {};

TEST_P(ConnectFailures, MarkTheServerFailedEmitOnceAndKeepTheStageInTheText) {
  std::vector<std::unique_ptr<NodePeer>> peers;
  auto config = server("a", GetParam().url(peers));
  config.timeout_seconds = GetParam().timeout_seconds;
  run(manager_.add_server(config));
  auto r = run(manager_.connect_server("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MCPError::Kind::ConnectionError);
  EXPECT_EQ(r.error().to_string().rfind(GetParam().prefix, 0), 0u) << r.error().to_string();
  const auto s = state_of("a");
  EXPECT_EQ(s.connection_status, ConnectionStatus::Failed);
  EXPECT_EQ(s.reconnect_attempts, 0u);  // counting is the reconnect task's business
  EXPECT_FALSE(s.last_connected);
  // The reason goes with the state, for the windows to show.
  EXPECT_EQ(s.last_error, r.error().message());
  ASSERT_EQ(events_.count(), 1u);
  EXPECT_EQ(entry(events_.last(), "a")["state"]["connectionStatus"], "failed");
  EXPECT_EQ(entry(events_.last(), "a")["state"]["lastError"], r.error().message());
}

auto bad_server(std::string mode) {
  return [mode](std::vector<std::unique_ptr<NodePeer>>& peers) {
    peers.push_back(std::make_unique<NodePeer>("bad-servers.mjs", std::vector<std::string>{mode}));
    return peers.back()->url("/sse");
  };
}

const std::string kTransport = "Connection error: Transport error: Failed to start transport: ";
const std::string kHandshake = "Connection error: Connection error: Failed to establish connection: ";

INSTANTIATE_TEST_SUITE_P(
    Manager, ConnectFailures,
    ::testing::Values(
        FailedConnect{"Refused", [](auto&) { return refused_url(); }, 10, kTransport},
        FailedConnect{"NotFound", bad_server("not-found"), 10, kTransport},
        FailedConnect{"WrongContentType", bad_server("wrong-content-type"), 10, kTransport},
        FailedConnect{"StreamEndsWithoutEndpoint", bad_server("no-endpoint"), 10, kTransport},
        // Silent peers: the server's own timeout ends the wait. The stream of the second must
        // open within it, which takes over a second on a loaded machine.
        FailedConnect{"SilentStream", bad_server("silent-stream"), 1, kTransport},
        FailedConnect{"HandshakeNeverAnswered", bad_server("never-answers"), 3, kHandshake}),
    [](const auto& info) { return info.param.name; });

TEST_F(ManagerTest, AFailedReconnectKeepsTheEarlierSession) {
  NodePeer peer("sdk-server.mjs");
  connect(server("a", peer.url("/sse")));
  // Re-registering resets the state but keeps the client; the snapshot still says connected.
  run(manager_.add_server(server("a", refused_url())));
  EXPECT_EQ(state_of("a").connection_status, ConnectionStatus::Disconnected);
  EXPECT_EQ(entry(snapshot(), "a")["state"]["connectionStatus"], "connected");
  EXPECT_EQ(entry(snapshot(), "a")["state"]["availableTools"], Json::array());
  EXPECT_EQ(snapshot()["connectedServers"], 1);

  EXPECT_FALSE(run(manager_.connect_server("a")));
  EXPECT_EQ(state_of("a").connection_status, ConnectionStatus::Failed);
  EXPECT_TRUE(run(manager_.is_server_connected("a")));
  EXPECT_EQ(entry(snapshot(), "a")["state"]["connectionStatus"], "connected");
  // The old session still serves.
  EXPECT_TRUE(run(manager_.call_tool("a", "echo", Json{{"text", "still here"}})));
}

TEST_F(ManagerTest, AStoredStatusOfConnectedWithoutAClientIsNotCounted) {
  NodePeer peer("sdk-server.mjs");
  connect(server("a", peer.url("/sse")));
  run(manager_.add_server(server("b", refused_url())));
  const auto all = run(manager_.get_all_servers());
  EXPECT_EQ(all.total_servers, 2u);
  EXPECT_EQ(all.connected_servers, 1u);
  EXPECT_EQ(entry(all.to_json(), "b")["state"]["connectionStatus"], "disconnected");
}

// --- requests -------------------------------------------------------------------------------

TEST_F(ManagerTest, ToolCallsSendArgumentsSortedAtEveryDepthAndReturnTheResult) {
  NodePeer peer("sdk-server.mjs");
  connect(server("a", peer.url("/sse")));
  Json args = Json::object();
  args["b"] = 2;
  args["a"] = 1;
  args["nested"] = Json::object();
  args["nested"]["z"] = 1;
  args["nested"]["y"] = Json::array({Json{{"d", 1}, {"c", 2}}});
  auto r = run(manager_.call_tool("a", "add", args));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, Json::parse(R"({"content":[{"type":"text","text":"3"}],"structuredContent":{"sum":3}})"));

  ASSERT_TRUE(run(manager_.call_tool("a", "echo", std::nullopt)));
  ASSERT_TRUE(run(manager_.call_tool("a", "echo", Json::object())));
  const auto calls = received(peer, "tools/call");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["params"]["arguments"].dump(), R"({"a":1,"b":2,"nested":{"y":[{"c":2,"d":1}],"z":1}})");
  EXPECT_FALSE(calls[1]["params"].contains("arguments"));
  EXPECT_EQ(calls[2]["params"]["arguments"], Json::object());
  // A failed call changes nothing and emits nothing.
  EXPECT_EQ(events_.count(), 1u);
}

TEST_F(ManagerTest, AToolThatReportsAnErrorIsASuccess) {
  NodePeer peer("sdk-server.mjs");
  connect(server("a", peer.url("/sse")));
  auto r = run(manager_.call_tool("a", "fail", Json{{"message", "nope"}}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)["isError"], true);
  EXPECT_EQ((*r)["content"][0]["text"], "nope");
}

TEST_F(ManagerTest, RequestsWithoutALiveClientNameTheServer) {
  run(manager_.add_server(server("configured", refused_url())));
  struct Case {
    std::string id;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{"configured", "Configuration error: Server not found: configured"},
                                         {"", "Configuration error: Server not found: "},
                                         {"ghost", "Configuration error: Server not found: ghost"}}) {
    EXPECT_EQ(run(manager_.call_tool(c.id, "echo", std::nullopt)).error().to_string(), c.text);
    EXPECT_EQ(run(manager_.get_prompt(c.id, "greet", std::nullopt)).error().to_string(), c.text);
    EXPECT_EQ(run(manager_.read_resource(c.id, "test://greeting")).error().to_string(), c.text);
  }
}

TEST_F(ManagerTest, ProtocolFailuresCarryTheKindTwice) {
  auto peer = std::make_unique<NodePeer>("sdk-server.mjs");
  auto config = server("a", peer->url("/sse"));
  config.timeout_seconds = 2;
  connect(config);
  // Error answers of the server...
  const auto prompt = run(manager_.get_prompt("a", "no-such-prompt", std::nullopt));
  const auto resource = run(manager_.read_resource("a", "test://nothing"));
  ASSERT_FALSE(prompt);
  ASSERT_FALSE(resource);
  EXPECT_EQ(prompt.error().to_string().rfind("Resource error: Resource error: Failed to get prompt: ", 0), 0u)
      << prompt.error().to_string();
  EXPECT_EQ(resource.error().to_string().rfind("Resource error: Resource error: Failed to read resource: ", 0), 0u)
      << resource.error().to_string();
  // None of it changes the server's state or is announced.
  EXPECT_EQ(state_of("a").connection_status, ConnectionStatus::Connected);
  EXPECT_EQ(events_.count(), 1u);
  // ...and a server that has gone away: the call in flight fails as a protocol failure.
  peer.reset();
  const auto tool = run(manager_.call_tool("a", "echo", Json{{"text", "anyone?"}}));
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error().to_string().rfind("Tool execution error: Tool execution error: Failed to call tool: ", 0), 0u)
      << tool.error().to_string();
}

TEST_F(ManagerTest, PromptsAndResourcesComeBackAsSent) {
  NodePeer peer("sdk-server.mjs");
  connect(server("a", peer.url("/sse")));
  auto prompt = run(manager_.get_prompt("a", "greet", Json{{"name", "Ada"}}));
  ASSERT_TRUE(prompt) << prompt.error().to_string();
  EXPECT_EQ((*prompt)["messages"][0]["content"]["text"], "Hello, Ada!");
  auto resource = run(manager_.read_resource("a", "test://greeting"));
  ASSERT_TRUE(resource) << resource.error().to_string();
  EXPECT_EQ(*resource, Json::parse(R"({"contents":[{"uri":"test://greeting","text":"hello"}]})"));
  run(manager_.get_prompt("a", "greet", Json::object()));  // the peer refuses it; what was sent counts
  EXPECT_EQ(received(peer, "prompts/get").back()["params"]["arguments"], Json::object());
}

TEST_F(ManagerTest, ByNameTheFirstConnectedServerOfTheSnapshotIsCalled) {
  NodePeer one("sdk-server.mjs");
  NodePeer two("sdk-server.mjs");
  connect(server("one", one.url("/sse")));
  connect(server("two", two.url("/sse")));
  run(manager_.add_server(server("idle", refused_url())));

  const auto first = snapshot()["servers"][0]["config"]["id"].get<std::string>();
  auto r = run(manager_.call_tool_by_name("fail", Json{{"message", "x"}}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(received(first == "one" ? one : two, "tools/call").size(), 1u);
  EXPECT_EQ(received(first == "one" ? two : one, "tools/call").size(), 0u);

  // Exact names only; the list names every tool of every connected server.
  auto missing = run(manager_.call_tool_by_name("Echo", std::nullopt));
  ASSERT_FALSE(missing);
  const std::string five = "echo, add, fail, slow, add_tool";
  EXPECT_EQ(missing.error().to_string(),
            "Tool execution error: Tool 'Echo' not found. Available tools: " + five + ", " + five);
}

TEST_F(ManagerTest, ByNameWithNothingConnectedTheListIsEmpty) {
  run(manager_.add_server(server("idle", refused_url())));
  EXPECT_FALSE(run(manager_.connect_server("idle")));
  EXPECT_EQ(run(manager_.call_tool_by_name("echo", std::nullopt)).error().to_string(),
            "Tool execution error: Tool 'echo' not found. Available tools: ");
}

// A server that never answers holds up its own callers until its timeout, nobody else. The
// timeout (5 s) is far longer than what the other servers' calls take on a loaded machine,
// and far shorter than the call would take.
TEST_F(ManagerTest, ASilentServerDelaysOnlyItsOwnCallersAndOnlyUntilItsTimeout) {
  NodePeer silent("sdk-server.mjs");
  NodePeer busy("sdk-server.mjs");
  NodePeer other("sdk-server.mjs");
  auto slow = server("silent", silent.url("/sse"));
  slow.timeout_seconds = 5;
  connect(slow);
  connect(server("busy", busy.url("/sse")));
  run(manager_.add_server(server("other", other.url("/sse"))));

  auto hanging = start(runtime_.executor(), manager_.call_tool("silent", "slow", Json{{"ms", 60'000}}));
  ASSERT_TRUE(eventually([&] { return received(silent, "tools/call").size() == 1; }));
  // Calls, connects, disconnects, snapshots and probes of other servers go on meanwhile.
  EXPECT_TRUE(run(manager_.call_tool("busy", "echo", Json{{"text", "hi"}})));
  EXPECT_TRUE(run(manager_.connect_server("other")));
  EXPECT_TRUE(run(manager_.disconnect_server("other")));
  EXPECT_EQ(run(manager_.get_all_servers()).total_servers, 3u);
  EXPECT_EQ(hanging.wait_for(0s), std::future_status::timeout);

  auto r = async::test::finish(hanging);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("Tool execution error: Tool execution error: Failed to call tool: ", 0), 0u)
      << r.error().to_string();
  // The server was told to stop.
  EXPECT_TRUE(eventually([&] { return received(silent, "notifications/cancelled").size() == 1; }));
}

// --- disconnecting --------------------------------------------------------------------------

TEST_F(ManagerTest, DisconnectingEmptiesTheListsAndKeepsTheBookkeeping) {
  NodePeer peer("sdk-server.mjs");
  connect(server("a", peer.url("/sse")));
  const auto connected = state_of("a");
  ASSERT_TRUE(run(manager_.disconnect_server("a")));
  const auto s = state_of("a");
  EXPECT_EQ(s.connection_status, ConnectionStatus::Disconnected);
  EXPECT_FALSE(s.server_info);
  EXPECT_TRUE(s.available_tools.empty() && s.available_resources.empty() && s.available_prompts.empty());
  EXPECT_EQ(s.last_connected, connected.last_connected);
  EXPECT_FALSE(run(manager_.is_server_connected("a")));
  EXPECT_TRUE(eventually([&] { return open_sessions(peer) == 0; }));
  ASSERT_EQ(events_.count(), 2u);
  EXPECT_EQ(entry(events_.last(), "a")["state"]["connectionStatus"], "disconnected");
}

TEST_F(ManagerTest, DisconnectingWhatHasNoClientSucceedsAndStillEmits) {
  run(manager_.add_server(server("a", refused_url())));
  EXPECT_FALSE(run(manager_.connect_server("a")));
  ASSERT_TRUE(run(manager_.disconnect_server("a")));
  EXPECT_EQ(state_of("a").connection_status, ConnectionStatus::Disconnected);
  ASSERT_TRUE(run(manager_.disconnect_server("ghost")));
  EXPECT_FALSE(run(manager_.get_all_session_states()).contains("ghost"));
  EXPECT_EQ(events_.count(), 3u);
}

TEST_F(ManagerTest, ADisconnectDuringACallLetsTheCallFinish) {
  NodePeer peer("sdk-server.mjs");
  connect(server("a", peer.url("/sse")));
  auto call = start(runtime_.executor(), manager_.call_tool("a", "slow", Json{{"ms", 300}}));
  ASSERT_TRUE(eventually([&] { return received(peer, "tools/call").size() == 1; }));
  ASSERT_TRUE(run(manager_.disconnect_server("a")));
  EXPECT_EQ(state_of("a").connection_status, ConnectionStatus::Disconnected);
  auto r = async::test::finish(call);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)["content"][0]["text"], "slept 300 ms");
  // The session ends with its last holder.
  EXPECT_TRUE(eventually([&] { return open_sessions(peer) == 0; }));
}

TEST_F(ManagerTest, DisconnectAllVisitsOnlyLiveClients) {
  std::vector<std::unique_ptr<NodePeer>> peers;
  for (const char* id : {"a", "b", "c"}) {
    peers.push_back(std::make_unique<NodePeer>("sdk-server.mjs"));
    connect(server(id, peers.back()->url("/sse")));
  }
  run(manager_.add_server(server("failed", refused_url())));
  EXPECT_FALSE(run(manager_.connect_server("failed")));
  const auto before = events_.count();
  run(manager_.disconnect_all());
  EXPECT_EQ(events_.count(), before + 3);
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(state_of(id).connection_status, ConnectionStatus::Disconnected);
  EXPECT_EQ(state_of("failed").connection_status, ConnectionStatus::Failed);

  run(manager_.disconnect_all());  // nothing left to visit
  EXPECT_EQ(events_.count(), before + 3);
}

TEST_F(ManagerTest, ConnectAllTriesEnabledServersWithoutAConnectedClient) {
  NodePeer up("sdk-server.mjs");
  NodePeer off("sdk-server.mjs");
  auto disabled = server("off", off.url("/sse"));
  disabled.enabled = false;
  run(manager_.add_server(server("up", up.url("/sse"))));
  run(manager_.add_server(server("down", refused_url())));
  run(manager_.add_server(disabled));

  ASSERT_TRUE(run(manager_.connect_all()));  // one of two candidates is enough
  EXPECT_EQ(state_of("up").connection_status, ConnectionStatus::Connected);
  EXPECT_EQ(state_of("down").connection_status, ConnectionStatus::Failed);
  EXPECT_EQ(state_of("off").connection_status, ConnectionStatus::Disconnected);
  EXPECT_EQ(open_sessions(off), 0u);

  // Only "down" is left: it fails, and so does the whole call.
  auto again = run(manager_.connect_all());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Connection error: Failed to connect to any MCP servers");
  EXPECT_EQ(open_sessions(up), 1u);

  run(manager_.remove_server("down"));
  EXPECT_TRUE(run(manager_.connect_all()));  // nothing to connect
}

// A server of this program (the built-in launcher server) that stops: its entry lets go
// of the session and opens none while it is down, whoever answers on its port; once it
// runs again the entry connects by itself.
TEST_F(ManagerTest, AnEntryWhoseOwnServerIsDownIsNeverOpened) {
  NodePeer peer("sdk-server.mjs");
  connect(server("own", peer.url("/sse")));
  ASSERT_EQ(open_sessions(peer), 1u);
  const auto handshakes = received(peer, "initialize").size();

  LocalServerDown stopped{"App Launcher MCP server is not running", false};
  run(manager_.local_server_down("own", stopped));
  EXPECT_TRUE(eventually([&] { return open_sessions(peer) == 0; }));
  EXPECT_EQ(state_of("own").connection_status, ConnectionStatus::Disconnected);
  EXPECT_TRUE(state_of("own").available_tools.empty());
  EXPECT_EQ(entry(events_.last(), "own")["state"]["connectionStatus"], "disconnected");

  LocalServerDown failed{"App Launcher MCP server error: Address already in use", true};
  run(manager_.local_server_down("own", failed));
  EXPECT_EQ(state_of("own").connection_status, ConnectionStatus::Failed);
  EXPECT_EQ(state_of("own").last_error, failed.reason);
  auto refused = run(manager_.connect_server("own"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Connection error: " + failed.reason);
  EXPECT_FALSE(run(manager_.connect_all()));
  EXPECT_EQ(received(peer, "initialize").size(), handshakes);
  // Registered anew meanwhile, it keeps its reason.
  run(manager_.add_server(server("own", peer.url("/sse"))));
  EXPECT_EQ(state_of("own").last_error, failed.reason);

  run(manager_.local_server_up("own"));
  EXPECT_TRUE(eventually([&] {
    const auto s = state_of("own");
    return s.connection_status == ConnectionStatus::Connected && s.available_tools.size() == 5;
  }));
  EXPECT_FALSE(state_of("own").last_error);
  EXPECT_EQ(received(peer, "initialize").size(), handshakes + 1);
}

TEST_F(ManagerTest, RemovingDisconnectsThenForgets) {
  NodePeer peer("sdk-server.mjs");
  connect(server("a", peer.url("/sse")));
  ASSERT_TRUE(run(manager_.remove_server("a")));
  ASSERT_EQ(events_.count(), 2u);
  EXPECT_EQ(entry(events_.last(), "a")["state"]["connectionStatus"], "disconnected");
  EXPECT_TRUE(run(manager_.get_server_configs()).empty());
  EXPECT_TRUE(run(manager_.get_all_session_states()).empty());
  EXPECT_TRUE(run(manager_.remove_server("ghost")));
}

TEST_F(ManagerTest, TheHealthProbeAsksEveryLiveClientAndChangesNothing) {
  EXPECT_TRUE(run(manager_.health_check_all()).empty());
  auto healthy = std::make_unique<NodePeer>("sdk-server.mjs");
  auto gone = std::make_unique<NodePeer>("sdk-server.mjs");
  connect(server("healthy", healthy->url("/sse")));
  auto short_bound = server("gone", gone->url("/sse"));
  short_bound.timeout_seconds = 2;
  connect(short_bound);
  run(manager_.add_server(server("idle", refused_url())));
  gone.reset();  // its connections are refused from now on
  // Its lost connection marks it failed by itself; the probe then changes nothing more.
  ASSERT_TRUE(eventually([&] { return events_.count() == 3; }));
  ASSERT_EQ(state_of("gone").connection_status, ConnectionStatus::Failed);

  const auto before = events_.count();
  auto health = run(manager_.health_check_all());
  std::map<std::string, bool> by_id(health.begin(), health.end());
  EXPECT_EQ(by_id, (std::map<std::string, bool>{{"healthy", true}, {"gone", false}}));
  EXPECT_EQ(state_of("gone").connection_status, ConnectionStatus::Failed);
  EXPECT_EQ(state_of("healthy").connection_status, ConnectionStatus::Connected);
  EXPECT_EQ(events_.count(), before);
}

}  // namespace
}  // namespace velkin::mcp::test
