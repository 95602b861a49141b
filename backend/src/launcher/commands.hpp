#pragma once
// The launcher commands. Each runs as a task and answers inside the `MCPResponse`
// envelope; only a request that cannot be decoded fails the call itself.
//
//   launcher_get_suggestions {request: ToolSuggestionRequest}   data ToolSuggestionResponse
//   launcher_execute_tool    {request: ToolExecutionRequest}    data ToolExecutionResponse
//   launcher_refresh_tools                                      data: the cached tool count
//   launcher_get_status                                         data LauncherStatus
//
// The framework supplies `mcpState` and `llmState`, and the launcher's own state (the
// blocking pool for attached files) to the suggestions.

#include "dispatch/command.hpp"

namespace velkin::launcher {

void register_commands(dispatch::CommandTable& table);

}  // namespace velkin::launcher
