/*
 * Fills the three desktop steps of StartupServices with lambdas and leaves its other steps as they
 * came in. Nothing touches the desktop here; the work happens when a start-up task later calls a
 * step with the app handle and the state registry.
 */
#include "lib/services.hpp"
#include "system/os/macos/activation.hpp"
#include "system/shortcuts/shortcuts.hpp"
#include "system/tray/tray.hpp"
#include "window/manager.hpp"

namespace velkin::lib {

using dispatch::StateRegistry;

StartupServices with_system_services(StartupServices services) {
  services.setup_system_tray = [](framework::AppHandle& app, const StateRegistry& states) -> tl::expected<void, std::string> {
    auto windows = states.get<window::WindowManager>();
    // A missing window manager becomes the step's error text, so the tray code is not called
    // without one.
    if (!windows) return tl::unexpected(std::string("Window manager is not available"));
    return system::tray::setup_system_tray(app, std::move(windows));
  };
  services.configure_app_behavior = [](framework::AppHandle& app, const StateRegistry&) {
    return system::os::macos::configure_app_behavior(app);
  };
  services.setup_default_global_shortcut = [](framework::AppHandle& app,
                                              const StateRegistry& states) -> tl::expected<void, std::string> {
    auto windows = states.get<window::WindowManager>();
    if (!windows) return tl::unexpected(std::string("Window manager is not available"));
    // The step's error type is plain text, so the BackendError is converted here.
    return system::shortcuts::setup_default_global_shortcut(app, std::move(windows)).map_error(
        [](const errors::BackendError& e) { return e.to_string(); });
  };
  return services;
}

}  // namespace velkin::lib
