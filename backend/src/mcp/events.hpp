#pragma once
// The status event of the MCP client manager.

#include <string>

#include "async/runtime.hpp"
#include "framework/app_handle.hpp"

namespace velkin::mcp {

class MCPManager;

inline constexpr std::string_view kServerStatusEvent = "mcp-server-status-changed";

// Emits "mcp-server-status-changed" to every window and listener with the snapshot of
// all servers (`MCPManager::get_all_servers`). `server_id` names the server whose change
// prompted it; the payload always covers every server. A failed emission is dropped
// without a word: it changes nothing and reaches no caller.
async::Task<void> emit_server_status_update(framework::AppHandle& app, const MCPManager& manager,
                                            std::string server_id);

}  // namespace velkin::mcp
