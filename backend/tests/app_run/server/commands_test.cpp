// The catalogue's commands as the page calls them.
#include "app_run/server/commands.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "server_support.hpp"

namespace velkin::app_run::testing {
namespace {

using velkin::testing::CommandHarness;

// Each test calls the commands by name through the harness, while slot() looks at the state behind
// them, so a reply can be checked against what the command left there. GoogleTest builds a new
// fixture for each test, so no server and no discovered application carries over in this state.
class CatalogueCommands : public ::testing::Test {
 protected:
  // The members are built before this body runs. Commands and state both have to be in the harness
  // before a test makes its first call.
  CatalogueCommands() {
    register_commands(harness_.table());
    harness_.states().manage(state_);
  }
  // The body runs before any member is destroyed, so the server stops while runtime_ can still run
  // the coroutine. The slot may well be empty, as in the tests that never put a server there.
  ~CatalogueCommands() override {
    fixture_.release();
    if (auto server = slot()) run(runtime_, server->stop());
  }

  // Copies the optional out under the read lock, which is gone by the time the caller has its
  // answer. The copy stands for the same server as the one in the slot, so stopping it here stops
  // that one.
  std::optional<AppLauncherMCPServer> slot() {
    // The state comes in as a by-value parameter, not a capture: a coroutine keeps its parameters
    // in its own frame, while captures live in the lambda object.
    auto read = [](std::shared_ptr<AppRunState> s) -> async::Task<std::optional<AppLauncherMCPServer>> {
      auto guard = co_await s->mcp_server->lock.read();
      co_return s->mcp_server->value;
    };
    return run(runtime_, read(state_));
  }

  framework::Reply call(std::string command, Json args = Json::object()) {
    return harness_.call(std::move(command), std::move(args));
  }

  // The order matters: state_ is made from runtime_ and fixture_, so both must stand above it, and
  // it is destroyed before either of them.
  CatalogueFixture fixture_;
  async::Runtime runtime_{2, 1};
  std::shared_ptr<AppRunState> state_ = make_state(runtime_, fixture_);
  CommandHarness harness_;
};

// Nothing has been discovered and the slot is empty. Plain queries then answer with false, null or
// an empty list, while commands that need a server or an application fail with a text the page can
// show.
TEST_F(CatalogueCommands, AnswerAnEmptyCatalogueWithoutAServer) {
  // A Reply is either a Json value or an error text, so a case says whether it expects success or
  // failure by which of the two it holds.
  struct Case {
    std::string command;
    Json args;
    framework::Reply reply;
  };
  using E = tl::unexpected<std::string>;
  // The cases run in this order on one state, so a refused command must leave nothing behind that
  // would change a later answer.
  const std::vector<Case> cases = {
      {"start_app_launcher_mcp_server", Json::object(),
       E("Configuration error: MCP server not initialized. Please run initialize_app_launcher_mcp_with_apps first.")},
      {"stop_app_launcher_mcp_server", Json::object(), E("Configuration error: MCP server is not running")},
      {"get_app_launcher_mcp_stats", Json::object(), E("Configuration error: MCP server not initialized")},
      {"is_app_launcher_mcp_running", Json::object(), Json(false)},
      {"initialize_app_launcher_mcp_with_apps", Json::object(),
       E("Configuration error: No applications available. Please run discover_apps first.")},
      {"get_apps", Json::object(), Json::array()},
      {"get_app", Json{{"appId", "app_marker"}}, Json(nullptr)},
      {"convert_apps_to_mcp_tools", Json::object(), Json::array()},
      {"is_app_discovery_running", Json::object(), Json(false)},
      {"execute_app", Json{{"appId", "app_nope"}}, E("Configuration error: Application app_nope not found")},
      {"execute_app_by_mcp_tool", Json{{"toolName", "Nope"}, {"arguments", Json::object()}},
       E("Configuration error: Failed to execute app by MCP tool name: Nope - Application for tool Nope not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.reply) << c.command;
  auto stats = call("get_app_stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["totalApplications"], 0);
  EXPECT_EQ((*stats)["categories"], Json::object());
  // The refused initialize above must not have left a server in the slot.
  EXPECT_FALSE(slot());
}

TEST_F(CatalogueCommands, ReadTheRegistryAfterADiscovery) {
  EXPECT_EQ(call("refresh_apps"), framework::Reply(Json("Immediate app discovery triggered")));
  // The reply only says that a discovery was triggered, so the test polls until none is running
  // before it reads the registry.
  ASSERT_TRUE(eventually([&] { return call("is_app_discovery_running") == framework::Reply(Json(false)); }));

  auto apps = call("get_apps");
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0]["id"], "app_marker");
  EXPECT_EQ(call("get_app", Json{{"appId", "app_marker"}}), framework::Reply((*apps)[0]));
  // Ids match by exact case, and an unknown id is a null answer, not an error.
  EXPECT_EQ(call("get_app", Json{{"appId", "App_Marker"}}), framework::Reply(Json(nullptr)));

  auto stats = call("get_app_stats");
  ASSERT_TRUE(stats);
  // rfind with position 0 is a test for the prefix. It pins the order of the keys as well, and
  // stops where the changing time begins.
  EXPECT_EQ(stats->dump().rfind(R"({"totalApplications":2,"categories":{"unknown":2},"lastDiscovery":")", 0), 0u)
      << stats->dump();
  // The time must be UTC with no fraction or one of 3, 6 or 9 digits: "10:20:30.123Z" passes,
  // "10:20:30.12Z" does not.
  EXPECT_TRUE(std::regex_match((*stats)["lastDiscovery"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)")))
      << stats->dump();

  auto tools = call("convert_apps_to_mcp_tools");
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0]["name"], "Marker");
  EXPECT_EQ((*tools)[0]["title"], "Marker");
  EXPECT_EQ((*tools)[0]["inputSchema"], launch_input_schema());
  // A tool without an icon leaves the key out; it does not carry a null.
  EXPECT_FALSE((*tools)[0].contains("icons"));
  EXPECT_EQ((*tools)[1]["name"], "Sleeper");
  EXPECT_EQ((*tools)[1]["description"], "Launch Sleeper");
}

// Both ways to launch run the same marker program, whose file shows which arguments reached it.
TEST_F(CatalogueCommands, LaunchByIdAndByToolName) {
  call("refresh_apps");
  ASSERT_TRUE(eventually([&] { return call("is_app_discovery_running") == framework::Reply(Json(false)); }));

  auto launched = call("execute_app", Json{{"appId", "app_marker"}, {"args", {"by", "id"}}});
  ASSERT_TRUE(launched) << launched.error();
  // The record tells only that the program started: it has a process id but no output. What the
  // program did is seen through the marker file.
  EXPECT_EQ((*launched)["success"], true);
  EXPECT_TRUE((*launched)["processId"].is_number());
  EXPECT_TRUE((*launched)["error"].is_null());
  EXPECT_TRUE((*launched)["output"].is_null());
  // The marker holds each argument followed by a space, hence the trailing one in "by id ".
  EXPECT_TRUE(eventually([&] { return fixture_.marker() == "by id "; })) << fixture_.marker();

  // "background" as a string is no boolean: refused, and nothing starts.
  EXPECT_EQ(call("execute_app_by_mcp_tool",
                 Json{{"toolName", "Marker"}, {"arguments", {{"args", {"by", "name"}}, {"background", "false"}}}}),
            framework::Reply(tl::unexpected(std::string(
                "Configuration error: Failed to execute app by MCP tool name: Marker - Invalid arguments for tool Marker: "
                "background must be a boolean"))));
  // The same arguments without "background" are accepted. By tool name the reply is a plain text,
  // not the record execute_app gives.
  EXPECT_EQ(call("execute_app_by_mcp_tool", Json{{"toolName", "Marker"}, {"arguments", {{"args", {"by", "name"}}}}}),
            framework::Reply(Json("Application launched successfully")));
  EXPECT_TRUE(eventually([&] { return fixture_.marker() == "by name "; })) << fixture_.marker();
  // An argument with a NUL byte would reach the program cut short.
  auto nul = call("execute_app", Json{{"appId", "app_marker"}, {"args", {std::string("a\0b", 3)}}});
  // The command itself succeeds, and the failed launch stands in the record. The explicit length 3
  // above keeps the text from ending at its NUL.
  ASSERT_TRUE(nul) << nul.error();
  EXPECT_EQ((*nul)["success"], false);
  EXPECT_EQ((*nul)["error"], "Failed to start application: argument 1 holds a NUL byte");
}

TEST_F(CatalogueCommands, ADesktopEntrysFilesGoWhereItsFieldCodeStandsAndTheRecordShowsNoPlaceholder) {
  // Two codes that look alike: %U is the place for the files, while %% is an escaped percent sign,
  // so %%U means the literal text "%U".
  fixture_.add_entry("files", "Files", "mark.sh", "--before %U --after %%U");
  call("refresh_apps");
  ASSERT_TRUE(eventually([&] { return call("is_app_discovery_running") == framework::Reply(Json(false)); }));

  auto app = call("get_app", Json{{"appId", "app_files"}});
  ASSERT_TRUE(app) << app.error();
  const std::string script = (fixture_.dir() / "mark.sh").string();
  // With no files given, %U vanishes without leaving an empty argument, and %%U has become "%U".
  // That text must not be taken for a field code again at launch.
  EXPECT_EQ((*app)["defaultArgs"], Json::array({script, "--before", "--after", "%U"}));
  auto apps = call("get_apps");
  ASSERT_TRUE(apps);
  EXPECT_EQ((*apps)[0], *app);

  auto launched = call("execute_app", Json{{"appId", "app_files"}, {"args", {"f1", "f 2"}}});
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ((*launched)["success"], true);
  // The two files take the place of %U, between --before and --after, instead of being added at
  // the end.
  EXPECT_TRUE(eventually([&] { return fixture_.marker() == "--before f1 f 2 --after %U "; })) << fixture_.marker();
}

TEST_F(CatalogueCommands, StartStopAndInspectTheServerInTheSlot) {
  // Port 0 lets the system pick a free one, so the test does not depend on a fixed port. The
  // server gets its one tool by hand, with no discovery.
  AppLauncherMCPServer server(AppLauncherMCPConfig::standard(0), runtime_.executor());
  run(runtime_, server.update_tools({to_mcp_tool(app("app_a", "A", "/a", "/bin/true"))}));
  run(runtime_, state_->replace_server(server));

  auto started = call("start_app_launcher_mcp_server");
  ASSERT_TRUE(started) << started.error();
  // Only the prefix is compared, since the port is not known beforehand.
  EXPECT_EQ(started->get<std::string>().rfind("App Launcher MCP server started on http://localhost:", 0), 0u);
  EXPECT_TRUE(eventually([&] { return call("is_app_launcher_mcp_running") == framework::Reply(Json(true)); }));
  auto stats = call("get_app_launcher_mcp_stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["is_running"], true);
  EXPECT_EQ((*stats)["total_tools"], 1);

  // A second start answers the same; the log has the refusal, the server runs on.
  LogCapture logs;
  // The log capture begins after the first start, so the error line awaited below can only come
  // from this second one.
  EXPECT_TRUE(call("start_app_launcher_mcp_server"));
  EXPECT_TRUE(eventually([&] {
    return logged(logs.so_far(), "ERROR", "velkin_lib::app_run::commands",
                  "Failed to start App Launcher MCP server: MCP server is already running");
  }));
  EXPECT_EQ(call("is_app_launcher_mcp_running"), framework::Reply(Json(true)));

  EXPECT_EQ(call("stop_app_launcher_mcp_server"), framework::Reply(Json("App Launcher MCP server stopped")));
  // No polling here, unlike after the start: once the stop has answered, the server must already
  // count as stopped.
  EXPECT_EQ(call("is_app_launcher_mcp_running"), framework::Reply(Json(false)));
  stats = call("get_app_launcher_mcp_stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["is_running"], false);
  // Stopping keeps the tool list, ready for another start.
  EXPECT_EQ((*stats)["total_tools"], 1);
  // Stopping a stopped server succeeds. Only an empty slot gives the "not running" error seen in
  // the first test.
  EXPECT_EQ(call("stop_app_launcher_mcp_server"), framework::Reply(Json("App Launcher MCP server stopped")));
}

TEST_F(CatalogueCommands, InitializeWithAppsPutsANewStoppedServerInTheSlot) {
  call("refresh_apps");
  ASSERT_TRUE(eventually([&] { return call("is_app_discovery_running") == framework::Reply(Json(false)); }));
  // A running server is put in the slot first, to show that initializing replaces it and does not
  // reuse it.
  AppLauncherMCPServer running(AppLauncherMCPConfig::standard(0), runtime_.executor());
  run(runtime_, state_->replace_server(running));
  ASSERT_TRUE(run(runtime_, running.start()));

  EXPECT_EQ(call("initialize_app_launcher_mcp_with_apps"),
            framework::Reply(Json("App Launcher MCP server initialized with 2 tools")));
  auto server = slot();
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->same_as(running));
  const auto stats = run(runtime_, server->get_statistics());
  EXPECT_FALSE(stats.is_running);
  EXPECT_EQ(stats.total_tools, 2u);
  // The new server has the fixed port 1228 in its address, but it is not started, so this test
  // does not need that port to be free.
  EXPECT_EQ(stats.server_url, "http://localhost:1228/applauncher/sse");
  // The one it replaced no longer serves an old list.
  EXPECT_FALSE(run(runtime_, running.get_statistics()).is_running);
  EXPECT_EQ(call("discover_apps"), framework::Reply(Json("Background app discovery started")));
}

}  // namespace
}  // namespace velkin::app_run::testing
