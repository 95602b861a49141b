// The MCP client manager's start-up steps, as the shell calls them.
#include "lib/services.hpp"
#include "mcp/startup.hpp"

namespace velkin::lib {

namespace {

using Outcome = tl::expected<void, std::string>;

// Everything by value: the frames own what they use.
async::Task<Outcome> initialize_step(std::shared_ptr<mcp::MCPAppState> mcp_state,
                                     std::shared_ptr<settings::SettingsState> settings_state,
                                     mcp::MCPServerConfig builtin) {
  // A state missing from the registry becomes an error text here, because the call below
  // dereferences both pointers. Awaiting that call keeps this frame, and so its shares of the
  // states, alive until it ends.
  if (!mcp_state) co_return tl::unexpected(std::string("MCP state not available"));
  if (!settings_state) co_return tl::unexpected(std::string("Settings manager not available"));
  co_return co_await mcp::initialize_mcp_from_settings(*mcp_state, *settings_state, std::move(builtin));
}

// Needs no settings state, since the changed section arrives with the event. The ticket is passed
// on unchanged.
async::Task<Outcome> update_step(std::shared_ptr<mcp::MCPAppState> mcp_state, settings::MCPSettings section,
                                 std::uint64_t ticket) {
  if (!mcp_state) co_return tl::unexpected(std::string("MCP state not available"));
  co_return co_await mcp::handle_mcp_settings_change(*mcp_state, std::move(section), ticket);
}

}  // namespace

StartupServices with_mcp_services(StartupServices services, std::optional<std::string> builtin_url) {
  auto builtin = mcp::builtin_server_config();
  // Replaces the address alone; the rest of the built-in entry stays as it was.
  if (builtin_url) builtin.url = std::move(*builtin_url);
  // The entry is captured by copy, so the step works after this function has returned. Each call
  // copies it again into the frame, which leaves the captured one intact for a later call.
  services.initialize_mcp_from_settings = [builtin](framework::AppHandle&, const dispatch::StateRegistry& states) {
    return initialize_step(states.get<mcp::MCPAppState>(), states.get<settings::SettingsState>(), builtin);
  };
  services.update_mcp_from_settings = [](framework::AppHandle&, const dispatch::StateRegistry& states,
                                         settings::MCPSettings section, std::uint64_t ticket) {
    return update_step(states.get<mcp::MCPAppState>(), std::move(section), ticket);
  };
  return services;
}

}  // namespace velkin::lib
