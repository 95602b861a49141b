#include "lib/services.hpp"
#include "system/os/macos/activation.hpp"
#include "system/shortcuts/shortcuts.hpp"
#include "system/tray/tray.hpp"

namespace velkin::lib {

StartupServices with_system_services(StartupServices services) {
  services.setup_system_tray = &system::tray::setup_system_tray;
  services.configure_app_behavior = &system::os::macos::configure_app_behavior;
  services.setup_default_global_shortcut = [](framework::AppHandle& app) -> tl::expected<void, std::string> {
    return system::shortcuts::setup_default_global_shortcut(app).map_error(
        [](const errors::BackendError& e) { return e.to_string(); });
  };
  return services;
}

}  // namespace velkin::lib
