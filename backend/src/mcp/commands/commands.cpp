/*
 * Exposes the MCP manager to the command table as named asynchronous commands. A call brings its
 * arguments and the shared state, passes the state's outer lock, runs one manager operation and
 * ends as an `MCPResponse` or a `BackendError`. Some commands keep the read lock until they
 * return; those that may wait on a server release it before calling the manager. Registration at
 * the end ties command names and argument keys to the functions, so its order and types must agree
 * with their signatures.
 */
#include "mcp/commands/commands.hpp"

#include <fmt/format.h>

#include "mcp/response.hpp"
#include "mcp/state.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::mcp {

namespace commands {
inline constexpr std::string_view kLogTarget = "velkin_lib::mcp::commands";

using errors::BackendError;
using Reply = tl::expected<MCPResponse, BackendError>;
using StatePtr = std::shared_ptr<MCPAppState>;
using utils::clip_for_log;

// The outer lock orders a command after a reconciliation that is rewriting the registry.
// Commands that wait on the network pass it and go on without it: a lock held across a
// network wait would stall every writer, and behind a waiting writer every other command.
async::Task<void> after_registry_changes(MCPAppState& state) { auto hold = co_await state.lock().read(); }

// Whatever kind the MCP error has, the caller gets a configuration error; the prefix tells which
// operation failed.
BackendError failure(std::string_view prefix, const MCPError& e) {
  return BackendError::configuration(std::string(prefix) + e.to_string());
}

Json configs_json(const std::vector<MCPServerConfig>& configs) {
  // Starting from an array makes an empty registry come out as [] and not as null.
  Json out = Json::array();
  for (const auto& c : configs) out.push_back(c.to_json());
  return out;
}

Json object_of(const json::JsonMap& map) {
  // Starting from an object makes an empty map come out as {}, which `call_tool` and `get_prompt`
  // rely on when they are given no arguments.
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

async::Task<Reply> add_server(MCPServerConfig config, StatePtr state) {
  LOG_INFO("Adding MCP server via command: {} ({})", clip_for_log(config.name), clip_for_log(config.id));
  // Held until the reply is returned, so a writer of the outer lock cannot run while the server is
  // being added.
  auto hold = co_await state->lock().read();
  co_await state->manager().add_server(std::move(config));
  LOG_INFO("Successfully added MCP server via command");
  co_return MCPResponse::ok("Server added successfully");
}

// `server_id` selects the entry to change and is passed apart from the config, whose own id is not
// compared with it here.
async::Task<Reply> update_server(std::string server_id, MCPServerConfig config, StatePtr state) {
  LOG_INFO("Updating MCP server via command: {} ({})", clip_for_log(config.name), clip_for_log(server_id));
  // This only waits for a writer already at work. The lock is free again afterwards and another
  // writer may start, so code below must not assume that the registry stays as it was.
  co_await after_registry_changes(*state);
  co_await state->manager().update_server(std::move(server_id), std::move(config));
  LOG_INFO("Successfully updated MCP server via command");
  co_return MCPResponse::ok("Server updated successfully");
}

async::Task<Reply> remove_server(std::string server_id, StatePtr state) {
  LOG_INFO("Removing MCP server via command: {}", clip_for_log(server_id));
  co_await after_registry_changes(*state);
  if (auto removed = co_await state->manager().remove_server(server_id); !removed) {
    LOG_ERROR("Failed to remove MCP server via command: {}", removed.error().to_string());
    // The log line above has the bare error, while the caller's copy gets the prefix as well.
    co_return tl::unexpected(failure("Failed to remove server: ", removed.error()));
  }
  LOG_INFO("Successfully removed MCP server via command");
  co_return MCPResponse::ok("Server removed successfully");
}

async::Task<Reply> get_servers(StatePtr state) {
  auto hold = co_await state->lock().read();
  // The configs are turned into JSON while the read lock is still held, so the whole reply is
  // built under it.
  co_return MCPResponse::ok(configs_json(co_await state->manager().get_server_configs()));
}

async::Task<Reply> get_all_servers(StatePtr state) {
  auto hold = co_await state->lock().read();
  co_return MCPResponse::ok((co_await state->manager().get_all_servers()).to_json());
}

async::Task<Reply> get_session_states(StatePtr state) {
  auto hold = co_await state->lock().read();
  const auto states = co_await state->manager().get_all_session_states();
  Json out = Json::object();
  // The reply is an object keyed by server id; with no sessions it is {}.
  for (const auto& [id, s] : states) out[id] = s.to_json();
  co_return MCPResponse::ok(std::move(out));
}

async::Task<Reply> connect_server(std::string server_id, StatePtr state) {
  LOG_INFO("Connecting to MCP server via command: {}", clip_for_log(server_id));
  co_await after_registry_changes(*state);
  // The id is not moved into the call because both the failure and the success log lines below use
  // it.
  if (auto connected = co_await state->manager().connect_server(server_id); !connected) {
    LOG_ERROR("Failed to connect to MCP server via command {}: {}", clip_for_log(server_id),
              connected.error().to_string());
    co_return tl::unexpected(failure("Failed to connect: ", connected.error()));
  }
  LOG_INFO("Successfully connected to MCP server via command: {}", clip_for_log(server_id));
  co_return MCPResponse::ok("Connected successfully");
}

async::Task<Reply> disconnect_server(std::string server_id, StatePtr state) {
  LOG_INFO("Disconnecting from MCP server via command: {}", clip_for_log(server_id));
  co_await after_registry_changes(*state);
  if (auto done = co_await state->manager().disconnect_server(server_id); !done) {
    LOG_ERROR("Failed to disconnect from MCP server via command {}: {}", clip_for_log(server_id),
              done.error().to_string());
    co_return tl::unexpected(failure("Failed to disconnect: ", done.error()));
  }
  LOG_INFO("Successfully disconnected from MCP server via command: {}", clip_for_log(server_id));
  co_return MCPResponse::ok("Disconnected successfully");
}

async::Task<Reply> connect_all(StatePtr state) {
  LOG_INFO("Connecting to all enabled MCP servers via command");
  co_await after_registry_changes(*state);
  // The manager gives one result for the whole batch, so a failure here carries a single error and
  // the reply does not say which servers did connect.
  if (auto done = co_await state->manager().connect_all(); !done) {
    LOG_ERROR("Failed to connect to all MCP servers: {}", done.error().to_string());
    co_return tl::unexpected(failure("Failed to connect to all servers: ", done.error()));
  }
  LOG_INFO("Successfully connected to all enabled MCP servers via command");
  co_return MCPResponse::ok("Connected to all servers");
}

async::Task<Reply> disconnect_all(StatePtr state) {
  LOG_INFO("Disconnecting from all MCP servers via command");
  co_await after_registry_changes(*state);
  // Unlike `connect_all`, there is no error branch: once the manager returns, the command reports
  // success.
  co_await state->manager().disconnect_all();
  LOG_INFO("Successfully disconnected from all MCP servers via command");
  co_return MCPResponse::ok("Disconnected from all servers");
}

// Takes one of two routes: straight to the named server, or, without a server id, through the
// manager's lookup by tool name. The routes treat empty arguments differently.
async::Task<Reply> call_tool(std::string tool_name, json::JsonMap arguments, std::optional<std::string> server_id,
                             StatePtr state) {
  co_await after_registry_changes(*state);
  auto& manager = state->manager();
  // The clipped name is for logs and error text only; the manager is given `tool_name` in full.
  const auto tool = clip_for_log(tool_name);
  const auto prefix = fmt::format("Failed to call tool '{}': ", tool);
  // Tests presence, not content: an empty string as server id still takes this route and does not
  // start a lookup.
  if (server_id) {
    const auto server = clip_for_log(*server_id);
    LOG_INFO("Calling tool '{}' on server '{}' via command", tool, server);
    // With a server the object always goes out, an empty one as an empty "arguments".
    auto result = co_await manager.call_tool(*server_id, tool_name, object_of(arguments));
    if (!result) {
      LOG_ERROR("MCP tool call failed for tool '{}' on server '{}': {}", tool, server, result.error().to_string());
      co_return tl::unexpected(failure(prefix, result.error()));
    }
    LOG_INFO("Successfully executed tool '{}' on server '{}'", tool, server);
    // Only the manager's error was tested; the tool's result goes back unread, so an isError flag
    // inside it does not make the command fail.
    co_return MCPResponse::ok(std::move(*result));
  }
  LOG_INFO("Auto-discovering server for tool '{}' via command", tool);
  std::optional<Json> args;
  // Here an empty map leaves the arguments absent, where the route above sends {}. For example,
  // {"a": 1} is passed on as that object, but {} as no value at all.
  if (!arguments.empty()) args = object_of(arguments);
  auto result = co_await manager.call_tool_by_name(tool_name, std::move(args));
  if (!result) {
    LOG_ERROR("Tool execution failed for '{}': {}", tool, result.error().to_string());
    co_return tl::unexpected(failure(prefix, result.error()));
  }
  LOG_INFO("Successfully executed tool '{}' (auto-discovered)", tool);
  co_return MCPResponse::ok(std::move(*result));
}

async::Task<Reply> read_resource(StatePtr state, std::string server_id, std::string uri) {
  co_await after_registry_changes(*state);
  // `uri` is kept, not moved, because the error message below quotes it; the server id is not
  // needed again.
  auto result = co_await state->manager().read_resource(std::move(server_id), uri);
  if (!result) {
    LOG_ERROR("MCP read resource failed: {}", result.error().to_string());
    co_return tl::unexpected(failure(fmt::format("Failed to read resource '{}': ", clip_for_log(uri)), result.error()));
  }
  co_return MCPResponse::ok(std::move(*result));
}

async::Task<Reply> get_prompt(StatePtr state, std::string server_id, std::string prompt_name, json::JsonMap arguments) {
  co_await after_registry_changes(*state);
  // The arguments go out as an object even when empty, as in the direct route of `call_tool`.
  auto result = co_await state->manager().get_prompt(std::move(server_id), prompt_name, object_of(arguments));
  if (!result) {
    LOG_ERROR("MCP get prompt failed: {}", result.error().to_string());
    co_return tl::unexpected(
        failure(fmt::format("Failed to get prompt '{}': ", clip_for_log(prompt_name)), result.error()));
  }
  co_return MCPResponse::ok(std::move(*result));
}

async::Task<Reply> health_check(StatePtr state) {
  co_await after_registry_changes(*state);
  const auto health = co_await state->manager().health_check_all();
  Json out = Json::object();
  // Each server id maps to true or false. An unhealthy server is a normal entry in a successful
  // reply, not a failure of the command.
  for (const auto& [id, healthy] : health) out[id] = healthy;
  co_return MCPResponse::ok(std::move(out));
}

}  // namespace commands

// Each entry lists its argument sources in the order of the function's parameters, and the quoted
// keys are the names under which callers send the values. Renaming a key or a command changes what
// callers must send; changing a signature means changing its entry too.
void register_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::opt;
  // Makes a fresh state source for each entry, so the state's type and key are written in one
  // place.
  const auto state = [] { return dispatch::state<MCPAppState>("state"); };
  table.add_task("mcp_add_server", &commands::add_server, arg<MCPServerConfig>("config"), state());
  table.add_task("mcp_update_server", &commands::update_server, arg<std::string>("serverId"),
                 arg<MCPServerConfig>("config"), state());
  table.add_task("mcp_remove_server", &commands::remove_server, arg<std::string>("serverId"), state());
  table.add_task("mcp_get_servers", &commands::get_servers, state());
  table.add_task("mcp_get_all_servers", &commands::get_all_servers, state());
  table.add_task("mcp_get_session_states", &commands::get_session_states, state());
  table.add_task("mcp_connect_server", &commands::connect_server, arg<std::string>("serverId"), state());
  table.add_task("mcp_disconnect_server", &commands::disconnect_server, arg<std::string>("serverId"), state());
  table.add_task("mcp_connect_all", &commands::connect_all, state());
  table.add_task("mcp_disconnect_all", &commands::disconnect_all, state());
  // `serverId` uses `opt` to match the std::optional parameter; leaving it out is what selects the
  // lookup by tool name.
  table.add_task("mcp_call_tool", &commands::call_tool, arg<std::string>("toolName"), arg<json::JsonMap>("arguments"),
                 opt<std::string>("serverId"), state());
  // The state comes first here and in the prompt entry below, because those two functions take it
  // as their first parameter.
  table.add_task("mcp_read_resource", &commands::read_resource, state(), arg<std::string>("serverId"),
                 arg<std::string>("uri"));
  table.add_task("mcp_get_prompt", &commands::get_prompt, state(), arg<std::string>("serverId"),
                 arg<std::string>("promptName"), arg<json::JsonMap>("arguments"));
  table.add_task("mcp_health_check", &commands::health_check, state());
}

}  // namespace velkin::mcp
