#pragma once
// The catalogue's commands. Each runs as a task and answers with its plain JSON result
// (no MCPResponse envelope); a failure is a BackendError sent as its display text.
//
//   server:    start_app_launcher_mcp_server, stop_app_launcher_mcp_server,
//              is_app_launcher_mcp_running, get_app_launcher_mcp_stats
//   registry:  get_apps, get_app {appId}, get_app_stats, convert_apps_to_mcp_tools,
//              initialize_app_launcher_mcp_with_apps
//   discovery: discover_apps, refresh_apps, is_app_discovery_running
//   launching: execute_app {appId, args?, background?}, execute_app_by_mcp_tool {toolName, arguments}
//
// Log target "velkin_lib::app_run::commands".

#include "dispatch/command.hpp"

namespace velkin::app_run {

void register_commands(dispatch::CommandTable& table);

}  // namespace velkin::app_run
