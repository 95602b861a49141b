#pragma once
// The start-up steps of services that live in other modules, as the start-up tasks call
// them. The shell fills what exists; a step left empty fails with "<service> is not
// available", which its task logs like any other failure before going on.

#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "errors/backend_error.hpp"
#include "framework/app_handle.hpp"
#include "settings/types.hpp"

namespace velkin::lib {

struct StartupServices {
  using Step = std::function<async::Task<tl::expected<void, std::string>>(framework::AppHandle&)>;
  using WindowStep = std::function<tl::expected<void, errors::BackendError>(framework::AppHandle&)>;

  Step initialize_app_launcher_mcp;
  Step initialize_mcp_from_settings;
  Step initialize_llm_from_settings;
  // The MCP listener's resynchronisation with a new `mcp` section.
  std::function<async::Task<tl::expected<void, std::string>>(framework::AppHandle&, settings::MCPSettings)>
      update_mcp_from_settings;

  WindowStep setup_system_tray;
  WindowStep configure_app_behavior;
  WindowStep setup_default_global_shortcut;
};

}  // namespace velkin::lib
