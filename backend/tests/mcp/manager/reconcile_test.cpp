// Keeping the registry in line with the settings, against real peers.
#include "mcp/manager/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mcp/manager/manager_support.hpp"
#include "mcp/protocol/detail/event.hpp"
#include "mcp/startup.hpp"
#include "mcp/state.hpp"

namespace velkin::mcp::test {
namespace {

// Counts the entries the peer lists under "sessions" in its control state, closed ones included.
// The Disabling case below expects 1 here while open_sessions gives 0, so a reconnect to the same
// peer shows up as a second entry.
std::size_t sessions_opened(const NodePeer& peer) {
  return Json::parse(peer.http("GET", "/control/state"))["sessions"].size();
}

MCPSettings listing(std::vector<MCPServerConfig> servers) {
  MCPSettings s;
  s.servers = std::move(servers);
  return s;
}

// Fixture for tests that hand the manager a whole list of servers at once. The entries, their
// states and the events all belong to the one manager_ that the base fixture provides.
class Reconcile : public ManagerTest {
 protected:
  MCPServerConfig builtin(const NodePeer& peer) { return builtin_server_config(peer.url("/sse")); }
  // The assertion leaves only this helper when the update fails; the calling test goes on and its
  // own checks run against the old registry.
  void reconcile(std::vector<MCPServerConfig> servers) {
    ASSERT_TRUE(run(manager_.update_from_settings(listing(std::move(servers)))));
  }
};

TEST_F(Reconcile, AnUnchangedListTouchesNoConnectionAndAnnouncesEveryServer) {
  NodePeer launcher("sdk-server.mjs");
  NodePeer peer("sdk-server.mjs");
  // The built-in entry is connected but left out of the list below, so its session also shows that
  // reconciling spares what it does not find there.
  connect(builtin(launcher));
  auto on = server("on", peer.url("/sse"));
  auto off = server("off", refused_url());
  // The address refuses connections, so an attempt to connect this disabled server would end as
  // Failed instead of the Disconnected expected below.
  off.enabled = false;
  connect(on);
  run(manager_.add_server(off));
  const auto before = run(manager_.get_all_session_states());
  // Taken after the connects, so the difference checked at the end comes from the reconciliation
  // alone.
  const auto events = events_.count();

  reconcile({on, off});
  EXPECT_EQ(sessions_opened(peer), 1u);
  EXPECT_EQ(sessions_opened(launcher), 1u);
  const auto after = run(manager_.get_all_session_states());
  EXPECT_EQ(after.at("on").connection_status, ConnectionStatus::Connected);
  // The same time as before means the connection was kept, not closed and replaced by an equal
  // one.
  EXPECT_EQ(after.at("on").last_connected, before.at("on").last_connected);
  EXPECT_EQ(after.at("off").connection_status, ConnectionStatus::Disconnected);
  EXPECT_EQ(after.at(std::string(kBuiltInServerId)).connection_status, ConnectionStatus::Connected);
  EXPECT_EQ(events_.count(), events + 3);  // two listed, one built-in
}

// One listed server changed in the settings: what happens to its connection.
struct Change {
  std::string name;
  bool enabled_before;
  // Receives a copy of the registered configuration and the address of the second peer, which only
  // the cases that move the server use.
  std::function<void(MCPServerConfig&, const std::string& other_url)> edit;
  // Expected once the update has returned. The counts below pair the sessions ever opened with
  // those still open, so 1 and 0 mean opened and since closed.
  ConnectionStatus status;
  std::size_t first_sessions, first_open;    // on the server's first address
  std::size_t second_sessions, second_open;  // on the other address
  // GoogleTest finds this friend by argument-dependent lookup and prints the case name in a
  // failure, not the raw bytes of the struct.
  friend void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }
};

class Changes : public Reconcile, public ::testing::WithParamInterface<Change> {};

// Registers the server at the first peer, connects it only if the case starts enabled, applies the
// edit through a reconciliation and then compares both peers. In the Enabling case nothing is open
// beforehand, so its single session on the first peer must come from the update.
TEST_P(Changes, AreAppliedToTheConnection) {
  const auto& c = GetParam();
  NodePeer first("sdk-server.mjs");
  NodePeer second("sdk-server.mjs");
  auto config = server("s", first.url("/sse"));
  config.enabled = c.enabled_before;
  run(manager_.add_server(config));
  if (c.enabled_before) {
    ASSERT_TRUE(run(manager_.connect_server("s")));
  }

  // The edit works on a copy with the same id, so the manager sees a change to a known server, not
  // one dropped and another added.
  auto changed = config;
  c.edit(changed, second.url("/sse"));
  reconcile({changed});
  // Compares whole configurations, so the new values must be stored even where the connection is
  // left alone.
  EXPECT_EQ(run(manager_.get_server_configs()), std::vector<MCPServerConfig>{changed});
  EXPECT_EQ(state_of("s").connection_status, c.status);
  // The peer learns of a closed session with some delay, so this count is polled. The checks after
  // it are made once, when the old session is known to be settled.
  EXPECT_TRUE(eventually([&] { return open_sessions(first) == c.first_open; }));
  EXPECT_EQ(sessions_opened(first), c.first_sessions);
  EXPECT_EQ(sessions_opened(second), c.second_sessions);
  EXPECT_EQ(open_sessions(second), c.second_open);
}

// The four numbers are opened and open on the first peer, then the same on the second. NewAddress
// gives 1, 0, 1, 1: the old session is closed and one is opened elsewhere. Timeout gives 2, 1, 0,
// 0: a new timeout needs a new session at the same address, and the old one must not stay open
// beside it.
INSTANTIATE_TEST_SUITE_P(
    Reconcile, Changes,
    ::testing::Values(
        Change{"Enabling", false, [](auto& s, auto&) { s.enabled = true; }, ConnectionStatus::Connected, 1, 1, 0, 0},
        Change{"Disabling", true, [](auto& s, auto&) { s.enabled = false; }, ConnectionStatus::Disconnected, 1, 0, 0, 0},
        Change{"NewAddress", true, [](auto& s, const auto& url) { s.url = url; }, ConnectionStatus::Connected, 1, 0, 1,
               1},
        Change{"NameAndMetadataOnly", true,
               [](auto& s, auto&) {
                 // Neither field affects how the server is reached, so the entry is replaced while
                 // the first session remains the only one.
                 s.name = "Renamed";
                 s.metadata["k"] = Json(1);
               },
               ConnectionStatus::Connected, 1, 1, 0, 0},
        Change{"Timeout", true, [](auto& s, auto&) { s.timeout_seconds = 20; }, ConnectionStatus::Connected, 2, 1, 0,
               0},
        Change{"EnablingAtANewAddress", false,
               [](auto& s, const auto& url) {
                 // The server was disabled until now, so the first peer must see no session at
                 // all: the new address has to be in force before the connect.
                 s.enabled = true;
                 s.url = url;
               },
               ConnectionStatus::Connected, 0, 0, 1, 1},
        Change{"NewAddressWhileDisabled", false, [](auto& s, const auto& url) { s.url = url; },
               ConnectionStatus::Disconnected, 0, 0, 0, 0}),
    [](const auto& info) { return info.param.name; });

// Each server has a peer of its own, so the open count of a peer tells exactly which connection
// was closed.
TEST_F(Reconcile, AnEmptyListKeepsTheBuiltInEntriesAndClosesExactlyTheDroppedServers) {
  NodePeer launcher("sdk-server.mjs");
  NodePeer lookalike("sdk-server.mjs");
  NodePeer user("sdk-server.mjs");
  NodePeer extra("sdk-server.mjs");
  connect(builtin(launcher));
  // A user's server whose id merely begins like the built-in one is dropped and closed.
  connect(server("app-launcher-mcp-mine", lookalike.url("/sse")));
  connect(server("user", user.url("/sse")));
  // Another built-in entry stays, connection and all.
  auto other_builtin = server("other-builtin", extra.url("/sse"));
  // The flag, not the id, protects an entry from being dropped: this id has nothing in common with
  // the usual built-in one.
  other_builtin.built_in = true;
  connect(other_builtin);

  reconcile({});
  EXPECT_EQ(ids_of(run(manager_.get_server_configs())), (std::set<std::string>{"app-launcher-mcp", "other-builtin"}));
  const auto states = run(manager_.get_all_session_states());
  // The state of a dropped server goes with its entry; four were registered and two remain.
  EXPECT_EQ(states.size(), 2u);
  // Waiting for the two closures first gives the checks after it their meaning: the closing has
  // been done, and it spared the other two peers.
  EXPECT_TRUE(eventually([&] { return open_sessions(lookalike) == 0 && open_sessions(user) == 0; }));
  EXPECT_EQ(open_sessions(launcher), 1u);
  EXPECT_EQ(open_sessions(extra), 1u);
  EXPECT_EQ(states.at("other-builtin").connection_status, ConnectionStatus::Connected);
}

TEST_F(Reconcile, NewServersAreRegisteredDisconnectedAndNotConnected) {
  NodePeer peer("sdk-server.mjs");
  auto fresh = server("fresh", peer.url("/sse"));
  // Even a server that asks for automatic reconnection is not contacted by the update that
  // introduces it.
  fresh.auto_reconnect = true;
  reconcile({fresh});
  EXPECT_EQ(state_of("fresh").connection_status, ConnectionStatus::Disconnected);
  EXPECT_EQ(sessions_opened(peer), 0u);
  // One listed server and no built-in entry make exactly one event.
  ASSERT_EQ(events_.count(), 1u);
  EXPECT_EQ(entry(events_.last(), "fresh")["state"]["connectionStatus"], "disconnected");
}

TEST_F(Reconcile, ServersWithoutATimeoutOfTheirOwnUseTheGlobalOne) {
  NodePeer silent("bad-servers.mjs", {"silent-stream"});
  auto config = server("silent", silent.url("/sse"));
  // Zero stands for no timeout of its own, so the global value of 1 set below applies to this
  // server.
  config.timeout_seconds = 0;
  auto settings = listing({config});
  settings.global_timeout = 1;
  ASSERT_TRUE(run(manager_.update_from_settings(settings)));
  EXPECT_EQ(manager_.global_timeout(), 1u);
  auto r = run(manager_.connect_server("silent"));  // ends after a second, not thirty
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(r.error().to_string().rfind("Connection error: Transport error: Failed to start transport: ", 0), 0u)
      << r.error().to_string();
}

// Entries are matched by id and the listed one is taken over whole, its built_in flag included.
// That removes the protection an empty list would otherwise respect, as the second reconciliation
// shows.
TEST_F(Reconcile, AListedEntryWithTheBuiltInIdReplacesIt) {
  NodePeer launcher("sdk-server.mjs");
  run(manager_.add_server(builtin(launcher)));
  auto mine = server(std::string(kBuiltInServerId), launcher.url("/sse"));
  mine.name = "Mine now";
  mine.enabled = false;
  reconcile({mine});
  const auto configs = run(manager_.get_server_configs());
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].name, "Mine now");
  EXPECT_FALSE(configs[0].built_in);
  // Now an ordinary entry: dropped by a list without it.
  reconcile({});
  EXPECT_TRUE(run(manager_.get_server_configs()).empty());
}

TEST_F(Reconcile, WhatOthersChangedInTheStatesIsKept) {
  NodePeer peer("sdk-server.mjs");
  auto up = server("up", peer.url("/sse"));
  auto down = server("down", refused_url());
  down.auto_reconnect = true;
  connect(up);
  run(manager_.add_server(down));
  // This first failure is not counted as a reconnect attempt. The two passes that follow bring
  // reconnect_attempts to 2, a value the reconciliation could only lose by building the state
  // anew.
  ASSERT_FALSE(run(manager_.connect_server("down")));
  run(manager_.trigger_immediate_reconnect());
  run(manager_.trigger_immediate_reconnect());
  const auto before = run(manager_.get_all_session_states());
  ASSERT_EQ(before.at("down").reconnect_attempts, 2u);

  // A connect in flight while the reconciliation runs ends connected all the same.
  NodePeer late("sdk-server.mjs");
  auto slow = server("late", late.url("/sse"));
  run(manager_.add_server(slow));
  // Started without waiting, so the connect and the reconciliation may interleave in any order;
  // the expectations hold for each of them.
  auto connecting = async::test::start(runtime_.executor(), manager_.connect_server("late"));
  reconcile({up, down, slow});
  ASSERT_TRUE(async::test::finish(connecting));

  const auto after = run(manager_.get_all_session_states());
  EXPECT_EQ(after.at("down").reconnect_attempts, 2u);
  EXPECT_EQ(after.at("down").connection_status, ConnectionStatus::Failed);
  EXPECT_EQ(after.at("up").last_connected, before.at("up").last_connected);
  EXPECT_EQ(after.at("up").server_info, before.at("up").server_info);
  EXPECT_EQ(after.at("late").connection_status, ConnectionStatus::Connected);
}

// The manager knows neither key at first, so update_server also serves to add an entry. The id
// inside the configuration gives way to the key: "other-id" is stored as "key".
TEST_F(Reconcile, OneServerIsFiledUnderTheIdItIsUpdatedWith) {
  NodePeer peer("sdk-server.mjs");
  auto config = server("other-id", peer.url("/sse"));
  config.enabled = false;
  run(manager_.update_server("key", config));
  const auto configs = run(manager_.get_server_configs());
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].id, "key");  // the id always matches the key
  // Filing a disabled entry creates no session state, so the map is empty and does not hold a
  // disconnected one.
  EXPECT_TRUE(run(manager_.get_all_session_states()).empty());
  EXPECT_EQ(sessions_opened(peer), 0u);

  // Enabling an unreachable server: it ends "failed", the update itself does not fail.
  run(manager_.update_server("unreachable", server("unreachable", refused_url())));
  auto unreachable = server("unreachable", refused_url());
  unreachable.enabled = false;
  run(manager_.update_server("unreachable", unreachable));
  // Only this flag differs from the entry just stored, which makes the next update a plain step
  // from disabled to enabled.
  unreachable.enabled = true;
  run(manager_.update_server("unreachable", unreachable));
  EXPECT_EQ(state_of("unreachable").connection_status, ConnectionStatus::Failed);
}

// With the list {moved, config}, acting on each entry in turn would open a session on the other
// peer and then return, leaving 2 sessions on the first. The expected 1 and 0 show that duplicates
// are settled before any connection is touched.
TEST_F(Reconcile, AnIdListedTwiceIsUpdatedOnceWithItsLastEntry) {
  NodePeer peer("sdk-server.mjs");
  NodePeer other("sdk-server.mjs");
  auto config = server("s", peer.url("/sse"));
  connect(config);
  const auto events = events_.count();
  auto moved = config;
  moved.url = other.url("/sse");
  // The first entry would reconnect it elsewhere; the last one, which counts, changes nothing.
  reconcile({moved, config});
  EXPECT_EQ(run(manager_.get_server_configs()), std::vector<MCPServerConfig>{config});
  EXPECT_EQ(sessions_opened(peer), 1u);
  EXPECT_EQ(sessions_opened(other), 0u);
  EXPECT_EQ(state_of("s").connection_status, ConnectionStatus::Connected);
  EXPECT_EQ(events_.count(), events + 1);  // one status event per listed server
}

// Opening a session to an address with "held" in it waits until the test lets it go:
// an attempt kept in flight while the configuration changes.
struct Hold {
  protocol::detail::Event released;
  // Only ever goes up, once for each attempt that reaches the hold, so a test can wait for 1
  // before it changes the configuration. It is atomic because the test reads it while a started
  // task may raise it.
  std::atomic<int> waiting{0};
  // While false, even an address with "held" in it is opened without waiting.
  std::atomic<bool> armed{true};
};

ManagerOptions holding(std::shared_ptr<Hold> hold) {
  ManagerOptions o;
  // A coroutine lambda reaches its captures through the closure, so the stored function must
  // outlive every attempt it started. The arguments are taken by value because they are still
  // needed after the wait.
  o.open_session = [hold](async::Executor ex, std::string url, protocol::SessionOptions options)
      -> async::Task<tl::expected<std::shared_ptr<protocol::ClientSession>, protocol::OpenError>> {
    // Checked once on entry: changing armed later neither frees an attempt that already waits nor
    // stops one that has passed.
    if (hold->armed && url.find("held") != std::string::npos) {
      ++hold->waiting;
      co_await hold->released.wait();
    }
    co_return co_await protocol::ClientSession::open(std::move(ex), std::move(url), std::move(options));
  };
  return o;
}

// Bases are constructed in the order they are listed. Keeping the hold in a base ahead of
// ManagerTest makes it exist before the options that share it are built; as a member of
// Generations it would come too late.
struct WithHold {
  std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
};

class Generations : protected WithHold, public ManagerTest {
 protected:
  Generations() : ManagerTest(holding(hold_)) {}
  // Runs even after a failed assertion has ended the test early, so an attempt still held is let
  // go before the fixture is destroyed.
  void TearDown() override { hold_->released.set(); }
};

// The address is edited while a connect to the old one is in flight; the old one then
// connects late. Its session is closed and dropped: the new address stays connected.
TEST_F(Generations, ALateSessionForAnOldAddressIsClosedAndDropped) {
  NodePeer old_peer("sdk-server.mjs");
  NodePeer new_peer("sdk-server.mjs");
  // The query makes the hold match while the path still leads to the same peer, so the attempt can
  // succeed once released.
  auto config = server("s", old_peer.url("/sse?held"));
  run(manager_.add_server(config));
  auto late = async::test::start(runtime_.executor(), manager_.connect_server("s"));
  // Without this wait the update could come before the connect has read the old address, and
  // nothing would be stale.
  ASSERT_TRUE(eventually([&] { return hold_->waiting == 1; }));

  auto edited = config;
  edited.url = new_peer.url("/sse");
  run(manager_.update_server("s", edited));  // enabled, address changed: reconnects
  ASSERT_EQ(state_of("s").connection_status, ConnectionStatus::Connected);
  const auto events = events_.count();

  hold_->released.set();
  auto r = async::test::finish(late);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Connection error: The configuration of server s changed while connecting");
  EXPECT_TRUE(eventually([&] { return open_sessions(old_peer) == 0; }));
  EXPECT_EQ(sessions_opened(old_peer), 1u);  // it did connect, and was closed
  EXPECT_EQ(state_of("s").connection_status, ConnectionStatus::Connected);
  EXPECT_EQ(events_.count(), events);
  // The status alone would not tell which session is in use; the call has to arrive at the new
  // peer.
  ASSERT_TRUE(run(manager_.call_tool("s", "echo", Json{{"text", "where?"}})));
  EXPECT_EQ(received(new_peer, "tools/call").size(), 1u);
  EXPECT_TRUE(received(old_peer, "tools/call").empty());
}

// An automatic reconnect to the old address is in flight when the settings move the
// server elsewhere; the old attempt fails late and must not mark the new connection failed.
TEST_F(Generations, ALateFailureOfAnOldAttemptLeavesTheNewConnectionAlone) {
  NodePeer new_peer("sdk-server.mjs");
  // Held first and refused afterwards: once released, this attempt can only fail.
  auto config = server("s", refused_url() + "?held");
  config.auto_reconnect = true;
  config.reconnect_delay = 0;
  run(manager_.add_server(config));
  // The reconnect pass needs a server that has already failed, so the first attempt goes straight
  // through. It never reaches the counter, and the held reconnect is therefore number 1.
  hold_->armed = false;  // failed a first time, at once
  ASSERT_FALSE(run(manager_.connect_server("s")));
  hold_->armed = true;
  ASSERT_EQ(state_of("s").connection_status, ConnectionStatus::Failed);

  auto pass = async::test::start(runtime_.executor(), manager_.trigger_immediate_reconnect());
  ASSERT_TRUE(eventually([&] { return hold_->waiting == 1; }));
  auto moved = config;
  moved.url = new_peer.url("/sse");
  ASSERT_TRUE(run(manager_.update_from_settings(listing({moved}))));
  ASSERT_EQ(state_of("s").connection_status, ConnectionStatus::Connected);
  const auto events = events_.count();
  // Read after the move, so a late failure that still counted would show as a higher number.
  const auto attempts = state_of("s").reconnect_attempts;

  hold_->released.set();
  async::test::finish(pass);
  EXPECT_EQ(state_of("s").connection_status, ConnectionStatus::Connected);
  EXPECT_EQ(state_of("s").reconnect_attempts, attempts);  // a stale attempt counts for nobody
  EXPECT_EQ(events_.count(), events);
  EXPECT_TRUE(run(manager_.is_server_connected("s")));
}

// A disconnection planned by an older update does not undo a newer one.
TEST_F(Generations, ALaterUpdateHasTheLastWord) {
  NodePeer peer("sdk-server.mjs");
  auto config = server("s", peer.url("/sse?held"));
  config.enabled = false;
  run(manager_.add_server(config));
  auto enabled = config;
  enabled.enabled = true;
  // Enabling connects; the connect is held in flight.
  auto enabling = async::test::start(runtime_.executor(), manager_.update_server("s", enabled));
  ASSERT_TRUE(eventually([&] { return hold_->waiting == 1; }));
  // Disabled again meanwhile: the held connect must not leave it connected.
  run(manager_.update_server("s", config));
  hold_->released.set();
  async::test::finish(enabling);
  EXPECT_FALSE(run(manager_.is_server_connected("s")));
  // The released attempt may still open a session on the peer, so the test waits until none is
  // left open.
  EXPECT_TRUE(eventually([&] { return open_sessions(peer) == 0; }));
  EXPECT_NE(state_of("s").connection_status, ConnectionStatus::Connected);
}

TEST_F(Reconcile, SettingsAreAppliedInTheOrderTheyWereSentNeverOlderOverNewer) {
  NodePeer peer("sdk-server.mjs");
  // A state of its own, since the tickets belong to MCPAppState and not to the bare manager of the
  // fixture.
  MCPAppState state(ManagerOptions{});
  const auto older = state.take_settings_ticket();
  const auto newer = state.take_settings_ticket();
  ASSERT_LT(older, newer);
  auto run_change = [&](std::vector<MCPServerConfig> servers, std::uint64_t ticket) {
    return run(handle_mcp_settings_change(state, listing(std::move(servers)), ticket));
  };
  // The newer ticket is applied first, as if its task had overtaken the other. The older one then
  // reports success, yet "new" stays and "old" is never registered.
  ASSERT_TRUE(run_change({server("new", peer.url("/sse"))}, newer));
  ASSERT_TRUE(run_change({server("old", peer.url("/sse"))}, older));  // stale: skipped, not an error
  EXPECT_EQ(ids_of(run(state.manager().get_server_configs())), std::set<std::string>{"new"});
  // A ticket taken now is higher than both earlier ones, so the empty list is applied and, with no
  // built-in entry present, removes everything.
  ASSERT_TRUE(run_change({}, state.take_settings_ticket()));
  EXPECT_TRUE(run(state.manager().get_server_configs()).empty());
}

}  // namespace
}  // namespace velkin::mcp::test
