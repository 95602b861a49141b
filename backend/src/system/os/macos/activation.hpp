#pragma once
// The application's own activation policy: on macOS the launcher runs as an accessory, with
// no Dock icon and no menu bar of its own, its windows still shown and focused. Desktops
// without activation policies have nothing to set.

#include <string>

#include <tl/expected.hpp>

#include "framework/app_handle.hpp"

namespace velkin::system::os::macos {

// Asks the framework for the accessory policy. Fails with the framework's error text,
// unchanged and not logged (the start-up task logs it). Called once, at start-up.
tl::expected<void, std::string> configure_app_behavior(framework::AppHandle& app);

}  // namespace velkin::system::os::macos
