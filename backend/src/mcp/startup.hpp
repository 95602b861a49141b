#pragma once
// The shell's two MCP steps: filling the manager from the settings at start-up, and
// bringing it in line with a changed `mcp` section. Both hold the outer lock of
// `MCPAppState` for writing while they change the registry, and release it before they
// connect, disconnect or emit: no lock is held across a network wait, so every command
// answers while servers connect. Results of connections whose configuration changed
// meanwhile are dropped (generations, manager.hpp); every connection is bounded by its
// server's timeout.

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "mcp/state.hpp"
#include "settings/state.hpp"

namespace velkin::mcp {

// Loads the settings (the settings lock only for that), then under the write lock starts
// the background tasks and registers `builtin` and every configured server that is not
// connected yet; then, when `autoConnectOnStartup` is set, connects every enabled server,
// all at once, and once all have finished logs the summary and emits the status event
// once per registered server. Errors are texts for the start-up log: "Settings manager
// not available", the load error, "Failed to connect MCP servers: " + the MCP error.
async::Task<tl::expected<void, std::string>> initialize_mcp_from_settings(
    MCPAppState& state, settings::SettingsState& settings, MCPServerConfig builtin = builtin_server_config());

// Applies `section` to the registry under the write lock, unless a payload with a later
// `ticket` (`MCPAppState::take_settings_ticket`, taken when the event arrived) has been
// applied already: then it is skipped as stale, successfully. The connection changes and
// events follow after the lock is released.
async::Task<tl::expected<void, std::string>> handle_mcp_settings_change(MCPAppState& state, MCPSettings section,
                                                                        std::uint64_t ticket);

}  // namespace velkin::mcp
