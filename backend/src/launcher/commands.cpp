/*
 * Binds the four launcher command names to their handler coroutines and pairs each handler
 * parameter with the key it is filled from.
 */
#include "launcher/commands.hpp"

#include "launcher/execution.hpp"
#include "launcher/suggestions.hpp"

namespace velkin::launcher {

void register_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::state;
  // The descriptors stand in the order of the handler's parameters: the request, then the MCP,
  // language-model and launcher states. The other three handlers take no launcher state.
  table.add_task("launcher_get_suggestions", &get_suggestions, arg<ToolSuggestionRequest>("request"),
                 state<mcp::MCPAppState>("mcpState"), state<llm::LLMAppState>("llmState"),
                 state<LauncherState>("launcherState"));
  table.add_task("launcher_execute_tool", &execute_tool, arg<ToolExecutionRequest>("request"),
                 state<mcp::MCPAppState>("mcpState"), state<llm::LLMAppState>("llmState"));
  table.add_task("launcher_refresh_tools", &refresh_tools, state<mcp::MCPAppState>("mcpState"),
                 state<llm::LLMAppState>("llmState"));
  table.add_task("launcher_get_status", &get_status, state<mcp::MCPAppState>("mcpState"),
                 state<llm::LLMAppState>("llmState"));
}

}  // namespace velkin::launcher
