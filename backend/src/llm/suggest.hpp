#pragma once
// Tool analysis by the current model: which of the MCP tools fit a piece of user input.
//
// `suggest` makes a provider for the context's model, runs its `analyze_tools` with the
// context's prompts, history copy and request timeout (the one HTTP request's bound; no
// limit of its own) and returns its result unchanged. Nothing is kept between calls and
// the history is only read. Used by the launcher's suggestions and `llm_analyze_input`.
//
// The tool list the model is shown is built from the MCP client manager's snapshot:
// every server in snapshot order (connected or not), every cached tool in stored order.
// A cached tool whose "name" is not a string cannot be called and is left out.
//
// Log target "velkin_lib::launcher::tools".

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "llm/error.hpp"
#include "llm/types.hpp"
#include "mcp/types.hpp"

namespace velkin::llm {

// The tool's "name" when it is a string, else nullptr.
const std::string* mcp_tool_name(const json::Json& tool);
// The tool's "description" when it is a string, else nullptr.
const std::string* mcp_tool_description(const json::Json& tool);

// `tool`, one of `server`'s cached tools, as the model is shown it: description "" when
// absent, the input schema (an empty object unless it is an object), the output schema
// only when it is an object. Requires a string name (see `mcp_tool_name`).
AvailableToolInfo available_tool_info(const mcp::MCPServer& server, const json::Json& tool);
// Every callable tool of every server, in order.
std::vector<AvailableToolInfo> available_tools(const std::vector<mcp::MCPServer>& servers);

async::Task<tl::expected<ToolAnalysisResponse, LLMError>> suggest(ToolAnalysisRequest request, LLMContext context);

}  // namespace velkin::llm
