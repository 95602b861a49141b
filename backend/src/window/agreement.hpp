#pragma once
// The one way through the launcher gate after start-up: leaving the agreement window for the
// launcher, which only an accepted licence agreement allows.
//
// Whether the agreement is accepted is the settings' business, which this module does not
// know: the composition root supplies the check and registers it as a shared state.

#include <functional>
#include <memory>

#include "async/runtime.hpp"
#include "framework/app_handle.hpp"
#include "window/manager.hpp"

namespace velkin::window {

struct AgreementCheck {
  // True when the settings hold the licence agreement as accepted. It may wait for the
  // settings' lock, so it is awaited on a worker, never on the main thread.
  std::function<async::Task<bool>()> accepted;
};

// Asks `check` (on the caller's worker), then, when the agreement is accepted, runs
// `hand_over_to_launcher` (window/manager.hpp) in one main-thread hop and ends with its
// result. Otherwise, and when there is no check, nothing changes: the agreement window
// stays, the gate stays shut, a warning "Launcher window held back: the licence agreement
// is not accepted" is logged and the result is the Window error "The licence agreement has
// not been accepted". Work that the framework drops unrun fails with its text.
async::Task<Result> close_eula_window(framework::AppHandle& app, std::shared_ptr<const WindowManager> manager,
                                      std::shared_ptr<const AgreementCheck> check);

}  // namespace velkin::window
