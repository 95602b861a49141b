/*
 * Runs one MCP tool and reports the outcome, and answers two queries about the servers and their
 * cached tools. Each handler gathers what it needs from the client manager inside a scope that
 * holds the MCP read lock, then builds its envelope after the scope has released it. Results leave
 * the locked scope through a local declared before it. Request text and errors pass through a
 * clipping helper before they are logged.
 */
#include "launcher/execution.hpp"

#include <chrono>

#include <fmt/format.h>

#include "errors/debug.hpp"
#include "utils/json/write.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::launcher {

namespace {

// Rebuilds the map as one JSON object so that redaction sees keys together with their values.
// Redaction runs on that structure before it is dumped and clipped, so the clipped text comes from
// redacted data only.
std::string debug_parameters(const std::optional<json::JsonMap>& parameters) {
  return errors::debug_optional(parameters, [](const json::JsonMap& map) {
    Json object = Json::object();
    for (const auto& [k, v] : map) object[k] = v;
    return utils::clip_for_log(json::dump_compact(json::redact_secrets(object)));
  });
}

}  // namespace

// Both ways of having no content, a result that is not an object and an object without the key,
// end at the same `end()` iterator and give "[]". For example, {"content":[1]} gives "[1]" and
// {"isError":false} gives "[]".
std::string render_content(const Json& result) {
  const auto content = result.is_object() ? result.find("content") : result.end();
  return json::dump_compact(content != result.end() ? *content : Json::array());
}

async::Task<mcp::MCPResponse> execute_tool(ToolExecutionRequest request, std::shared_ptr<mcp::MCPAppState> mcp_state,
                                           std::shared_ptr<llm::LLMAppState>) {
  // The clipped name is for log lines only; the call below sends the full `request.tool_name`.
  const auto tool = utils::clip_for_log(request.tool_name);
  LOG_INFO("Executing tool: '{}' on server '{}'", tool, utils::clip_for_log(request.server_id));
  LOG_DEBUG("Parameters: {}, query: '{}', attached_files: {}", debug_parameters(request.parameters),
            utils::clip_for_log(request.user_query), request.attached_files.size());
  const auto started = std::chrono::steady_clock::now();

  ToolExecutionResponse response;
  {
    auto hold = co_await mcp_state->lock().read();
    // Absent parameters stay an empty optional, while an empty map becomes an empty object. The
    // manager can tell the two apart, although the log line shows 0 for both.
    std::optional<Json> arguments;
    if (request.parameters) {
      arguments = Json::object();
      // The values are moved out of the request, so its parameters must not be read after this
      // loop. The debug line that prints them therefore comes earlier.
      for (auto& [k, v] : *request.parameters) (*arguments)[k] = std::move(v);
    }
    LOG_DEBUG("Prepared tool input: name='{}', args count={}", tool, arguments ? arguments->size() : 0);
    auto result = co_await mcp_state->manager().call_tool(request.server_id, request.tool_name, std::move(arguments));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    // Set before the branches so that all three outcomes carry the time.
    response.execution_time_ms = ms;
    if (!result) {
      const auto error = result.error().to_string();
      LOG_ERROR("Tool execution failed: {} (took {}ms)", utils::clip_for_log(error), ms);
      response.error_message = utils::clip_for_page("Tool execution failed: " + error);
    } else if (const auto flag = result->find("isError"); flag != result->end() && *flag == true) {
      // An `isError` that is absent or false does not come here but counts as success. The content
      // is kept in this case because it is the tool's own account of what went wrong.
      response.raw_content = render_content(*result);
      LOG_WARN("Tool execution returned error (took {}ms)", ms);
      response.error_message = "Tool execution failed";
    } else {
      response.raw_content = render_content(*result);
      LOG_DEBUG("Tool execution successful in {}ms, content length: {}", ms, response.raw_content->size());
      LOG_INFO("Tool '{}' executed successfully in {}ms", tool, ms);
      response.success = true;
    }
  }
  co_return mcp::MCPResponse::ok(response.to_json());
}

async::Task<mcp::MCPResponse> get_status(std::shared_ptr<mcp::MCPAppState> mcp_state,
                                         std::shared_ptr<llm::LLMAppState> llm_state) {
  LOG_DEBUG("Getting launcher status");
  LauncherStatus status;
  {
    // Configurations, session states and tools are all read under this one hold.
    auto hold = co_await mcp_state->lock().read();
    auto& manager = mcp_state->manager();
    const auto configs = co_await manager.get_server_configs();
    const auto states = co_await manager.get_all_session_states();
    LOG_DEBUG("MCP servers configured: {}, session states: {}", configs.size(), states.size());
    for (const auto& [id, state] : states) {
      // These are server ids, the keys of the state map, not display names.
      if (state.connection_status == mcp::ConnectionStatus::Connected) status.connected_servers.push_back(id);
    }
    const auto snapshot = co_await manager.get_all_servers();
    status.total_tools_available = count_tools(snapshot.servers);
    LOG_DEBUG("Retrieved {} tools from {} servers", status.total_tools_available, snapshot.servers.size());
    status.llm_ok = co_await llm_state->service()->is_ok();
    // One configured server is enough, connected or not. With two configured and none connected,
    // this is true while the connection status below is Disconnected.
    status.mcp_initialized = !configs.empty();
  }
  status.mcp_connection_status =
      status.connected_servers.empty() ? MCPConnectionStatus::Disconnected : MCPConnectionStatus::Connected;
  LOG_INFO("Launcher status: MCP={}, LLM={}, tools={}, servers={}", status.mcp_initialized, status.llm_ok,
           status.total_tools_available, status.connected_servers.size());
  LOG_TRACE("Connected servers: {}", errors::debug_quote_list(status.connected_servers));
  co_return mcp::MCPResponse::ok(status.to_json());
}

async::Task<mcp::MCPResponse> refresh_tools(std::shared_ptr<mcp::MCPAppState> mcp_state,
                                            std::shared_ptr<llm::LLMAppState>) {
  LOG_INFO("Refreshing available tools");
  std::vector<mcp::MCPServer> servers;
  {
    auto hold = co_await mcp_state->lock().read();
    auto snapshot = co_await mcp_state->manager().get_all_servers();
    // Moving the list out lets the counting and logging below run without the lock.
    servers = std::move(snapshot.servers);
  }
  const auto total = count_tools(servers);
  LOG_INFO("Tools refreshed: {} tools available from {} servers", total, servers.size());
  // The parameter is a reference, so the view points into the element of `servers` and not into a
  // temporary copy.
  const auto name_of = [](const mcp::MCPServer& s) -> std::string_view { return s.config.name; };
  LOG_DEBUG("Refreshed servers: {}", errors::debug_quote_list(servers, name_of));
  // The helper is handed a plain value here, the count, which becomes the reply's data.
  co_return handle_error("Tool refresh", Json(total));
}

}  // namespace velkin::launcher
