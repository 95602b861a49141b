#pragma once
// The launcher's tool run and its two status queries. All three answer inside the
// `MCPResponse` envelope and change nothing.
//
// `execute_tool` holds the MCP client manager for reading across the tool call, which the
// manager bounds by the server's `timeoutSeconds` (else the global timeout, else 30 s),
// and reports the outcome in `data` with the envelope's success true:
//   call failed      success false, rawContent null, "Tool execution failed: <MCPError>"
//   isError true     success false, rawContent the content, "Tool execution failed"
//   otherwise        success true, rawContent the content, errorMessage null
// rawContent is the result's "content" list as compact JSON (every item, every field);
// executionTimeMs is measured on the monotonic clock from before the lock is taken.
//
// `get_status` counts configurations, connected session states and cached tools; and
// `refresh_tools` answers the number of cached tools (no server is asked again).

#include <memory>

#include "async/runtime.hpp"
#include "launcher/types.hpp"
#include "llm/state.hpp"
#include "mcp/state.hpp"

namespace velkin::launcher {

// The result's content list as rawContent shows it.
std::string render_content(const Json& result);

async::Task<mcp::MCPResponse> execute_tool(ToolExecutionRequest request, std::shared_ptr<mcp::MCPAppState> mcp_state,
                                           std::shared_ptr<llm::LLMAppState> llm_state);
async::Task<mcp::MCPResponse> get_status(std::shared_ptr<mcp::MCPAppState> mcp_state,
                                         std::shared_ptr<llm::LLMAppState> llm_state);
async::Task<mcp::MCPResponse> refresh_tools(std::shared_ptr<mcp::MCPAppState> mcp_state,
                                            std::shared_ptr<llm::LLMAppState> llm_state);

}  // namespace velkin::launcher
