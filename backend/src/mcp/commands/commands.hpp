#pragma once
// The fourteen MCP commands.
//
// Each runs as a task and takes the outer lock of `MCPAppState` for reading before it
// uses the manager (so it sees a reconciliation's registry whole); commands that wait on
// the network release it before they do. A success is answered inside the `MCPResponse`
// envelope {success true, data, error null}. A failure fails the call with "Configuration error: " + the command's prefix +
// the `MCPError`'s display text; no envelope with success false is sent.
//
//   mcp_add_server {config}              "Server added successfully"
//   mcp_update_server {serverId, config} "Server updated successfully"
//   mcp_remove_server {serverId}         "Server removed successfully"   "Failed to remove server: "
//   mcp_get_servers                      list of MCPServerConfig
//   mcp_get_all_servers                  AllMCPServersResponse
//   mcp_get_session_states               server id -> MCPServerState
//   mcp_connect_server {serverId}        "Connected successfully"         "Failed to connect: "
//   mcp_disconnect_server {serverId}     "Disconnected successfully"      "Failed to disconnect: "
//   mcp_connect_all                      "Connected to all servers"       "Failed to connect to all servers: "
//   mcp_disconnect_all                   "Disconnected from all servers"
//   mcp_call_tool {toolName, arguments, serverId?}   CallToolResult   "Failed to call tool '<name>': "
//   mcp_read_resource {serverId, uri}                ReadResourceResult "Failed to read resource '<uri>': "
//   mcp_get_prompt {serverId, promptName, arguments} GetPromptResult  "Failed to get prompt '<name>': "
//   mcp_health_check                     server id -> boolean
//
// Log lines use the target "velkin_lib::mcp::commands"; names, ids and URIs from the caller
// are clipped in them and in the error texts.

#include "dispatch/command.hpp"

namespace velkin::mcp {

void register_commands(dispatch::CommandTable& table);

}  // namespace velkin::mcp
