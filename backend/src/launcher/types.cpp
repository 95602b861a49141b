/*
 * Converts the launcher's records to and from JSON and holds the small helpers its commands share.
 * Replies are built key by key: a suggestion response serialises its tools through
 * UITool::to_json, and the status gets its connection text from to_string. Each request decoder
 * passes the value to a static description of the fields and returns what that reads, or its
 * error. The remaining functions turn a cached MCP tool into a UITool, wrap a command's outcome
 * and count cached tools.
 */
#include "launcher/types.hpp"

#include <cmath>

#include "llm/suggest.hpp"
#include "utils/logging.hpp"

namespace velkin::launcher {

namespace {

// Absent text becomes null, while an empty string stays an empty string, so the page can tell the
// two apart.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// An empty map gives {} and not null; the callers write null themselves when the map is absent.
Json map_json(const json::JsonMap& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

}  // namespace

Json UITool::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["description"] = description;
  out["reasoning"] = optional_text(reasoning);
  out["mcpSource"] = mcp_source;
  out["serverId"] = server_id;
  out["toolType"] = std::string(llm::to_string(tool_type));
  out["actionType"] = std::string(llm::to_string(action_type));
  // Presence is tested before the value is read. JSON has no NaN or infinity, so those become null
  // as well.
  out["confidence"] = confidence && std::isfinite(*confidence) ? json::f32_to_json(*confidence) : Json(nullptr);
  out["suggestedParameters"] = suggested_parameters ? map_json(*suggested_parameters) : Json(nullptr);
  return out;
}

Json ToolSuggestionResponse::to_json() const {
  Json list = Json::array();
  for (const auto& t : tools) list.push_back(t.to_json());
  Json out = Json::object();
  out["tools"] = std::move(list);
  out["suggestionSummary"] = optional_text(suggestion_summary);
  out["totalAvailableTools"] = total_available_tools;
  out["llmEnabled"] = llm_enabled;
  out["llmFallback"] = llm_fallback;
  return out;
}

Json ToolExecutionResponse::to_json() const {
  Json out = Json::object();
  out["success"] = success;
  out["rawContent"] = optional_text(raw_content);
  out["formattedContent"] = optional_text(formatted_content);
  out["errorMessage"] = optional_text(error_message);
  out["executionTimeMs"] = execution_time_ms;
  return out;
}

std::string_view to_string(MCPConnectionStatus status) {
  // There is no default case, so a compiler can warn when an enumerator is added without its text.
  // A value outside the enumeration reaches the last return.
  switch (status) {
    case MCPConnectionStatus::Connected:
      return "connected";
    case MCPConnectionStatus::Disconnected:
      return "disconnected";
    case MCPConnectionStatus::Connecting:
      return "connecting";
    case MCPConnectionStatus::Error:
      return "error";
  }
  return "disconnected";
}

Json LauncherStatus::to_json() const {
  Json out = Json::object();
  out["mcpInitialized"] = mcp_initialized;
  out["mcpConnectionStatus"] = std::string(to_string(mcp_connection_status));
  out["llmOk"] = llm_ok;
  out["totalToolsAvailable"] = total_tools_available;
  out["connectedServers"] = connected_servers;
  return out;
}

// A missing name or description leaves an empty string. The fields not set here keep the defaults
// of UITool.
UITool convert_mcp_tool_to_ui_tool(const Json& tool, const mcp::MCPServer& server) {
  UITool out;
  if (const auto* name = llm::mcp_tool_name(tool)) out.name = *name;
  LOG_TRACE("Converting MCP tool to UI tool: '{}' from server '{}'", out.name, server.config.name);
  if (const auto* description = llm::mcp_tool_description(tool)) out.description = *description;
  out.mcp_source = server.config.name;
  out.server_id = server.config.id;
  return out;
}

// For example, operation "Get tools" with the error "timeout" answers "Get tools failed: timeout".
mcp::MCPResponse handle_error(std::string_view operation, tl::expected<Json, std::string> result) {
  if (result) return mcp::MCPResponse::ok(std::move(*result));
  auto message = std::string(operation) + " failed: " + result.error();
  // Logged before the move below, after which message may no longer hold its text.
  LOG_ERROR("{}", message);
  return mcp::MCPResponse::fail(std::move(message));
}

// Counts list entries, not distinct tools: lists of 3 and 4 give 7 even if a name is in both. The
// connection state is not looked at.
std::uint64_t count_tools(const std::vector<mcp::MCPServer>& servers) {
  std::uint64_t n = 0;
  for (const auto& s : servers) n += s.state.available_tools.size();
  return n;
}

}  // namespace velkin::launcher

namespace velkin::json {

tl::expected<launcher::ToolSuggestionRequest, Error> Decoder<launcher::ToolSuggestionRequest>::decode(const Value& v) {
  using T = launcher::ToolSuggestionRequest;
  // Built on the first call and reused by later ones; the language makes that first initialisation
  // thread-safe.
  static const auto record = Record<T>("struct ToolSuggestionRequest")
                                 .required("userInput", &T::user_input)
                                 .required("attachedFiles", &T::attached_files)
                                 .optional("maxSuggestions", &T::max_suggestions)
                                 .optional("minConfidence", &T::min_confidence);
  return record.read(v);
}

tl::expected<launcher::ToolExecutionRequest, Error> Decoder<launcher::ToolExecutionRequest>::decode(const Value& v) {
  using T = launcher::ToolExecutionRequest;
  // The calls follow the declaration order, so in the array form parameters is the third value and
  // userQuery the fourth.
  static const auto record = Record<T>("struct ToolExecutionRequest")
                                 .required("toolName", &T::tool_name)
                                 .required("serverId", &T::server_id)
                                 .optional("parameters", &T::parameters)
                                 .required("userQuery", &T::user_query)
                                 .required("attachedFiles", &T::attached_files);
  return record.read(v);
}

}  // namespace velkin::json
