// Keeping the registry in line with the settings: one server, the whole list, start-up.
#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include "mcp/manager/manager.hpp"
#include "utils/logging.hpp"

namespace velkin::mcp {

namespace {

bool connection_changed(const MCPServerConfig& a, const MCPServerConfig& b) {
  return a.url != b.url || a.auto_reconnect != b.auto_reconnect || a.reconnect_delay != b.reconnect_delay ||
         a.timeout_seconds != b.timeout_seconds;
}

}  // namespace

async::Task<void> MCPManager::apply_update(const std::string& id, const std::optional<MCPServerConfig>& previous,
                                           const MCPServerConfig& config) {
  if (!previous) co_return;
  if (previous->enabled != config.enabled) {
    if (config.enabled) {
      LOG_DEBUG("Server {} was enabled, connecting", id);
      if (auto r = co_await connect_server(id); !r) {
        LOG_ERROR("Failed to connect server after enabling: {}", r.error().to_string());
      }
    } else {
      LOG_DEBUG("Server {} was disabled, disconnecting", id);
      if (auto r = co_await disconnect_server(id); !r) {
        LOG_ERROR("Failed to disconnect server after disabling: {}", r.error().to_string());
      }
    }
    co_return;
  }
  if (!config.enabled || !connection_changed(*previous, config)) co_return;
  LOG_DEBUG("Connection settings changed for enabled server {}, reconnecting", id);
  if (auto r = co_await disconnect_server(id); !r) {
    LOG_ERROR("Failed to disconnect server during update: {}", r.error().to_string());
  }
  if (auto r = co_await connect_server(id); !r) {
    LOG_ERROR("Failed to reconnect server after update: {}", r.error().to_string());
  }
}

async::Task<void> MCPManager::update_server(std::string server_id, MCPServerConfig config) {
  LOG_DEBUG("Updating server configuration: {} ({})", config.name, server_id);
  // The key is the server's identity; a configuration filed under it says so too.
  config.id = server_id;
  std::optional<MCPServerConfig> previous;
  {
    // Read and replaced in one hold, so no other update slips in between.
    auto guard = co_await server_configs_->lock.write();
    if (auto it = server_configs_->map.find(server_id); it != server_configs_->map.end()) previous = it->second;
    server_configs_->map.insert_or_assign(server_id, config);
  }
  co_await apply_update(server_id, previous, config);
}

async::Task<tl::expected<void, MCPError>> MCPManager::update_from_settings(const MCPSettings& settings) {
  LOG_DEBUG("Updating MCP Manager from settings with {} servers", settings.servers.size());
  set_global_timeout(settings.global_timeout);

  struct Listed {
    const MCPServerConfig* config;
    std::optional<MCPServerConfig> previous;  // what was stored under its id before
  };
  std::vector<Listed> listed;
  std::vector<std::string> dropped;
  {
    // One step under both write locks: nothing that others change meanwhile is lost.
    auto configs = co_await server_configs_->lock.write();
    auto states = co_await server_states_->lock.write();
    auto& config_map = server_configs_->map;
    auto& state_map = server_states_->map;

    std::unordered_set<std::string> listed_ids;
    for (const auto& config : settings.servers) {
      listed_ids.insert(config.id);
      std::optional<MCPServerConfig> previous;
      if (auto it = config_map.find(config.id); it != config_map.end()) previous = it->second;
      listed.push_back({&config, std::move(previous)});
    }
    for (const auto& [id, config] : config_map) {
      if (!config.built_in && !listed_ids.contains(id)) dropped.push_back(id);
    }
    for (const auto& id : dropped) {
      config_map.erase(id);
      state_map.erase(id);
    }
    for (const auto& entry : listed) {
      config_map.insert_or_assign(entry.config->id, *entry.config);
      // A new server starts afresh; a known one keeps its state.
      if (entry.previous) {
        state_map.try_emplace(entry.config->id);
      } else {
        state_map.insert_or_assign(entry.config->id, MCPServerState{});
      }
    }
  }

  for (const auto& id : dropped) {
    LOG_DEBUG("Removing user server from MCP Manager: {}", id);
    if (auto r = co_await disconnect_server(id); !r) {
      LOG_ERROR("Failed to disconnect removed server {}: {}", id, r.error().to_string());
    }
  }
  for (const auto& entry : listed) {
    if (entry.previous) {
      LOG_DEBUG("Updating existing server: {}", entry.config->name);
      co_await apply_update(entry.config->id, entry.previous, *entry.config);
    } else {
      LOG_DEBUG("Adding new server: {}", entry.config->name);
    }
  }

  if (app_) {
    for (const auto& config : settings.servers) co_await announce(config.id);
    std::vector<std::string> built_in;
    {
      auto guard = co_await server_configs_->lock.read();
      for (const auto& [id, config] : server_configs_->map) {
        if (config.built_in) built_in.push_back(id);
      }
    }
    for (const auto& id : built_in) co_await announce(id);
  }
  LOG_INFO("MCP Manager updated from settings successfully");
  co_return tl::expected<void, MCPError>{};
}

async::Task<tl::expected<void, MCPError>> MCPManager::initialize_with_settings(const MCPSettings& settings,
                                                                               MCPServerConfig builtin) {
  LOG_INFO("Initializing MCP manager with {} servers", settings.servers.size());
  set_global_timeout(settings.global_timeout);
  start_background_tasks(co_await boost::asio::this_coro::executor);
  LOG_INFO("Adding built-in App Launcher MCP server");
  co_await add_server(std::move(builtin));
  LOG_INFO("Built-in App Launcher MCP server added successfully");
  for (const auto& config : settings.servers) {
    LOG_DEBUG("Processing server config: {} ({})", config.name, config.id);
    if (co_await is_server_connected(config.id)) {
      LOG_DEBUG("Skipping server {} - already connected", config.name);
      continue;
    }
    co_await add_server(config.clone());
  }
  LOG_INFO("MCP manager initialization completed");
  co_return tl::expected<void, MCPError>{};
}

}  // namespace velkin::mcp
