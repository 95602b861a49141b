#include "mcp/manager/manager.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "mcp/events.hpp"
#include "mcp/manager/limits.hpp"
#include "mcp/manager/when_all.hpp"
#include "utils/logging.hpp"

namespace velkin::mcp {

namespace {

using Kind = MCPError::Kind;
using Result = tl::expected<void, MCPError>;

std::vector<Json> items_of(const tl::expected<Json, MCPError>& listed, const char* member) {
  std::vector<Json> out;
  if (!listed) return out;
  for (const auto& item : (*listed)[member]) out.push_back(item);
  return out;
}

}  // namespace

MCPServerConfig builtin_server_config(std::string url) {
  MCPServerConfig c;
  c.id = std::string(kBuiltInServerId);
  c.name = "App Launcher MCP";
  c.url = std::move(url);
  c.enabled = true;
  c.auto_reconnect = true;
  c.reconnect_delay = 5;
  c.timeout_seconds = 30;
  c.built_in = true;
  return c;
}

MCPManager::MCPManager(ManagerOptions options)
    : server_configs_(std::make_shared<Guarded<ConfigMap>>()),
      clients_(std::make_shared<Guarded<ClientMap>>()),
      server_states_(std::make_shared<Guarded<StateMap>>()),
      global_timeout_(std::make_shared<std::atomic<std::uint64_t>>(kDefaultTimeoutSeconds)),
      options_(std::make_shared<const ManagerOptions>(std::move(options))) {}

void MCPManager::set_app_handle(framework::AppHandle& app) {
  LOG_DEBUG("Setting app handle for MCP Manager");
  app_ = &app;
}

void MCPManager::set_global_timeout(std::uint64_t seconds) { global_timeout_->store(seconds); }
std::uint64_t MCPManager::global_timeout() const { return global_timeout_->load(); }

async::Task<void> MCPManager::announce(std::string server_id) const {
  if (app_) co_await emit_server_status_update(*app_, *this, std::move(server_id));
}

// --- registry ---------------------------------------------------------------------------

async::Task<void> MCPManager::add_server(MCPServerConfig config) {
  LOG_DEBUG("Adding server configuration: {} ({})", config.name, config.id);
  const std::string id = config.id;
  {
    auto guard = co_await server_configs_->lock.write();
    server_configs_->map.insert_or_assign(id, std::move(config));
  }
  {
    auto guard = co_await server_states_->lock.write();
    server_states_->map.insert_or_assign(id, MCPServerState{});
  }
  LOG_DEBUG("Server config added to registry: {}", id);
}

async::Task<std::vector<MCPServerConfig>> MCPManager::get_server_configs() const {
  auto guard = co_await server_configs_->lock.read();
  std::vector<MCPServerConfig> out;
  out.reserve(server_configs_->map.size());
  for (const auto& [id, config] : server_configs_->map) out.push_back(config.clone());
  co_return out;
}

async::Task<StateMap> MCPManager::get_all_session_states() const {
  auto guard = co_await server_states_->lock.read();
  co_return server_states_->map;
}

async::Task<AllMCPServersResponse> MCPManager::get_all_servers() const {
  LOG_DEBUG("Getting all MCP servers with complete information");
  auto configs = co_await server_configs_->lock.read();
  auto states = co_await server_states_->lock.read();
  auto clients = co_await clients_->lock.read();
  AllMCPServersResponse out;
  for (const auto& [id, config] : server_configs_->map) {
    MCPServer server{config.clone(), {}};
    if (auto s = server_states_->map.find(id); s != server_states_->map.end()) server.state = s->second;
    if (auto c = clients_->map.find(id); c != clients_->map.end() && c->second.is_connected()) {
      ++out.connected_servers;
      server.state.connection_status = ConnectionStatus::Connected;
    }
    out.servers.push_back(std::move(server));
  }
  out.total_servers = out.servers.size();
  LOG_DEBUG("Retrieved {} servers, {} connected", out.total_servers, out.connected_servers);
  out.timestamp = unix_seconds(std::chrono::system_clock::now());
  co_return out;
}

async::Task<bool> MCPManager::is_server_connected(std::string server_id) const {
  auto guard = co_await clients_->lock.read();
  auto it = clients_->map.find(server_id);
  co_return it != clients_->map.end() && it->second.is_connected();
}

async::Task<std::optional<MCPClient>> MCPManager::client_for(const std::string& server_id) const {
  auto guard = co_await clients_->lock.read();
  auto it = clients_->map.find(server_id);
  if (it == clients_->map.end()) co_return std::nullopt;
  co_return it->second;
}

// --- connections ------------------------------------------------------------------------

async::Task<Result> MCPManager::connect_server(std::string server_id) {
  std::optional<MCPServerConfig> config;
  {
    auto guard = co_await server_configs_->lock.read();
    if (auto it = server_configs_->map.find(server_id); it != server_configs_->map.end()) config = it->second;
  }
  const auto not_found = [&server_id] { return MCPError(Kind::NotFound, "Server config for " + server_id + " not found"); };
  if (!config) co_return tl::unexpected(not_found());
  {
    auto guard = co_await server_states_->lock.write();
    server_states_->map[server_id].connection_status = ConnectionStatus::Connecting;
  }

  const auto timeout = server_timeout(*config, global_timeout());
  auto created = co_await MCPClient::create(config->url, timeout, options_->open_session);
  if (!created) {
    {
      auto guard = co_await server_states_->lock.write();
      if (auto it = server_states_->map.find(server_id); it != server_states_->map.end()) {
        it->second.connection_status = ConnectionStatus::Failed;
      }
    }
    LOG_ERROR("Failed to connect to server {}: {}", server_id, created.error().to_string());
    co_await announce(server_id);
    co_return tl::unexpected(MCPError(Kind::ConnectionError, created.error().to_string()));
  }

  // A removal that overtook this connect must not be left with a client nobody closes.
  bool stored = false;
  {
    auto configs = co_await server_configs_->lock.read();
    if (server_configs_->map.contains(server_id)) {
      auto clients = co_await clients_->lock.write();
      clients_->map.insert_or_assign(server_id, *created);
      stored = true;
    }
  }
  if (!stored) {
    LOG_DEBUG("Server {} was removed while connecting; closing its new session", server_id);
    co_await MCPClient::cancel(std::move(*created));
    co_return tl::unexpected(not_found());
  }
  {
    auto guard = co_await server_states_->lock.write();
    if (auto it = server_states_->map.find(server_id); it != server_states_->map.end()) {
      auto& state = it->second;
      state.connection_status = ConnectionStatus::Connected;
      state.last_connected = std::chrono::system_clock::now();
      state.reconnect_attempts = 0;
      state.server_info = created->initialize_result();
    }
  }
  if (auto fetched = co_await fetch_all_for_server(server_id); !fetched) co_return fetched;
  co_await announce(server_id);
  co_return Result{};
}

async::Task<Result> MCPManager::fetch_all_for_server(std::string server_id) {
  using namespace boost::asio::experimental::awaitable_operators;
  LOG_DEBUG("Fetching all data for server: {}", server_id);
  auto client = co_await client_for(server_id);
  if (!client) co_return tl::unexpected(MCPError(Kind::NotFound, "Server not found: " + server_id));
  if (!client->is_connected()) co_return tl::unexpected(MCPError(Kind::ConnectionError, "Server not connected"));

  auto tools_request = client->list_tools();
  auto resources_request = client->list_resources();
  auto prompts_request = client->list_prompts();
  auto all = std::move(tools_request) && std::move(resources_request) && std::move(prompts_request);
  auto [tools, resources, prompts] = co_await std::move(all);

  auto guard = co_await server_states_->lock.write();
  if (auto it = server_states_->map.find(server_id); it != server_states_->map.end()) {
    it->second.available_tools = items_of(tools, "tools");
    it->second.available_resources = items_of(resources, "resources");
    it->second.available_prompts = items_of(prompts, "prompts");
  }
  co_return Result{};
}

async::Task<Result> MCPManager::disconnect_server(std::string server_id) {
  LOG_DEBUG("Disconnecting from server: {}", server_id);
  std::optional<MCPClient> removed;
  {
    auto guard = co_await clients_->lock.write();
    if (auto node = clients_->map.extract(server_id)) removed.emplace(std::move(node.mapped()));
  }
  // Closed outside the lock: ending a session must not hold up every other lookup.
  if (removed) {
    auto cancelled = co_await MCPClient::cancel(std::move(*removed));
    if (!cancelled) co_return tl::unexpected(MCPError(Kind::ConnectionError, cancelled.error().to_string()));
  }
  {
    auto guard = co_await server_states_->lock.write();
    if (auto it = server_states_->map.find(server_id); it != server_states_->map.end()) {
      auto& state = it->second;
      state.connection_status = ConnectionStatus::Disconnected;
      state.server_info.reset();
      state.available_tools.clear();
      state.available_resources.clear();
      state.available_prompts.clear();
    }
  }
  co_await announce(server_id);
  co_return Result{};
}

async::Task<void> MCPManager::disconnect_all() {
  LOG_INFO("Disconnecting from all MCP servers");
  std::vector<std::string> ids;
  {
    auto guard = co_await clients_->lock.read();
    for (const auto& [id, client] : clients_->map) ids.push_back(id);
  }
  if (ids.empty()) {
    LOG_DEBUG("No servers to disconnect");
    co_return;
  }
  std::vector<async::Task<Result>> tasks;
  for (const auto& id : ids) tasks.push_back(disconnect_server(id));
  auto outcomes = co_await detail::when_all(std::move(tasks));
  std::vector<std::string> failures;
  for (const auto& outcome : outcomes) {
    if (!outcome) failures.push_back(outcome.error().debug());
  }
  if (!failures.empty()) LOG_ERROR("Some disconnections failed: [{}]", fmt::join(failures, ", "));
}

async::Task<Result> MCPManager::connect_all() {
  LOG_INFO("Connecting to all enabled MCP servers");
  std::vector<std::string> candidates;
  {
    auto guard = co_await server_configs_->lock.read();
    for (const auto& [id, config] : server_configs_->map) {
      if (!config.enabled) continue;
      if (co_await is_server_connected(id)) continue;
      candidates.push_back(id);
    }
  }
  if (candidates.empty()) {
    LOG_DEBUG("No servers to connect");
    co_return Result{};
  }
  std::int32_t connected = 0;
  for (const auto& id : candidates) {
    if (auto r = co_await connect_server(id); r) {
      ++connected;
    } else {
      LOG_ERROR("Failed to connect to server {}: {}", id, r.error().to_string());
    }
  }
  if (connected == 0) co_return tl::unexpected(MCPError(Kind::ConnectionError, "Failed to connect to any MCP servers"));
  LOG_INFO("Successfully connected to {} servers", connected);
  co_return Result{};
}

async::Task<Result> MCPManager::remove_server(std::string server_id) {
  LOG_DEBUG("Removing server: {}", server_id);
  if (auto disconnected = co_await disconnect_server(server_id); !disconnected) co_return disconnected;
  {
    auto guard = co_await server_configs_->lock.write();
    server_configs_->map.erase(server_id);
  }
  {
    auto guard = co_await server_states_->lock.write();
    server_states_->map.erase(server_id);
  }
  co_return Result{};
}

// --- requests ---------------------------------------------------------------------------

async::Task<tl::expected<Json, MCPError>> MCPManager::call_tool(std::string server_id, std::string tool_name,
                                                                std::optional<Json> arguments) {
  LOG_DEBUG("Calling tool '{}' on server '{}'", tool_name, server_id);
  auto client = co_await client_for(server_id);
  if (!client) co_return tl::unexpected(MCPError(Kind::ConfigurationError, "Server not found: " + server_id));
  auto result = co_await client->call_tool(std::move(tool_name), std::move(arguments));
  if (!result) co_return tl::unexpected(MCPError(Kind::ToolExecutionError, result.error().to_string()));
  co_return std::move(*result);
}

async::Task<tl::expected<Json, MCPError>> MCPManager::call_tool_by_name(std::string tool_name,
                                                                        std::optional<Json> arguments) {
  LOG_DEBUG("Finding and calling tool '{}' across all servers", tool_name);
  const auto snapshot = co_await get_all_servers();
  std::vector<std::string> seen;
  for (const auto& server : snapshot.servers) {
    if (server.state.connection_status != ConnectionStatus::Connected) continue;
    for (const auto& tool : server.state.available_tools) {
      const auto name = tool.value("name", std::string());
      seen.push_back(name);
      if (name == tool_name) co_return co_await call_tool(server.config.id, std::move(tool_name), std::move(arguments));
    }
  }
  const auto message = fmt::format("Tool '{}' not found. Available tools: {}", tool_name, fmt::join(seen, ", "));
  LOG_ERROR("Tool not found: {}", message);
  co_return tl::unexpected(MCPError(Kind::ToolExecutionError, message));
}

async::Task<tl::expected<Json, MCPError>> MCPManager::get_prompt(std::string server_id, std::string prompt_name,
                                                                 std::optional<Json> arguments) {
  LOG_DEBUG("Getting prompt '{}' from server '{}'", prompt_name, server_id);
  auto client = co_await client_for(server_id);
  if (!client) co_return tl::unexpected(MCPError(Kind::ConfigurationError, "Server not found: " + server_id));
  auto result = co_await client->get_prompt(std::move(prompt_name), std::move(arguments));
  if (!result) co_return tl::unexpected(MCPError(Kind::ResourceError, result.error().to_string()));
  co_return std::move(*result);
}

async::Task<tl::expected<Json, MCPError>> MCPManager::read_resource(std::string server_id, std::string uri) {
  LOG_DEBUG("Reading resource '{}' from server '{}'", uri, server_id);
  auto client = co_await client_for(server_id);
  if (!client) co_return tl::unexpected(MCPError(Kind::ConfigurationError, "Server not found: " + server_id));
  auto result = co_await client->get_resource(std::move(uri));
  if (!result) co_return tl::unexpected(MCPError(Kind::ResourceError, result.error().to_string()));
  co_return std::move(*result);
}

async::Task<std::vector<std::pair<std::string, bool>>> MCPManager::health_check_all() {
  std::vector<std::pair<std::string, MCPClient>> live;
  {
    auto guard = co_await clients_->lock.read();
    for (const auto& [id, client] : clients_->map) live.emplace_back(id, client);
  }
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [id, client] : live) out.emplace_back(id, co_await client.health_check());
  co_return out;
}

}  // namespace velkin::mcp
