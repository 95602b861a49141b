// The launcher-server start-up: the built-in MCP server, the discovery tasks and the MCP
// client manager's immediate reconnect pass.
#include "lib/services.hpp"
#include "lib/states.hpp"
#include "utils/logging.hpp"

namespace velkin::lib {

namespace {

using Outcome = tl::expected<void, std::string>;

constexpr std::string_view kNotRunning = "App Launcher MCP server is not running";

// The built-in MCP entry follows our own server: connected while it runs, and never
// while it does not, since then only another program can answer on its port.
async::Task<void> builtin_entry_follows(std::shared_ptr<MCPAppState> mcp_state, app_run::ServerRunEvent event) {
  auto guard = co_await mcp_state->lock().read();
  auto& manager = mcp_state->manager();
  const std::string id(mcp::kBuiltInServerId);
  if (event.running) {
    co_await manager.local_server_up(id);
    co_return;
  }
  // Named: GCC 12 destroys a braced temporary inside a co_await expression twice.
  mcp::LocalServerDown why{std::string(kNotRunning), false};
  if (!event.error.empty()) why = {std::move(event.error), true};
  co_await manager.local_server_down(id, std::move(why));
}

// Everything by value: the frame owns what it uses.
async::Task<Outcome> initialize_app_launcher_mcp(framework::AppHandle& app, std::shared_ptr<AppRunState> state,
                                                 std::shared_ptr<MCPAppState> mcp_state, std::uint16_t port) {
  if (mcp_state) {
    // Until our server says it runs, nothing on its port is ours.
    app_run::ServerRunEvent not_yet{false, {}};
    co_await builtin_entry_follows(mcp_state, std::move(not_yet));
  }
  if (!state) co_return tl::unexpected(std::string("App run state not available"));
  state->set_app_handle(&app);
  if (mcp_state) {
    app_run::AppLauncherMCPServer::RunListener follow = [mcp_state](app_run::ServerRunEvent event) {
      return builtin_entry_follows(mcp_state, std::move(event));
    };
    co_await state->set_server_listener(std::move(follow));
  }
  LOG_INFO("Initializing App Launcher MCP server (apps will be loaded in background)");
  app_run::AppLauncherMCPServer server(app_run::AppLauncherMCPConfig::standard(port), state->worker());
  co_await server.set_app_run_state(state->server_copy());
  co_await state->replace_server(server);
  LOG_INFO("Starting App Launcher MCP server");
  auto started = co_await server.start();
  if (!started) {
    LOG_ERROR("Failed to start App Launcher MCP server: {}", started.error());
    // The catalogue is still discovered: its launch commands work without the server.
    co_await state->refresh_apps();
    state->start_background_discovery();
    co_return tl::unexpected("Failed to start App Launcher MCP server: " + started.error());
  }
  LOG_INFO("App Launcher MCP server started successfully");
  LOG_INFO("Triggering background app discovery");
  co_await state->refresh_apps();
  state->start_background_discovery();
  LOG_INFO("Triggering immediate reconnection to App Launcher MCP server");
  if (mcp_state) {
    auto guard = co_await mcp_state->lock().read();
    co_await mcp_state->manager().trigger_immediate_reconnect();
  }
  co_return Outcome{};
}

}  // namespace

StartupServices with_app_run_services(StartupServices services) {
  const auto port = services.app_run.server_port;
  services.initialize_app_launcher_mcp = [port](framework::AppHandle& app, const dispatch::StateRegistry& states) {
    return initialize_app_launcher_mcp(app, states.get<AppRunState>(), states.get<MCPAppState>(), port);
  };
  return services;
}

}  // namespace velkin::lib
