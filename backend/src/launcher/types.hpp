#pragma once
// The launcher's records: the requests the page sends, the replies it gets inside the
// `MCPResponse` envelope, and the tool as the launcher window shows it.
//
// JSON keys are camelCase and written in declaration order; absent optional values are
// written as null. Requests are read strictly (json::Record): unknown keys are ignored,
// a repeated key, a missing required key or a value of the wrong type fails, and the
// array of the field values in declaration order is read too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "llm/types.hpp"
#include "mcp/response.hpp"
#include "mcp/types.hpp"
#include "utils/json/decode.hpp"

namespace velkin::launcher {

inline constexpr std::string_view kLogTarget = "velkin_lib::launcher";

using json::Json;
using llm::ActionType;
using llm::AttachedFile;
using llm::ToolType;

// One suggested tool as the window shows it.
struct UITool {
  std::string name;
  std::string description;  // "" when the tool has none
  std::optional<std::string> reasoning;
  std::string mcp_source;  // the server configuration's name
  std::string server_id;
  ToolType tool_type = ToolType::Unknown;
  ActionType action_type = ActionType::Do;
  // Single precision, written in its shortest form (0.85f as 0.85); not finite as null.
  std::optional<float> confidence;
  std::optional<json::JsonMap> suggested_parameters;

  Json to_json() const;
  friend bool operator==(const UITool&, const UITool&) = default;
};

// The `request` of `launcher_get_suggestions`.
struct ToolSuggestionRequest {
  std::string user_input;                     // userInput
  std::vector<AttachedFile> attached_files;   // attachedFiles, required (may be empty)
  std::optional<std::uint64_t> max_suggestions;  // maxSuggestions; null is absent
  std::optional<float> min_confidence;           // minConfidence; null is absent
};

struct ToolSuggestionResponse {
  std::vector<UITool> tools;
  std::optional<std::string> suggestion_summary;  // the model's whole reply; null from the local search
  std::uint64_t total_available_tools = 0;        // cached tools of every server of the snapshot
  bool llm_enabled = false;
  // The model was asked and failed (no context, an error, its time limit): the tools are
  // the local search's instead. False when the model answered or was never asked.
  bool llm_fallback = false;

  Json to_json() const;
};

// The `request` of `launcher_execute_tool`.
struct ToolExecutionRequest {
  std::string tool_name;                     // toolName
  std::string server_id;                     // serverId
  std::optional<json::JsonMap> parameters;   // absent or null: the call carries no arguments
  std::string user_query;                    // userQuery, only logged
  std::vector<AttachedFile> attached_files;  // attachedFiles, only counted
};

struct ToolExecutionResponse {
  bool success = false;
  std::optional<std::string> raw_content;        // null when the call itself failed
  std::optional<std::string> formatted_content;  // always null here
  std::optional<std::string> error_message;
  std::uint64_t execution_time_ms = 0;

  Json to_json() const;
};

// "connected", "disconnected", "connecting", "error".
enum class MCPConnectionStatus : std::uint8_t { Connected, Disconnected, Connecting, Error };
std::string_view to_string(MCPConnectionStatus status);

struct LauncherStatus {
  bool mcp_initialized = false;  // a server configuration exists (the built-in entry counts)
  MCPConnectionStatus mcp_connection_status = MCPConnectionStatus::Disconnected;
  bool llm_ok = false;
  std::uint64_t total_tools_available = 0;
  std::vector<std::string> connected_servers;

  Json to_json() const;
};

// The tool as the local search lists it: no reasoning, confidence or parameters, type
// "unknown", action "do". `tool` must have a string name (llm::mcp_tool_name).
UITool convert_mcp_tool_to_ui_tool(const Json& tool, const mcp::MCPServer& server);

// The envelope of a launcher command's outcome: the value with success, or the error
// logged and answered as "<operation> failed: <message>".
mcp::MCPResponse handle_error(std::string_view operation, tl::expected<Json, std::string> result);

// The sum of the lengths of the servers' cached tool lists.
std::uint64_t count_tools(const std::vector<mcp::MCPServer>& servers);

}  // namespace velkin::launcher

namespace velkin::json {

template <>
struct Decoder<launcher::ToolSuggestionRequest> {
  static tl::expected<launcher::ToolSuggestionRequest, Error> decode(const Value& v);
};

template <>
struct Decoder<launcher::ToolExecutionRequest> {
  static tl::expected<launcher::ToolExecutionRequest, Error> decode(const Value& v);
};

}  // namespace velkin::json
