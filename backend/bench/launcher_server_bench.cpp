// The built-in MCP server under a large catalogue: 500 application tools with icons.
//
//   tools_list_500            tools/list through our ClientSession: the server's
//                             serialisation, the SSE transfer and our client's parsing
//   tools_list_compare_500    our client manager's check whether a re-listed tool list
//                             changed (two equal lists of 500)
//   payload_sizes_500         the bytes of one "mcp-server-status-changed" payload and of
//                             the mcp_get_all_servers reply with those tools (counters)
//   tools_call_round_trip     tools/call through our server (a background launch of
//                             /bin/true, answered "Application launched successfully")
//   tools_call_round_trip_sdk the same call to an SDK server doing the same launch
//                             (sdk_launch_server.mjs; launcher_server.sh starts it and passes
//                             its stream URL in VELKIN_BENCH_SDK_URL), in the same run

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_run/server/state.hpp"
#include "async/runtime.hpp"
#include "mcp/protocol/client_session.hpp"
#include "mcp/types.hpp"
#include "utils/json/write.hpp"

namespace {

using velkin::json::Json;
namespace app_run = velkin::app_run;
namespace protocol = velkin::mcp::protocol;

// Blocks the calling thread until the task has finished on `ex`, then returns its result; an
// exception thrown in the task is rethrown here by get(). Call it from the benchmark's own thread,
// as all callers here do: on a runtime thread it could block the very thread the task needs.
template <class T>
T run(velkin::async::Executor ex, velkin::async::Task<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

// A 32x32 PNG's data URL is a few kilobytes; this stands for one.
std::string icon() { return "data:image/png;base64," + std::string(3000, 'A'); }

// Builds `n` distinct tools by passing a filled AppInfo through to_mcp_tool, the conversion the
// benchmarks share. Each icon is 3,022 characters (a 22-character prefix plus 3,000), so 500 apps
// put about 1.5 MB of icon text into the conversion.
std::vector<app_run::McpTool> tools(std::size_t n) {
  std::vector<app_run::McpTool> out;
  for (std::size_t i = 0; i < n; ++i) {
    app_run::AppInfo app;
    app.id = "app_" + std::to_string(i);
    app.name = "Application " + std::to_string(i);
    app.path = "/Applications/" + app.name + ".app";
    app.executable = "/bin/true";
    app.icon = icon();
    app.description = "Opens application number " + std::to_string(i) + " of the benchmark's catalogue.";
    out.push_back(app_run::to_mcp_tool(app));
  }
  return out;
}

// A running server and a client session connected to it, both on one runtime. Failures reported by
// start or open do not throw: they leave `session` null and the reason in `error`, so a caller
// must test `session` before using it.
struct Served {
  // Declared first so that it is destroyed last: the server and session below run on its executor.
  velkin::async::Runtime runtime{2, 1};
  std::optional<app_run::AppLauncherMCPServer> server;
  std::shared_ptr<protocol::ClientSession> session;
  std::string error;

  // The tools and the optional launch state are installed before start(), so the first client
  // already finds them in place.
  explicit Served(std::vector<app_run::McpTool> list, std::shared_ptr<app_run::Guarded<app_run::AppRunState>> state = {}) {
    server.emplace(app_run::AppLauncherMCPConfig::standard(0), runtime.executor());
    run(runtime.executor(), server->update_tools(std::move(list)));
    if (state) run(runtime.executor(), server->set_app_run_state(std::move(state)));
    // On this early return `server` stays engaged, so the destructor still calls stop() on it.
    if (auto started = run(runtime.executor(), server->start()); !started) {
      error = started.error();
      return;
    }
    // The port is known only once the server listens, so it is asked for after start() and then
    // built into the URL.
    const auto port = run(runtime.executor(), server->listening_port()).value_or(0);
    protocol::SessionOptions options;
    options.initialize_params = Json::parse(
        R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"Velkin","version":"0.1.0"}})");
    auto url = "http://127.0.0.1:" + std::to_string(port) + "/applauncher/sse";
    auto opened = run(runtime.executor(), protocol::ClientSession::open(runtime.executor(), url, options));
    if (!opened) {
      error = "open failed: " + opened.error().description;
      return;
    }
    session = *opened;
  }
  // The session is closed while its server still runs, and both steps finish before any member,
  // the runtime included, is destroyed.
  ~Served() {
    if (session) run(runtime.executor(), session->close());
    if (server) run(runtime.executor(), server->stop());
  }
};

// Server start, tool construction and the session handshake happen before the loop and are not
// timed. The counter shows the size of the last reply, re-serialised compactly.
void tools_list_500(benchmark::State& state) {
  Served served(tools(500));
  if (!served.session) return state.SkipWithError(served.error.c_str());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto listed = run(served.runtime.executor(), served.session->request("tools/list", Json::object()));
    if (!listed) return state.SkipWithError(listed.error().description.c_str());
    bytes = velkin::json::dump_compact(*listed).size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// Equal lists are the longest case: there is no difference at which the comparison could stop
// early, so it has to get through all 500 tools.
void tools_list_compare_500(benchmark::State& state) {
  Json a = Json::array();
  for (const auto& t : tools(500)) a.push_back(t.to_json());
  const Json b = a;
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
}

// The two counters are the result here, not the time. The server entry is filled in by hand, with
// no manager or connection behind it, which is why the status and the totals are set explicitly.
void payload_sizes_500(benchmark::State& state) {
  velkin::mcp::MCPServer server;
  server.config.id = "app-launcher-mcp";
  server.config.name = "App Launcher MCP";
  server.config.url = "http://localhost:1228/applauncher/sse";
  server.state.connection_status = velkin::mcp::ConnectionStatus::Connected;
  std::vector<velkin::json::Json> listed;
  for (const auto& t : tools(500)) listed.push_back(t.to_json());
  server.state.available_tools = velkin::mcp::SharedList(std::move(listed));
  velkin::mcp::AllMCPServersResponse all;
  all.servers.push_back(server);
  all.total_servers = all.connected_servers = 1;
  std::size_t event = 0;
  std::size_t reply = 0;
  for (auto _ : state) {
    // The event carries every server's snapshot; the command wraps the same in its envelope.
    const Json snapshot = all.to_json();
    event = velkin::json::dump_compact(snapshot).size();
    // The wrapper's cost does not depend on the catalogue: written without spaces, the three keys,
    // `true` and `null` add 37 bytes around the snapshot.
    Json envelope = Json::object();
    envelope["success"] = true;
    envelope["data"] = snapshot;
    envelope["error"] = nullptr;
    reply = velkin::json::dump_compact(envelope).size();
  }
  state.counters["status_event_bytes"] = static_cast<double>(event);
  state.counters["get_all_servers_bytes"] = static_cast<double>(reply);
}

void tools_call_round_trip(benchmark::State& state) {
  // The process id keeps concurrent runs apart. The variable is set before the state is created,
  // so that code looking up the cache directory from then on gets this scratch path instead of the
  // user's.
  const auto dir = std::filesystem::temp_directory_path() / ("velkin-bench-" + std::to_string(::getpid()));
  setenv("XDG_CACHE_HOME", dir.c_str(), 1);
  velkin::async::Runtime runtime(2, 1);
  // This runtime serves the catalogue; the server and client get their own inside Served. It is
  // declared before both the catalogue and `served`, so it outlives them.
  auto catalogue = app_run::AppRunState::create({runtime.executor(), runtime.blocking_executor(),
                                                 app_run::DiscoverySources{}, {}});
  if (!catalogue) return state.SkipWithError(catalogue.error().to_string().c_str());
  app_run::AppInfo app;
  app.id = "app_true";
  app.name = "echo";
  app.path = "/bin/true";
  app.executable = "/bin/true";
  // The parameters are taken by value and nothing is captured, so the coroutine's frame owns all
  // it uses even when it suspends on the lock. The guard keeps the write lock until the
  // replacement is done.
  auto fill = [](std::shared_ptr<app_run::AppRunState> s, app_run::AppInfo a) -> velkin::async::Task<void> {
    auto guard = co_await s->manager->lock.write();
    s->manager->value.replace_all({a});
  };
  run(runtime.executor(), fill(*catalogue, app));
  // The server is given both the tool's listing and the state holding the matching app. The app's
  // name, `echo`, is the name the call below asks for.
  Served served({app_run::to_mcp_tool(app)}, (*catalogue)->server_copy());
  if (!served.session) return state.SkipWithError(served.error.c_str());
  const Json params = Json::parse(R"({"name":"echo","arguments":{"args":["ping"]}})");
  for (auto _ : state) {
    auto result = run(served.runtime.executor(), served.session->request("tools/call", params));
    if (!result) return state.SkipWithError(result.error().description.c_str());
    benchmark::DoNotOptimize(result);
  }
  std::filesystem::remove_all(dir);
}

// Sends the same parameters as tools_call_round_trip, so the two times can be compared. The server
// belongs to the script, so only the session is opened and closed here.
void tools_call_round_trip_sdk(benchmark::State& state) {
  const char* url = std::getenv("VELKIN_BENCH_SDK_URL");
  if (url == nullptr) return state.SkipWithError("VELKIN_BENCH_SDK_URL is not set (run backend/bench/launcher_server.sh)");
  velkin::async::Runtime runtime(2, 1);
  protocol::SessionOptions options;
  options.initialize_params = Json::parse(
      R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"Velkin","version":"0.1.0"}})");
  auto opened = run(runtime.executor(), protocol::ClientSession::open(runtime.executor(), url, options));
  if (!opened) return state.SkipWithError(("open failed: " + opened.error().description).c_str());
  const Json params = Json::parse(R"({"name":"echo","arguments":{"args":["ping"]}})");
  for (auto _ : state) {
    auto result = run(runtime.executor(), (*opened)->request("tools/call", params));
    if (!result) return state.SkipWithError(result.error().description.c_str());
    benchmark::DoNotOptimize(result);
  }
  run(runtime.executor(), (*opened)->close());
}

// Wall time is used where a session is involved, because the benchmark thread mostly waits while
// runtime threads and the server work; its own CPU time would miss that. The comparison below runs
// entirely on the benchmark thread and needs no such setting.
BENCHMARK(tools_list_500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(tools_list_compare_500)->Unit(benchmark::kMicrosecond);
BENCHMARK(payload_sizes_500)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(tools_call_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(tools_call_round_trip_sdk)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
