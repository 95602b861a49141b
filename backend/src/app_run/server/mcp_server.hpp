#pragma once
// The launcher's own MCP server: every discovered application is a tool, and calling the
// tool launches the application.
//
// A handle, cheap to copy; all copies share one state behind one async read-write lock
// (the configuration, the tool list, the catalogue the calls launch from, the running
// flag and the listener). The listener (mcp/protocol/sse_server_transport.hpp) is bound
// by `start` before it answers, so a port that is taken is `start`'s error and the flag
// stays false. Every client stream is served with its own dispatch over a weak handle: a
// server whose last handle goes shuts its listener down.
//
// Starts and stops run one at a time, and each tells the run listener what it came to
// before it returns, so whoever follows the server (start-up ties the built-in MCP entry
// to it) learns of them in order.
//
// Methods: initialize (fixed answer, announcing tools.listChanged), ping, tools/list (one
// page), tools/call, the empty prompt and resource lists, completion/complete with no
// values; the other methods of the protocol answer -32601 with the method's name. A tool
// call is always a result, its failures "isError": true. Locks of a call: server state
// (shared), then the catalogue copy (shared), the registry and the launcher (both
// exclusive) until the child has started; the outcome is awaited with none held, so a
// program that never ends blocks no one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "app_run/manager.hpp"
#include "async/runtime.hpp"
#include "mcp/protocol/sse_server_transport.hpp"
#include "utils/json/value.hpp"

namespace velkin::app_run {

class AppRunState;
template <class T>
struct Guarded;

inline constexpr std::string_view kServerName = "App Launcher MCP";
inline constexpr std::string_view kServerDescription = "MCP server for launching applications discovered by Velkin";
inline constexpr std::uint16_t kDefaultServerPort = 1228;
inline constexpr std::string_view kStreamPath = "/applauncher/sse";
inline constexpr std::string_view kMessagePath = "/applauncher/post";
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

struct AppLauncherMCPConfig {
  std::string name;
  std::string description;
  std::uint16_t port = 0;  // 0: one the system picks (tests)
  bool enabled = true;

  // The configuration start-up uses: "App Launcher MCP" on 1228, enabled.
  static AppLauncherMCPConfig standard(std::uint16_t port = kDefaultServerPort);
  // `AppLauncherMCPConfig { name: "...", description: "...", port: 1228, enabled: true }`
  std::string debug() const;
};

struct AppLauncherMCPStats {
  std::string server_url;
  std::size_t total_tools = 0;
  std::uint16_t port = 0;
  bool is_running = false;

  // {"is_running", "total_tools", "port", "server_url"}
  json::Json to_json() const;
};

// What a start or a stop of the listener came to.
struct ServerRunEvent {
  bool running = false;
  // Why it does not run: the start's error; empty after a stop.
  std::string error;
};

namespace detail {
struct ServerShared;
}

class AppLauncherMCPServer {
 public:
  static constexpr std::string_view kLogTarget = "velkin_lib::app_run::mcp_server";

  // Not running, no tools, no catalogue. `executor`: the worker pool it serves on;
  // `timings`: its listener's deadlines and clock (tests shorten or lengthen them).
  AppLauncherMCPServer(AppLauncherMCPConfig config, async::Executor executor,
                       mcp::protocol::SseServerTimings timings = {});

  // Told of every start that binds, every start that fails ("MCP server is disabled",
  // the bind error; not "already running") and every stop of a running listener. Awaited,
  // with no lock of the server held; it must not start or stop this server.
  using RunListener = std::function<async::Task<void>(ServerRunEvent)>;

  async::Task<void> set_app_run_state(std::shared_ptr<Guarded<AppRunState>> state) const;
  async::Task<void> set_run_listener(RunListener listener) const;
  // A list that differs from the one served is announced to every open session with
  // "notifications/tools/list_changed"; clients see it at their next tools/list.
  async::Task<void> update_tools(std::vector<McpTool> tools) const;
  async::Task<AppLauncherMCPStats> get_statistics() const;

  // Fails with "MCP server is disabled", "MCP server is already running", or "App
  // Launcher MCP server error: " and the system's text when the port cannot be bound.
  async::Task<tl::expected<void, std::string>> start() const;
  // Clears the flag, ends the listener and returns once its port is free.
  async::Task<void> stop() const;

  // The port of the running listener (the configured one, or the system's pick for 0).
  async::Task<std::optional<std::uint16_t>> listening_port() const;

  // The answers to the protocol's methods, as the dispatch calls them.
  json::Json initialize(const std::optional<json::Json>& params) const;
  async::Task<json::Json> list_tools() const;
  async::Task<json::Json> call_tool(std::string name, json::Json arguments) const;

  bool same_as(const AppLauncherMCPServer& other) const { return shared_ == other.shared_; }

 private:
  explicit AppLauncherMCPServer(std::shared_ptr<detail::ServerShared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<detail::ServerShared> shared_;
};

}  // namespace velkin::app_run
