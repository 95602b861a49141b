// Keeping the registry in line with the settings: one server, the whole list, start-up.
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include "mcp/manager/manager.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::mcp {

namespace {

using utils::clip_for_log;

// Only these four fields decide whether a live connection is rebuilt. If timeout_seconds goes from
// 30 to 60 the result is true; if only the name differs it is false, and apply_update leaves the
// connection up.
bool connection_changed(const MCPServerConfig& a, const MCPServerConfig& b) {
  return a.url != b.url || a.auto_reconnect != b.auto_reconnect || a.reconnect_delay != b.reconnect_delay ||
         a.timeout_seconds != b.timeout_seconds;
}

}  // namespace

// The connection changes are made only while `generation` is current: a later update of
// the same server (by the settings or a command) takes over from this one.
async::Task<void> MCPManager::apply_update(const std::string& id, const std::optional<MCPServerConfig>& previous,
                                           const MCPServerConfig& config, std::uint64_t generation) {
  // Without an earlier configuration there is nothing to compare, so a server seen for the first
  // time is stored by the caller but not connected here.
  if (!previous) co_return;
  const auto shown = clip_for_log(id);
  if (previous->enabled != config.enabled) {
    if (config.enabled) {
      LOG_DEBUG("Server {} was enabled, connecting", shown);
      // A failed connect is only logged. The new configuration was stored before this call and
      // stays stored.
      if (auto r = co_await attempt_connect(id, generation); !r.result) {
        LOG_ERROR("Failed to connect server after enabling: {}", r.result.error().to_string());
      }
    } else {
      LOG_DEBUG("Server {} was disabled, disconnecting", shown);
      if (auto r = co_await disconnect_at(id, generation); !r) {
        LOG_ERROR("Failed to disconnect server after disabling: {}", r.error().to_string());
      }
    }
    // A flip of `enabled` settles the update by itself: a URL changed in the same step does not
    // lead to a second reconnect below.
    co_return;
  }
  // Going on needs a server that was enabled and still is. With `enabled` false before and after,
  // a new URL is stored but nothing is opened.
  if (!config.enabled || !connection_changed(*previous, config)) co_return;
  LOG_DEBUG("Connection settings changed for enabled server {}, reconnecting", shown);
  // A failed disconnect does not end the update; the connect below is tried regardless.
  if (auto r = co_await disconnect_at(id, generation); !r) {
    LOG_ERROR("Failed to disconnect server during update: {}", r.error().to_string());
  }
  if (auto r = co_await attempt_connect(id, generation); !r.result) {
    LOG_ERROR("Failed to reconnect server after update: {}", r.result.error().to_string());
  }
}

// Both parameters are taken by value, so the coroutine's frame owns them across every suspension,
// whatever the caller does with its own copies.
async::Task<void> MCPManager::update_server(std::string server_id, MCPServerConfig config) {
  LOG_DEBUG("Updating server configuration: {} ({})", clip_for_log(config.name), clip_for_log(server_id));
  // The key is the server's identity; a configuration filed under it says so too.
  config.id = server_id;
  // Filled with a copy, because the store below replaces the entry and the comparison happens
  // after the lock is gone.
  std::optional<MCPServerConfig> previous;
  std::uint64_t generation = 0;
  {
    // Read and replaced in one hold, so no other update slips in between.
    auto guard = co_await server_configs_->lock.write();
    if (auto it = server_configs_->map.find(server_id); it != server_configs_->map.end()) previous = it->second;
    server_configs_->store(server_id, config);
    // Read after the store and in the same hold, so the number belongs to this configuration and
    // not to a later one.
    generation = server_configs_->generation(server_id).value_or(0);
  }
  // The guard's scope has ended, so a slow connect or disconnect does not keep others from the
  // registry.
  co_await apply_update(server_id, previous, config, generation);
}

// Works in two phases: the maps are changed under the locks, then the connections follow from the
// plan without them. The result is a success even if single servers failed, since those errors are
// only logged.
async::Task<tl::expected<void, MCPError>> MCPManager::update_from_settings(const MCPSettings& settings) {
  auto plan = co_await reconcile_registry(settings);
  co_await carry_out(std::move(plan));
  co_return tl::expected<void, MCPError>{};
}

// Changes the three maps and records what is left to do, without opening or closing a connection.
// `settings` must stay alive and unchanged until this ends, as `unique` holds pointers into its
// list.
async::Task<SettingsPlan> MCPManager::reconcile_registry(const MCPSettings& settings) {
  LOG_DEBUG("Updating MCP Manager from settings with {} servers", settings.servers.size());
  set_global_timeout(settings.global_timeout);

  // One entry per id, where it first appears, holding its last configuration: a list that
  // names an id twice must not run the update rules twice.
  std::vector<const MCPServerConfig*> unique;
  {
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& config : settings.servers) {
      // For the ids a, b, a the positions are a=0 and b=1; the third entry finds a taken and
      // replaces slot 0, which leaves the second a followed by b.
      if (auto [it, fresh] = position.try_emplace(config.id, unique.size()); fresh) {
        unique.push_back(&config);
      } else {
        unique[it->second] = &config;
      }
    }
  }

  SettingsPlan plan;
  {
    // One step under the write locks: nothing that others change meanwhile is lost.
    auto configs = co_await server_configs_->lock.write();
    auto states = co_await server_states_->lock.write();
    auto clients = co_await clients_->lock.write();
    auto& registry = *server_configs_;
    auto& state_map = server_states_->map;

    std::unordered_set<std::string> listed_ids;
    for (const auto* config : unique) listed_ids.insert(config->id);
    // Ids are gathered first, since erasing inside a range-for over the same map would invalidate
    // its iterator.
    std::vector<std::string> dropped;
    for (const auto& [id, config] : registry.map) {
      if (!config.built_in && !listed_ids.contains(id)) dropped.push_back(id);
    }
    for (auto& id : dropped) {
      registry.erase(id);
      state_map.erase(id);
      // The id is moved only after both erases have used it; from here on `entry.id` is the valid
      // one.
      SettingsPlan::Dropped entry{std::move(id), std::nullopt};
      // Taken out here, so that no later change of the list can find it still stored.
      if (auto node = clients_->map.extract(entry.id)) entry.client.emplace(std::move(node.mapped()));
      plan.dropped.push_back(std::move(entry));
    }
    for (const auto* config : unique) {
      std::optional<MCPServerConfig> previous;
      if (auto it = registry.map.find(config->id); it != registry.map.end()) previous = it->second;
      registry.store(config->id, *config);
      // A new server starts afresh; a known one keeps its state.
      if (previous) {
        // Inserts only if the known server has no state yet; an existing one is untouched.
        state_map.try_emplace(config->id, registry.fresh_state(config->id));
      } else {
        // Replaces any state still filed under this id.
        state_map.insert_or_assign(config->id, registry.fresh_state(config->id));
      }
      plan.listed.push_back({*config, std::move(previous), registry.generation(config->id).value_or(0)});
    }
  }
  co_return plan;
}

// Works through the plan one server at a time, removals first, so a slow server delays those
// behind it.
async::Task<void> MCPManager::carry_out(SettingsPlan plan) {
  for (auto& dropped : plan.dropped) {
    LOG_DEBUG("Removing user server from MCP Manager: {}", clip_for_log(dropped.id));
    if (dropped.client) {
      if (auto r = co_await MCPClient::cancel(std::move(*dropped.client)); !r) {
        LOG_ERROR("Failed to disconnect removed server {}: {}", clip_for_log(dropped.id),
                  MCPError(MCPError::Kind::ConnectionError, r.error().to_string()).to_string());
      }
    }
    // Reached whether or not there was a client to cancel, and also after a failed cancel.
    co_await announce(dropped.id);
  }
  for (const auto& entry : plan.listed) {
    if (entry.previous) {
      LOG_DEBUG("Updating existing server: {}", clip_for_log(entry.config.name));
      co_await apply_update(entry.config.id, entry.previous, entry.config, entry.generation);
    } else {
      LOG_DEBUG("Adding new server: {}", clip_for_log(entry.config.name));
    }
  }

  if (app_) {
    for (const auto& entry : plan.listed) co_await announce(entry.config.id);
    // The ids are copied out under the read lock so that announcing runs without it.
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
}

async::Task<tl::expected<void, MCPError>> MCPManager::initialize_with_settings(const MCPSettings& settings,
                                                                               MCPServerConfig builtin) {
  LOG_INFO("Initializing MCP manager with {} servers", settings.servers.size());
  set_global_timeout(settings.global_timeout);
  start_background_tasks(co_await boost::asio::this_coro::executor);
  LOG_INFO("Adding built-in App Launcher MCP server");
  // Added before the list, so a listed entry with the same id is skipped below once this one is
  // connected.
  co_await add_server(std::move(builtin));
  LOG_INFO("Built-in App Launcher MCP server added successfully");
  for (const auto& config : settings.servers) {
    LOG_DEBUG("Processing server config: {} ({})", clip_for_log(config.name), clip_for_log(config.id));
    if (co_await is_server_connected(config.id)) {
      LOG_DEBUG("Skipping server {} - already connected", clip_for_log(config.name));
      continue;
    }
    // `settings` is const and belongs to the caller, so add_server is given a clone.
    co_await add_server(config.clone());
  }
  LOG_INFO("MCP manager initialization completed");
  co_return tl::expected<void, MCPError>{};
}

}  // namespace velkin::mcp
