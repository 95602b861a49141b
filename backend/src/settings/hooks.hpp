#pragma once
// What the settings commands need from services built elsewhere. The set-up hook
// registers one `ServiceHooks` in the state registry once those services exist; a
// command that finds no hooks (or an empty one) reports the service as unavailable.

#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "errors/backend_error.hpp"
#include "framework/app_handle.hpp"

namespace velkin::settings {

struct ServiceHooks {
  // Rebuilds the language-model service from the saved settings; takes the settings
  // lock itself, so it is called with the lock released.
  std::function<async::Task<tl::expected<void, std::string>>(framework::AppHandle&)> reinitialize_llm;
  // Hides the agreement window, then shows and focuses the launcher window, but only once
  // the settings hold the agreement as accepted: else it fails and changes nothing.
  std::function<async::Task<tl::expected<void, errors::BackendError>>(framework::AppHandle&)> close_eula_window;
};

}  // namespace velkin::settings
