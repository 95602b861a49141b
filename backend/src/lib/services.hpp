#pragma once
// The start-up steps of services that live in other modules, as the start-up tasks call
// them. The shell fills what exists; a step left empty fails with "<service> is not
// available", which its task logs like any other failure before going on.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "app_run/server/state.hpp"
#include "async/runtime.hpp"
#include "dispatch/state_registry.hpp"
#include "errors/backend_error.hpp"
#include "framework/app_handle.hpp"
#include "settings/types.hpp"

namespace velkin::lib {

// How the catalogue is set up: where discovery looks, its pace, and the port of the
// built-in MCP server. Tests give fixture folders and a port of their own.
struct AppRunSetup {
  std::optional<app_run::DiscoverySources> sources;  // absent: the platform's folders
  app_run::DiscoveryTimings timings;
  std::uint16_t server_port = app_run::kDefaultServerPort;
};

struct StartupServices {
  using Step = std::function<async::Task<tl::expected<void, std::string>>(framework::AppHandle&)>;
  // A step of the windows-and-system task, on the main thread; it finds the shared states it
  // needs (the window manager) in the registry. Its error is the display text the task logs.
  using WindowStep = std::function<tl::expected<void, std::string>(framework::AppHandle&, const dispatch::StateRegistry&)>;

  // A step that finds its states in the registry.
  using StateStep =
      std::function<async::Task<tl::expected<void, std::string>>(framework::AppHandle&, const dispatch::StateRegistry&)>;

  AppRunSetup app_run;
  StateStep initialize_app_launcher_mcp;
  StateStep initialize_mcp_from_settings;
  // Also what the settings store runs after a change of `llm.models`.
  StateStep initialize_llm_from_settings;
  // The MCP listener's resynchronisation with a new `mcp` section; `ticket` was taken when
  // the event arrived, so that payloads are applied in the order they were sent.
  std::function<async::Task<tl::expected<void, std::string>>(framework::AppHandle&, const dispatch::StateRegistry&,
                                                             settings::MCPSettings, std::uint64_t ticket)>
      update_mcp_from_settings;

  WindowStep setup_system_tray;
  WindowStep configure_app_behavior;
  WindowStep setup_default_global_shortcut;
};

// `services` with the MCP steps filled by the MCP client manager's own. `builtin_url`: the
// event stream of the built-in launcher server (absent: the address it listens on).
StartupServices with_mcp_services(StartupServices services, std::optional<std::string> builtin_url = std::nullopt);

// `services` with the launcher-server start-up filled: the built-in MCP server on
// `services.app_run.server_port`, the discovery tasks, and the MCP client manager's
// immediate reconnect pass.
StartupServices with_app_run_services(StartupServices services);

// `services` with the model start-up filled by the language-model service's own.
StartupServices with_llm_services(StartupServices services);

// `services` with the desktop-integration steps filled: the tray, the activation policy and
// the default global shortcut.
StartupServices with_system_services(StartupServices services);

}  // namespace velkin::lib
