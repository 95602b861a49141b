// The launcher-server start-up: the built-in MCP server, the discovery tasks and the MCP
// client manager's immediate reconnect pass.
#include "lib/services.hpp"
#include "lib/states.hpp"
#include "utils/logging.hpp"

namespace velkin::lib {

namespace {

using Outcome = tl::expected<void, std::string>;

// Everything by value: the frame owns what it uses.
async::Task<Outcome> initialize_app_launcher_mcp(framework::AppHandle& app, std::shared_ptr<AppRunState> state,
                                                 std::shared_ptr<MCPAppState> mcp_state, std::uint16_t port) {
  if (!state) co_return tl::unexpected(std::string("App run state not available"));
  state->set_app_handle(&app);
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
