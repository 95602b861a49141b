// The MCP start-up from the settings file, and the shell's settings listener.
#include "mcp/startup.hpp"

#include <gtest/gtest.h>

#include <set>

#include "lib/application.hpp"
#include "mcp/commands/commands.hpp"
#include "mcp/manager/manager_support.hpp"
#include "support/command_harness.hpp"
#include "utils/json/write.hpp"

namespace velkin::mcp::test {
namespace {

using velkin::testing::TempDir;

// Fixture that runs the start-up against a real settings file in a temporary directory. A test
// saves its settings, calls initialize and then reads the manager through state_, while events_
// records what was emitted on app_. Members are built in the order declared, so state_ must stay
// below app_, from which it is created.
class Startup : public ::testing::Test {
 protected:
  Startup() : state_(MCPAppState::create(app_)) {}
  // The shutdown runs in the destructor body, while the runtime it needs and the other members are
  // still alive.
  ~Startup() override { async::test::run_on(runtime_.executor(), state_->manager().shutdown()); }
  void SetUp() override { VELKIN_SKIP_WITHOUT_NODE_PEERS(); }

  // Replaces only the MCP part of the default document. Without a call to this, the start-up finds
  // no file and works from the defaults.
  void write_settings(MCPSettings mcp) {
    auto doc = settings::SettingsData::defaults();
    doc.mcp = std::move(mcp);
    ASSERT_TRUE(settings_->manager()->save_settings(doc));
  }
  // Blocks until the start-up has finished, connection attempts included, so a test can check
  // states straight afterwards.
  tl::expected<void, std::string> initialize(MCPServerConfig builtin) {
    return async::test::run_on(runtime_.executor(), initialize_mcp_from_settings(*state_, *settings_, std::move(builtin)));
  }
  std::vector<MCPServerConfig> configs() {
    return async::test::run_on(runtime_.executor(), state_->manager().get_server_configs());
  }
  MCPServerState state_of(const std::string& id) {
    // An id without a state makes at() throw, which fails the test instead of passing off a
    // default state as real.
    return async::test::run_on(runtime_.executor(), state_->manager().get_all_session_states()).at(id);
  }

  TempDir dir_;
  std::shared_ptr<settings::SettingsState> settings_ =
      std::make_shared<settings::SettingsState>(*settings::SettingsManager::create_in(dir_.path()));
  framework::HeadlessApp app_;
  EventLog events_{app_};
  async::Runtime runtime_{4, 1};
  std::shared_ptr<MCPAppState> state_;
};

TEST_F(Startup, WithoutAFileOnlyTheBuiltInEntryIsRegisteredAndConnected) {
  NodePeer launcher("sdk-server.mjs");
  ASSERT_TRUE(initialize(builtin_server_config(launcher.url("/sse"))));
  const auto all = configs();
  ASSERT_EQ(all.size(), 1u);
  // Comparing the whole JSON pins every default of the built-in entry, such as a reconnect delay
  // of 5 and a timeout of 30. The address is spliced in because it comes from the running peer.
  EXPECT_EQ(all[0].to_json(), Json::parse(R"({"id":"app-launcher-mcp","name":"App Launcher MCP","url":")" +
                                          launcher.url("/sse") +
                                          R"(","enabled":true,"autoReconnect":true,"reconnectDelay":5,)"
                                          R"("timeoutSeconds":30,"metadata":{},"builtIn":true})"));
  EXPECT_EQ(state_of("app-launcher-mcp").connection_status, ConnectionStatus::Connected);
  // One from the connect, one per registered server afterwards.
  EXPECT_EQ(events_.count(), 2u);
}

TEST_F(Startup, WithoutAutoConnectEverythingIsRegisteredAndNothingConnected) {
  NodePeer launcher("sdk-server.mjs");
  NodePeer peer("sdk-server.mjs");
  MCPSettings mcp;
  // With this off, the enabled server "a" and the built-in entry must stay unconnected just like
  // the disabled "b".
  mcp.auto_connect_on_startup = false;
  mcp.servers = {server("a", peer.url("/sse")), server("b", peer.url("/sse"))};
  mcp.servers[1].enabled = false;
  write_settings(mcp);
  ASSERT_TRUE(initialize(builtin_server_config(launcher.url("/sse"))));
  EXPECT_EQ(ids_of(configs()), (std::set<std::string>{"app-launcher-mcp", "a", "b"}));
  EXPECT_EQ(open_sessions(peer) + open_sessions(launcher), 0u);
  // Registering alone emits nothing; the events counted in the test above come only with
  // connecting.
  EXPECT_EQ(events_.count(), 0u);
}

TEST_F(Startup, WhenNothingConnectsTheEntriesStayAndTheErrorIsReturned) {
  MCPSettings mcp;
  mcp.servers = {server("a", refused_url())};
  write_settings(mcp);
  // Both addresses refuse, so no server at all connects, and only that makes the start-up fail:
  // the next test succeeds with a refused built-in entry because "a" connects.
  auto r = initialize(builtin_server_config(refused_url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to connect MCP servers: Connection error: Failed to connect to any MCP servers");
  // The error does not undo the registration, so the entries remain there for a later attempt.
  EXPECT_EQ(ids_of(configs()), (std::set<std::string>{"app-launcher-mcp", "a"}));
  EXPECT_EQ(state_of("a").connection_status, ConnectionStatus::Failed);
}

TEST_F(Startup, AConnectedServerKeepsItsConfigurationAndAListedBuiltInIdReplacesTheEntry) {
  NodePeer peer("sdk-server.mjs");
  MCPSettings mcp;
  mcp.servers = {server("a", peer.url("/sse"))};
  write_settings(mcp);
  ASSERT_TRUE(initialize(builtin_server_config(refused_url())));
  ASSERT_EQ(state_of("a").connection_status, ConnectionStatus::Connected);

  // The second start-up meets a server that is already connected. Its new name is ignored here,
  // whereas update_from_settings would store it and keep the connection.
  mcp.servers[0].name = "Renamed";
  auto mine = server("app-launcher-mcp", refused_url());
  mine.name = "Mine";
  mine.enabled = false;
  mcp.servers.push_back(mine);
  // The second run then only registers, so any change in the open sessions would come from the
  // registration itself.
  mcp.auto_connect_on_startup = false;
  write_settings(mcp);
  ASSERT_TRUE(initialize(builtin_server_config(refused_url())));
  for (const auto& c : configs()) {
    if (c.id == "a") EXPECT_EQ(c.name, "Server a");  // already connected: left as it was
    if (c.id == "app-launcher-mcp") EXPECT_EQ(c.name, "Mine");
  }
  EXPECT_EQ(open_sessions(peer), 1u);
}

// Two silent servers: the start-up connects them at once, holds no lock meanwhile (every
// command answers), and finishes once both attempts have failed. Their waits (10 s) outlast
// the commands on any machine; the test then ends them by stopping the servers.
TEST_F(Startup, ServersAreConnectedAllAtOnceWithoutHoldingUpCommands) {
  // Held by pointer so that the test can stop each server at a moment of its choosing, long before
  // the end of the scope.
  auto first = std::make_unique<NodePeer>("bad-servers.mjs", std::vector<std::string>{"silent-stream"});
  auto second = std::make_unique<NodePeer>("bad-servers.mjs", std::vector<std::string>{"silent-stream"});
  MCPSettings mcp;
  mcp.servers = {server("first", first->url("/sse")), server("second", second->url("/sse"))};
  write_settings(mcp);
  auto starting = async::test::start(runtime_.executor(),
                                     initialize_mcp_from_settings(*state_, *settings_, builtin_server_config(refused_url())));
  const auto gets = [](const NodePeer& p) { return Json::parse(p.http("GET", "/control/state"))["gets"].size(); };
  // One GET on each peer proves that both attempts are in progress. Connecting one after the other
  // would leave the second peer at 0 for as long as the first stays silent.
  ASSERT_TRUE(eventually([&] { return gets(*first) == 1 && gets(*second) == 1; }));

  // Both attempts are under way together: neither has failed yet.
  velkin::testing::CommandHarness h;
  register_commands(h.table());
  // The commands work on the same state the start-up is using, so a lock held across the connects
  // would keep the call below from answering.
  h.states().manage(state_);
  auto reply = h.call("mcp_get_session_states");
  ASSERT_TRUE(reply) << reply.error();
  const auto states = (*reply)["data"];
  EXPECT_EQ(states["first"]["connectionStatus"], "connecting");
  EXPECT_EQ(states["second"]["connectionStatus"], "connecting");
  // A wait of zero only asks whether the result is there yet; the start-up must still be running
  // after the command has answered.
  EXPECT_EQ(starting.wait_for(0s), std::future_status::timeout);  // the command did not wait for it

  first.reset();  // their streams end: both attempts fail now
  second.reset();
  auto r = async::test::finish(starting);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to connect MCP servers: Connection error: Failed to connect to any MCP servers");
  EXPECT_EQ(state_of("first").connection_status, ConnectionStatus::Failed);
  EXPECT_EQ(state_of("second").connection_status, ConnectionStatus::Failed);
}

TEST_F(Startup, WithoutASettingsStoreNothingHappens) {
  // A settings state without a manager: the start-up gives up before it registers even the
  // built-in entry.
  auto empty = std::make_shared<settings::SettingsState>(std::nullopt);
  auto r = async::test::run_on(runtime_.executor(), initialize_mcp_from_settings(*state_, *empty));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Settings manager not available");
  EXPECT_TRUE(configs().empty());
}

// The shell's listener: every "settings-mcp-changed" is applied in the order it was sent.
TEST(StartupWiring, TheLastSettingsSentWinWhateverOrderTheTasksRunIn) {
  VELKIN_SKIP_WITHOUT_NODE_PEERS();
  TempDir dir;
  // Set before the application is built, because the variable applies to the whole process and
  // decides where the configuration is looked up.
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  NodePeer peer("sdk-server.mjs");
  framework::HeadlessApp app;
  // Declared empty ahead of the runtime and filled in below, so that at the end of the test the
  // runtime is destroyed first and the application after it.
  std::unique_ptr<lib::Application> application;
  async::Runtime runtime{4, 1};
  ASSERT_TRUE(app.create_window(lib::configured_main_window()));
  application = std::make_unique<lib::Application>(runtime, lib::with_mcp_services({}, refused_url()));
  app.set_invoke_handler([&](framework::InvokeCall& c) { return application->invoke(c); });
  app.run_on_main([&] { application->setup(app); });
  app.flush_main();

  auto state = application->states().get<MCPAppState>();
  ASSERT_TRUE(state);
  auto registered = [&] {
    // The read lock is kept until the ids have been collected, so the set returned is not taken
    // while a writer holds the manager.
    auto hold = async::test::run_on(runtime.executor(), state->lock().read());
    return ids_of(async::test::run_on(runtime.executor(), state->manager().get_server_configs()));
  };
  // The start-up has registered the built-in entry and released the manager.
  ASSERT_TRUE(eventually([&] { return registered().contains("app-launcher-mcp"); }));

  for (int round = 0; round < 5; ++round) {
    // A fresh id in each round keeps the previous result from passing for the new one: round 1
    // waits for "last-1" while "last-0" is still registered.
    const std::string last = "last-" + std::to_string(round);
    for (const auto& id : {std::string("first"), std::string("second"), last}) {
      MCPSettings mcp;
      mcp.servers = {server(id, peer.url("/sse"))};
      // Disabled servers are registered without a connect, so a round tests only the order in
      // which the lists are applied.
      mcp.servers[0].enabled = false;
      app.emit("settings-mcp-changed", mcp.to_json());
    }
    ASSERT_TRUE(eventually([&] { return registered() == std::set<std::string>{"app-launcher-mcp", last}; }));
    // Whatever ran late was older and has been skipped.
    EXPECT_TRUE(eventually([&] { return state->lock().waiting() == 0; }));
    // Checked again once nobody waits for the lock: an older list applied late would by now have
    // put "first" or "second" in place of the last id.
    EXPECT_EQ(registered(), (std::set<std::string>{"app-launcher-mcp", last}));
  }
  async::test::run_on(runtime.executor(), state->manager().shutdown());
}

}  // namespace
}  // namespace velkin::mcp::test
