#include "mcp/startup.hpp"

#include "mcp/events.hpp"
#include "utils/logging.hpp"

namespace velkin::mcp {

namespace {
using Outcome = tl::expected<void, std::string>;
}  // namespace

async::Task<Outcome> initialize_mcp_from_settings(MCPAppState& state, settings::SettingsState& settings,
                                                  MCPServerConfig builtin) {
  LOG_DEBUG("Initializing MCP from settings");
  std::optional<MCPSettings> section;
  {
    auto guard = co_await settings.mutex().lock();
    if (!settings.manager()) co_return tl::unexpected(std::string("Settings manager not available"));
    auto loaded = settings.manager()->load_settings();
    if (!loaded) co_return tl::unexpected(loaded.error().to_string());
    section = std::move(loaded->mcp);
  }

  auto& manager = state.manager();
  {
    // The registry only: the connections below wait on the network, so they hold no lock
    // and every command answers meanwhile.
    auto hold = co_await state.lock().write();
    if (auto r = co_await manager.initialize_with_settings(*section, std::move(builtin)); !r) {
      co_return tl::unexpected("Failed to initialize MCP: " + r.error().to_string());
    }
  }
  LOG_INFO("MCP initialized with {} servers", section->servers.size());
  if (!section->auto_connect_on_startup) co_return Outcome{};

  LOG_DEBUG("Auto-connecting to MCP servers");
  // All at once: start-up takes as long as the slowest server, not the sum of them.
  if (auto r = co_await manager.connect_all(ConnectPace::AllAtOnce); !r) {
    co_return tl::unexpected("Failed to connect MCP servers: " + r.error().to_string());
  }
  const auto snapshot = co_await manager.get_all_servers();
  LOG_INFO("Connected to {}/{} MCP servers", snapshot.connected_servers, snapshot.total_servers);
  if (auto* app = manager.app_handle()) {
    for (const auto& server : snapshot.servers) co_await emit_server_status_update(*app, manager, server.config.id);
  }
  co_return Outcome{};
}

async::Task<Outcome> handle_mcp_settings_change(MCPAppState& state, MCPSettings section, std::uint64_t ticket) {
  SettingsPlan plan;
  {
    // The registry only; connecting and disconnecting follow without the lock, so that
    // enabling a silent server holds up no command.
    auto hold = co_await state.lock().write();
    if (!state.settle_settings_ticket(ticket)) {
      LOG_DEBUG("Skipping MCP settings change {}: a later one has been applied", ticket);
      co_return Outcome{};
    }
    plan = co_await state.manager().reconcile_registry(section);
  }
  co_await state.manager().carry_out(std::move(plan));
  LOG_INFO("MCP Manager updated from settings");
  co_return Outcome{};
}

}  // namespace velkin::mcp
