/*
 * Turns cached MCP tool descriptions into the list a model is shown, and runs one analysis request
 * against a provider. Cached tools are raw JSON, so each member is checked for its type before it
 * is copied, and a string name is the one thing a tool must have to be listed. The analysis half
 * keeps no state: it takes its request and context by value and moves their parts on to the
 * provider.
 */
#include "llm/suggest.hpp"

#include "llm/providers/http_client.hpp"
#include "llm/providers/provider.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::llm {

namespace {
inline constexpr std::string_view kLogTarget = "velkin_lib::launcher::tools";

// Returns a pointer into `tool`, valid only while that value lives unchanged. A missing key, a
// value of another type such as {"name": 5}, and a tool that is not an object all give nullptr.
const std::string* string_member(const json::Json& tool, const char* key) {
  if (!tool.is_object()) return nullptr;
  const auto it = tool.find(key);
  return it != tool.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

const std::string* mcp_tool_name(const json::Json& tool) { return string_member(tool, "name"); }
const std::string* mcp_tool_description(const json::Json& tool) { return string_member(tool, "description"); }

AvailableToolInfo available_tool_info(const mcp::MCPServer& server, const json::Json& tool) {
  AvailableToolInfo info;
  if (const auto* name = mcp_tool_name(tool)) info.name = *name;
  if (const auto* description = mcp_tool_description(tool)) info.description = *description;
  info.server_id = server.config.id;
  info.server_name = server.config.name;
  // The keys read here are camelCase, as MCP spells them; `AvailableToolInfo::to_json` writes them
  // as input_schema and output_schema.
  if (const auto it = tool.find("inputSchema"); it != tool.end() && it->is_object()) info.input_schema = *it;
  if (const auto it = tool.find("outputSchema"); it != tool.end() && it->is_object()) info.output_schema = *it;
  return info;
}

std::vector<AvailableToolInfo> available_tools(const std::vector<mcp::MCPServer>& servers) {
  std::vector<AvailableToolInfo> out;
  for (const auto& server : servers) {
    for (const auto& tool : server.state.available_tools) {
      // The check also establishes that the tool is an object. Equal names on two servers give two
      // entries, told apart by `server_id`.
      if (mcp_tool_name(tool) != nullptr) out.push_back(available_tool_info(server, tool));
    }
  }
  return out;
}

async::Task<tl::expected<ToolAnalysisResponse, LLMError>> suggest(ToolAnalysisRequest request, LLMContext context) {
  // Logged before the call because `request` and `context.model` are moved from below.
  LOG_INFO("Starting tool analysis for input: '{}' ({} tools available)", utils::clip_for_log(request.user_input),
           request.available_tools.size());
  LOG_DEBUG("Using provider: {}, model: {}", context.model.provider_type(), context.model.model_name());
  const auto provider = create_provider(context.model.provider);
  LOG_DEBUG("Calling provider with timeout: {} seconds", context.request_timeout);
  // Each argument takes a different member of `context`, so moving some of them does not disturb
  // the plain `request_timeout` read among them.
  auto result = co_await provider->analyze_tools(std::move(request), std::move(context.model),
                                                 std::move(context.system_prompt),
                                                 std::move(context.user_prompt_template), context.request_timeout,
                                                 std::move(context.conversation_history));
  if (result) {
    LOG_INFO("Tool analysis completed successfully: {} suggestions generated", result->suggestions.size());
  } else {
    LOG_ERROR("Tool analysis failed: {}", error_for_log(result.error()));
  }
  co_return result;
}

}  // namespace velkin::llm
