// The tools polling task, the auto-reconnect task and the immediate reconnect pass, with
// short periods. Passes are observed through what the peers were asked, never by time.
#include "mcp/manager/manager.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>

#include "mcp/manager/manager_support.hpp"

namespace velkin::mcp::test {
namespace {

// Used for both the tools poll and the reconnect period, so several passes fit into one wait of a
// test.
constexpr auto kPeriod = 20ms;

// Keeps the stored order, so comparing its result checks the order of the tools as well as their
// names. It expects names that are strings.
std::vector<std::string> tool_names(const MCPServerState& s) {
  std::vector<std::string> out;
  for (const auto& t : s.available_tools) out.push_back(t["name"]);
  return out;
}

// Asks the peer itself how many listings it has counted. The listing made by a connect is
// included, so the tests take a first reading and wait for it to grow, or expect exactly 1 where
// no poll may follow.
int tools_listed(const NodePeer& peer) { return Json::parse(peer.http("GET", "/control/state"))["toolsListed"]; }

// Lets connection attempts through to the real peer only while it is up.
struct Gate {
  // Starts down, so a first connect fails until the test opens the gate. Atomic because the test
  // changes it while the reconnect task opens sessions on the runtime's executor.
  std::atomic<bool> down{true};
  // Counts the attempts turned away. Since each one leads to one failure event, a test can work
  // out how many events to expect without knowing how many passes have run.
  std::atomic<int> refused{0};
};

// Takes its arguments by value: they are kept in the coroutine's own frame, so they stay valid
// however late the task runs. With references they could dangle once the caller has returned.
async::Task<tl::expected<std::shared_ptr<protocol::ClientSession>, protocol::OpenError>> gated_open(
    std::shared_ptr<Gate> gate, async::Executor ex, std::string url, protocol::SessionOptions options) {
  // The refusal is counted before the error is returned, so the failure event that follows cannot
  // be seen ahead of its count. It looks like a transport failure to the manager, and no peer is
  // contacted.
  if (gate->down) {
    ++gate->refused;
    co_return tl::unexpected(protocol::OpenError{protocol::OpenError::Stage::Transport, "down for the test"});
  }
  co_return co_await protocol::ClientSession::open(std::move(ex), std::move(url), std::move(options));
}

// Shortens both periods but starts nothing: a test chooses which task runs. Without a gate,
// open_session stays as ManagerOptions sets it up.
ManagerOptions fast(std::shared_ptr<Gate> gate = nullptr) {
  ManagerOptions o;
  o.tools_poll_period = kPeriod;
  o.reconnect_period = kPeriod;
  if (gate) {
    // A plain lambda that hands its own copy of the gate to the coroutine, so the task does not
    // depend on the closure after the call returns.
    o.open_session = [gate](async::Executor ex, std::string url, protocol::SessionOptions options) {
      return gated_open(gate, std::move(ex), std::move(url), std::move(options));
    };
  }
  return o;
}

class Polling : public ManagerTest {
 protected:
  Polling() : ManagerTest(fast()) {}
};

// The connect makes the first event and the added tool the second. This server also sends a notice
// when its list changes, as ToolNotices relies on, so either the notice or the poll may bring the
// sixth tool. Whichever comes later finds the same names and must stay silent, which keeps the
// count at 2.
TEST_F(Polling, AChangedToolListIsStoredAndAnnouncedOnce) {
  NodePeer peer("sdk-server.mjs");
  connect(server("a", peer.url("/sse")));
  manager_.start_tools_polling_task(runtime_.executor());
  peer.http("POST", "/control/add-tool?name=extra");
  ASSERT_TRUE(eventually([&] { return state_of("a").available_tools.size() == 6; }));
  EXPECT_EQ(tool_names(state_of("a")).back(), "extra");
  // A wait of its own, because the new list is stored before it is announced: seeing six tools
  // does not yet mean the event is out.
  ASSERT_TRUE(eventually([&] { return events_.count() == 2; }));
  EXPECT_EQ(entry(events_.last(), "a")["state"]["availableTools"].size(), 6u);
  // Later passes find nothing new: the time moves on, nothing is announced.
  const auto refreshed = state_of("a").last_tools_refresh;
  ASSERT_TRUE(refreshed);
  // Counted after the refresh time was read. When the second further listing arrives, the pass
  // that made the first is over and has stored its time, so the comparison below cannot read too
  // early.
  const auto lists = received(peer, "tools/list").size();
  ASSERT_TRUE(eventually([&] { return received(peer, "tools/list").size() >= lists + 2; }));
  EXPECT_GT(*state_of("a").last_tools_refresh, *refreshed);
  EXPECT_EQ(events_.count(), 2u);
}

// No poll runs here: what follows the server's notice is all there is.
class ToolNotices : public ManagerTest {};

TEST_F(ToolNotices, AServersNoticeIsFollowedByAListingAtOnce) {
  NodePeer peer("sdk-server.mjs");
  connect(server("a", peer.url("/sse")));
  ASSERT_EQ(events_.count(), 1u);
  // A connect caches the first lists without setting this time. Only a later refresh sets it,
  // which is how the tests tell the two apart.
  EXPECT_FALSE(state_of("a").last_tools_refresh);
  struct Step {
    const char* control;
    std::vector<std::string> names;
  };
  const std::vector<Step> steps = {
      {"/control/add-tool?name=extra", {"echo", "add", "fail", "slow", "add_tool", "extra"}},
      {"/control/remove-tool?name=extra", {"echo", "add", "fail", "slow", "add_tool"}},
  };
  // Starts at 1 for the connect's own event. Adding the tool must bring it to 2 and removing it to
  // 3, so a change announced twice would show at the next step.
  std::size_t announced = 1;
  for (const auto& step : steps) {
    peer.http("POST", step.control);
    ASSERT_TRUE(eventually([&] { return tool_names(state_of("a")) == step.names; })) << step.control;
    EXPECT_TRUE(state_of("a").last_tools_refresh);
    ++announced;
    ASSERT_TRUE(eventually([&] { return events_.count() == announced; })) << step.control;
    EXPECT_EQ(entry(events_.last(), "a")["state"]["availableTools"].size(), step.names.size());
  }
}

// A list counts as changed when its sequence of names differs from the stored one. New
// descriptions alone store nothing, while a swapped order or a new name replaces the whole list
// and makes one event.
TEST_F(Polling, OnlyNamesAndTheirOrderCount) {
  NodePeer peer("manager-server.mjs");
  connect(server("a", peer.url("/sse")));
  manager_.start_tools_polling_task(runtime_.executor());
  struct Step {
    Json tools;
    std::vector<std::string> stored;
    std::string first_description;
    // The total since the connect, not the number for this step. The connect makes 1, the new
    // description adds none, and each of the three later steps adds one, ending at 4.
    std::size_t events;
  };
  const std::vector<Step> steps = {
      // Same name, new description: unchanged, the old description stays.
      {Json::parse(R"([{"name":"echo","description":"new words"}])"), {"echo"}, "Echoes its arguments", 1},
      {Json::parse(R"([{"name":"echo"},{"name":"more"}])"), {"echo", "more"}, "", 2},
      {Json::parse(R"([{"name":"more"},{"name":"echo"}])"), {"more", "echo"}, "", 3},
      {Json::parse(R"([{"name":"more"},{"name":"renamed"}])"), {"more", "renamed"}, "", 4},
  };
  for (const auto& step : steps) {
    peer.http("POST", "/control/tools", step.tools.dump());
    // Two more listings: the pass that saw the new list has finished by then.
    const int listed = tools_listed(peer);
    ASSERT_TRUE(eventually([&] { return tools_listed(peer) >= listed + 2; }));
    const auto s = state_of("a");
    EXPECT_EQ(tool_names(s), step.stored) << step.tools.dump();
    // Shows which list is stored, beyond its names. The old description survives the first step;
    // the later lists carry none, so an empty text proves that the tools were replaced and not
    // merged.
    EXPECT_EQ(s.available_tools[0].value("description", ""), step.first_description) << step.tools.dump();
    EXPECT_EQ(events_.count(), step.events) << step.tools.dump();
  }
}

// That a server is not asked can only be shown against one that is. The witness is polled in the
// same passes, so its count tells when the other two would have been reached.
TEST_F(Polling, OnlyEnabledServersThatAnnounceListChangesAreAsked) {
  NodePeer witness("manager-server.mjs");
  NodePeer quiet("manager-server.mjs", {"--no-list-changed"});
  NodePeer disabled("manager-server.mjs");
  connect(server("witness", witness.url("/sse")));
  connect(server("quiet", quiet.url("/sse")));
  auto off = server("disabled", disabled.url("/sse"));
  // The server is still connected by hand and gets its first listing. What keeps it out of the
  // poll is therefore this flag and not a missing connection.
  off.enabled = false;
  connect(off);
  manager_.start_tools_polling_task(runtime_.executor());
  // One listing from the connect and three from the poll. By the third poll at least two whole
  // passes are over, enough for a wrongly chosen server to have been asked.
  ASSERT_TRUE(eventually([&] { return tools_listed(witness) >= 4; }));
  EXPECT_EQ(tools_listed(quiet), 1);  // the connect's own listing
  EXPECT_EQ(tools_listed(disabled), 1);
  EXPECT_FALSE(state_of("quiet").last_tools_refresh);
}

TEST_F(Polling, AFailedListingChangesNothing) {
  NodePeer witness("manager-server.mjs");
  NodePeer victim("manager-server.mjs");
  connect(server("witness", witness.url("/sse")));
  connect(server("victim", victim.url("/sse")));
  manager_.start_tools_polling_task(runtime_.executor());
  // Waits for one good refresh first, so that there is a time to compare with later.
  ASSERT_TRUE(eventually([&] { return state_of("victim").last_tools_refresh.has_value(); }));
  // Failure is switched on before the list is changed. The other way round, a poll landing in
  // between could fetch the new list successfully and store it.
  victim.http("POST", "/control/list-fails", "true");
  victim.http("POST", "/control/tools", R"([{"name":"other"}])");
  // Waiting for one more listing from here lets a good listing still under way finish. The state
  // read next is then settled, and only failing listings can follow it.
  const int failed_from = tools_listed(victim);
  ASSERT_TRUE(eventually([&] { return tools_listed(victim) >= failed_from + 1; }));
  const auto before = state_of("victim");
  // The witness shows that polling goes on after the victim's failures: two more listings mean
  // that a whole pass lies between the two states compared. A failed listing must keep the old
  // list and time, and must not mark the server as failed.
  const int listed = tools_listed(witness);
  ASSERT_TRUE(eventually([&] { return tools_listed(witness) >= listed + 2; }));
  const auto after = state_of("victim");
  EXPECT_EQ(after.last_tools_refresh, before.last_tools_refresh);
  EXPECT_EQ(tool_names(after), tool_names(before));
  EXPECT_EQ(after.connection_status, ConnectionStatus::Connected);
}

TEST_F(Polling, ShutdownEndsTheTasksAndClosesEverySession) {
  NodePeer peer("sdk-server.mjs");
  connect(server("a", peer.url("/sse")));
  manager_.start_background_tasks(runtime_.executor());
  // One listing belongs to the connect, so a third proves that the poll has already run twice and
  // there is a working task to end.
  ASSERT_TRUE(eventually([&] { return received(peer, "tools/list").size() >= 3; }));
  run(manager_.shutdown());
  // The peer learns of the closed session on its own side and may be a little later, so this is
  // waited for. The manager's own state must be right as soon as shutdown returns.
  EXPECT_TRUE(eventually([&] { return open_sessions(peer) == 0; }));
  EXPECT_EQ(state_of("a").connection_status, ConnectionStatus::Disconnected);
}

// Bases are built in order: the gate exists before the manager that uses it.
struct WithGate {
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// WithGate has to stay the first base: with the order swapped, fast(gate_) would read the pointer
// before it is built. The manager's options receive a copy, so test and manager share one gate.
class Reconnecting : protected WithGate, public ManagerTest {
 protected:
  Reconnecting() : ManagerTest(fast(gate_)) {}

  // Registers and fails a first connect, as a server that was down at start.
  void fail_first(MCPServerConfig config) {
    run(manager_.add_server(config));
    // Needs a gate that is down or an address that refuses. A failing ASSERT leaves only this
    // helper, and the calling test goes on.
    ASSERT_FALSE(run(manager_.connect_server(config.id)));
  }
};

TEST_F(Reconnecting, FailedServersAreRetriedUntilTheyConnect) {
  NodePeer peer("sdk-server.mjs");
  auto config = server("a", peer.url("/sse"));
  config.auto_reconnect = true;
  fail_first(config);
  // Reconnection alone: a tools poll landing between the connect and its first listing
  // would announce the new list, one event more.
  manager_.start_auto_reconnect_task(runtime_.executor());
  // The failed first connect is not among these attempts; they count only what the reconnect task
  // does. Three of them show that it does not give up after one.
  ASSERT_TRUE(eventually([&] { return state_of("a").reconnect_attempts >= 3; }));
  gate_->down = false;
  ASSERT_TRUE(eventually([&] { return state_of("a").connection_status == ConnectionStatus::Connected; }));
  // A success sets the count back to 0. As an example for the events below: with the first connect
  // and three retries refused, refused is 4 and 6 events are expected. The number is read from the
  // gate because one more attempt may be refused while it opens.
  EXPECT_EQ(state_of("a").reconnect_attempts, 0u);
  // One event per failed attempt (the first connect's included), two for the success.
  ASSERT_TRUE(eventually([&] { return events_.count() == static_cast<std::size_t>(gate_->refused) + 2; }))
      << events_.count() << " events, " << gate_->refused << " refused:\n" << Json(events_.all()).dump();
  EXPECT_EQ(entry(events_.last(), "a")["state"]["connectionStatus"], "connected");
  EXPECT_EQ(open_sessions(peer), 1u);
}

// The witness meets all conditions for a retry and the others each miss one. Once it has been
// tried three times, the others would have been tried too if they were candidates.
TEST_F(Reconnecting, ServersNotSetToReconnectOrWhoseOwnServerIsDownAreLeftAlone) {
  auto witness = server("witness", refused_url());
  witness.auto_reconnect = true;
  auto manual = server("manual", refused_url());
  auto disabled = server("disabled", refused_url());
  disabled.enabled = false;
  disabled.auto_reconnect = true;
  for (const auto& c : {witness, manual, disabled}) fail_first(c);
  // A server of this program that could not start: failed, but not to be retried.
  auto own = server("own", refused_url());
  own.auto_reconnect = true;
  run(manager_.add_server(own));
  const std::string bind_error = "App Launcher MCP server error: Address already in use";
  LocalServerDown down{bind_error, true};
  // Stores the server as failed with the given message, though no connect was tried. The test
  // expects that message unchanged after the passes, since a retry would have replaced it with a
  // connection error.
  run(manager_.local_server_down("own", down));
  manager_.start_auto_reconnect_task(runtime_.executor());
  ASSERT_TRUE(eventually([&] { return state_of("witness").reconnect_attempts >= 3; }));
  EXPECT_EQ(state_of("manual").reconnect_attempts, 0u);
  EXPECT_EQ(state_of("disabled").reconnect_attempts, 0u);
  EXPECT_EQ(state_of("manual").connection_status, ConnectionStatus::Failed);
  EXPECT_EQ(state_of("own").reconnect_attempts, 0u);
  EXPECT_EQ(state_of("own").connection_status, ConnectionStatus::Failed);
  EXPECT_EQ(state_of("own").last_error, bind_error);
}

TEST_F(Reconnecting, TheImmediatePassCountsEachAttemptOnce) {
  NodePeer peer("sdk-server.mjs");
  auto config = server("a", peer.url("/sse"));
  config.auto_reconnect = true;
  // No server is registered yet, so the pass must return without opening a session; the gate would
  // have counted an attempt.
  run(manager_.trigger_immediate_reconnect());  // nothing failed yet: nothing to do
  EXPECT_EQ(gate_->refused, 0);

  fail_first(config);
  // Runs one pass to its end before returning, so the values below are read directly and need no
  // waiting.
  run(manager_.trigger_immediate_reconnect());
  EXPECT_EQ(state_of("a").reconnect_attempts, 1u);
  EXPECT_EQ(events_.count(), 2u);  // each failed connect announces itself; the pass adds none
  gate_->down = false;
  run(manager_.trigger_immediate_reconnect());
  EXPECT_EQ(state_of("a").reconnect_attempts, 0u);
  EXPECT_EQ(state_of("a").connection_status, ConnectionStatus::Connected);
  // Two failures made two events, and a success after a failure brings two more, while a plain
  // first connect announces only one.
  EXPECT_EQ(events_.count(), 4u);
  // Connected servers are no candidates.
  run(manager_.trigger_immediate_reconnect());
  // Still one session on the peer: the extra pass did not open a second one beside the live
  // connection.
  EXPECT_EQ(open_sessions(peer), 1u);
}

// Servers whose connection dies after it was made: killed, or frozen like a half-open
// connection. Neither stays "connected"; the auto-reconnect task takes them up.
class LostConnections : public ManagerTest {
 protected:
  LostConnections() : ManagerTest(fast()) {}

  // The address is copied into the config, so the config stays usable after the peer is destroyed.
  // The timeout applies to connecting and to calls, which is why the frozen server's test passes a
  // shorter one.
  MCPServerConfig reconnecting(std::string id, const NodePeer& peer, std::uint64_t timeout_seconds = 10) {
    auto c = server(std::move(id), peer.url("/sse"));
    c.auto_reconnect = true;
    c.timeout_seconds = timeout_seconds;
    return c;
  }
};

TEST_F(LostConnections, AKilledServerOffersNothingUntilItIsBackAndCallsNameIt) {
  // Held by pointer so that the test can end the process halfway through. The port is saved first,
  // because the peer cannot be asked once it is gone.
  auto peer = std::make_unique<NodePeer>("sdk-server.mjs");
  const auto port = std::to_string(peer->port());
  NodePeer witness("sdk-server.mjs");
  auto config = reconnecting("a", *peer);
  config.name = "Alpha";
  connect(config);
  connect(server("w", witness.url("/sse")));
  // One event for each of the two connects; the loss must then add exactly one, making 3.
  ASSERT_EQ(events_.count(), 2u);
  ASSERT_FALSE(state_of("a").available_tools.empty());
  peer.reset();  // SIGKILL
  ASSERT_TRUE(eventually([&] { return state_of("a").connection_status == ConnectionStatus::Failed; }));
  ASSERT_TRUE(eventually([&] { return events_.count() == 3; }));
  // As a disconnect leaves it: no server info, nothing listed.
  const auto lost = state_of("a");
  EXPECT_EQ(lost.server_info, nullptr);
  EXPECT_TRUE(lost.available_tools.empty());
  EXPECT_TRUE(lost.available_resources.empty());
  EXPECT_TRUE(lost.available_prompts.empty());
  // Only the beginning is compared: the rest describes how the stream broke and may vary.
  EXPECT_TRUE(lost.last_error->starts_with("Lost the connection: ")) << *lost.last_error;
  const auto announced = entry(events_.last(), "a")["state"];
  EXPECT_EQ(announced["connectionStatus"], "failed");
  EXPECT_EQ(announced["availableTools"], Json::array());
  EXPECT_EQ(announced["availablePrompts"], Json::array());
  EXPECT_EQ(announced["availableResources"], Json::array());
  // Only the witness is left. The loss of one server must not touch the state of another.
  EXPECT_EQ(events_.last()["connectedServers"], 1);
  EXPECT_FALSE(run(manager_.is_server_connected("a")));
  // Calls to a lost server fail with its name and its id, so the name was set to something that
  // differs from the id. Tool calls carry one prefix, prompts and resources share another.
  EXPECT_EQ(run(manager_.call_tool("a", "echo", Json{{"text", "anyone?"}})).error().to_string(),
            "Tool execution error: Connection error: Server 'Alpha' (a) is not connected");
  EXPECT_EQ(run(manager_.get_prompt("a", "greet", Json{{"name", "x"}})).error().to_string(),
            "Resource error: Connection error: Server 'Alpha' (a) is not connected");
  EXPECT_EQ(run(manager_.read_resource("a", "test://greeting")).error().to_string(),
            "Resource error: Connection error: Server 'Alpha' (a) is not connected");
  EXPECT_EQ(state_of("w").connection_status, ConnectionStatus::Connected);
  // From here on it is the auto-reconnect task's: failing while the server is away, then
  // connected again with its lists once it is back where it was.
  manager_.start_auto_reconnect_task(runtime_.executor());
  ASSERT_TRUE(eventually([&] { return state_of("a").reconnect_attempts >= 2; }));
  EXPECT_TRUE(state_of("a").available_tools.empty());
  // Takes the old port, so the address in the stored config is valid again and the task can
  // reconnect without any change to the config.
  NodePeer back("sdk-server.mjs", {"--port", port});
  ASSERT_TRUE(eventually([&] { return state_of("a").connection_status == ConnectionStatus::Connected; }));
  // Connected is stored before the lists are fetched, so the state alone does not prove that they
  // have arrived. An event that carries tools does, and the sizes can then be compared with the
  // witness, which runs the same script.
  ASSERT_TRUE(eventually([&] { return !entry(events_.last(), "a")["state"]["availableTools"].empty(); }));
  EXPECT_EQ(state_of("a").available_tools.size(), state_of("w").available_tools.size());
  EXPECT_EQ(state_of("a").available_prompts.size(), 1u);
  EXPECT_EQ(state_of("a").available_resources.size(), 1u);
  auto echo = run(manager_.call_tool("a", "echo", Json{{"text", "back"}}));
  ASSERT_TRUE(echo) << echo.error().to_string();
  EXPECT_EQ((*echo)["content"][0]["text"], "back");
}

TEST_F(LostConnections, AFrozenServerIsGivenUpAndReconnectedOnceItWakes) {
  NodePeer peer("sdk-server.mjs");
  // The timeout bounds the connect too: long enough for a loaded machine.
  connect(reconnecting("a", peer, 2));
  peer.signal(SIGSTOP);
  // Wakes the peer even when an ASSERT leaves the test early. Declared after the peer, it is
  // destroyed before it, so the signal still has a live process to reach. The flag keeps the
  // destructor from sending it twice.
  struct Resume {
    const NodePeer& peer;
    bool done = false;
    void now() {
      if (!done) peer.signal(SIGCONT);
      done = true;
    }
    ~Resume() { now(); }
  } resume{peer};
  // Three calls in a row run out of time; the stream is abandoned and cannot be reopened.
  for (int i = 0; i < 3; ++i) {
    auto r = run(manager_.call_tool("a", "echo", Json{{"text", "hello?"}}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("timed out after 2 s"), std::string::npos) << r.error().to_string();
  }
  ASSERT_TRUE(eventually([&] { return state_of("a").connection_status == ConnectionStatus::Failed; }));
  // Announced after the state is stored.
  EXPECT_TRUE(eventually([&] { return entry(events_.last(), "a")["state"]["connectionStatus"] == "failed"; }));
  EXPECT_TRUE(state_of("a").available_tools.empty());
  // The error is now that the server is not connected, and no longer a timeout: the call is turned
  // down without waiting for the frozen process.
  EXPECT_EQ(run(manager_.call_tool("a", "echo", Json{{"text", "hello?"}})).error().to_string(),
            "Tool execution error: Connection error: Server 'Server a' (a) is not connected");

  // Started while the peer is still frozen, so an early attempt may fail. The test asks only that
  // a later one succeeds.
  manager_.start_auto_reconnect_task(runtime_.executor());
  resume.now();
  ASSERT_TRUE(eventually([&] { return state_of("a").connection_status == ConnectionStatus::Connected; }));
  auto echo = run(manager_.call_tool("a", "echo", Json{{"text", "awake"}}));
  ASSERT_TRUE(echo) << echo.error().to_string();
  EXPECT_EQ((*echo)["content"][0]["text"], "awake");
}

// Works on plain maps, so no manager, task or connection is needed and the address is never
// dialled. Every row but the first differs from "yes" in a single condition, so a wrong pick
// points to the rule that was missed.
TEST(ReconnectSelection, TakesEnabledAutoReconnectingFailedServersWithTheirDelay) {
  ConfigMap configs;
  StateMap states;
  auto add = [&](std::string id, bool enabled, bool auto_reconnect, std::optional<ConnectionStatus> status) {
    auto c = server(id, "http://127.0.0.1:1/sse");
    c.enabled = enabled;
    c.auto_reconnect = auto_reconnect;
    c.reconnect_delay = 7;
    configs[id] = c;
    // Without a status no entry is made at all. This is the configured server whose state does not
    // exist yet, and it must be skipped.
    if (status) states[id].connection_status = *status;
  };
  add("yes", true, true, ConnectionStatus::Failed);
  add("disabled", false, true, ConnectionStatus::Failed);
  add("manual", true, false, ConnectionStatus::Failed);
  add("connecting", true, true, ConnectionStatus::Connecting);
  add("no-state", true, true, std::nullopt);
  // The second value is the delay from the config, 7 here, so the caller gets it together with the
  // id.
  EXPECT_EQ(MCPManager::select_reconnect_candidates(configs, states),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"yes", 7}}));
}

TEST(PollingSelection, TakesEnabledConnectedServersThatAnnounceListChanges) {
  ConfigMap configs;
  StateMap states;
  auto add = [&](std::string id, bool enabled, ConnectionStatus status, Json info) {
    auto c = server(id, "http://127.0.0.1:1/sse");
    c.enabled = enabled;
    configs[id] = c;
    states[id].connection_status = status;
    // A null argument leaves server_info unset, as for a connected server whose handshake result
    // is not there.
    if (!info.is_null()) states[id].server_info = std::make_shared<const Json>(info);
  };
  // Selection depends on this path in the handshake result. A missing result, missing tools, a
  // missing flag and a false flag all have to count as not announcing.
  const auto announcing = Json::parse(R"({"capabilities":{"tools":{"listChanged":true}}})");
  add("yes", true, ConnectionStatus::Connected, announcing);
  add("disabled", false, ConnectionStatus::Connected, announcing);
  add("failed", true, ConnectionStatus::Failed, announcing);
  add("no-info", true, ConnectionStatus::Connected, nullptr);
  add("no-tools", true, ConnectionStatus::Connected, Json::parse(R"({"capabilities":{}})"));
  add("false", true, ConnectionStatus::Connected, Json::parse(R"({"capabilities":{"tools":{"listChanged":false}}})"));
  add("absent", true, ConnectionStatus::Connected, Json::parse(R"({"capabilities":{"tools":{}}})"));
  EXPECT_EQ(MCPManager::select_polling_candidates(configs, states), std::vector<std::string>{"yes"});
}

}  // namespace
}  // namespace velkin::mcp::test
