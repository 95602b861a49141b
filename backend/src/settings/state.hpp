#pragma once
// The settings state shared by every command that reads or writes the settings: an async
// mutex around an optional store. `with_manager` is how commands reach the store.

#include <optional>
#include <string>
#include <type_traits>

#include <tl/expected.hpp>

#include "async/mutex.hpp"
#include "settings/manager.hpp"
#include "utils/logging.hpp"

namespace velkin::settings {

class SettingsState {
 public:
  explicit SettingsState(std::optional<SettingsManager> manager) : manager_(std::move(manager)) {}

  async::Mutex& mutex() { return mutex_; }
  // Only while holding `mutex()`.
  const std::optional<SettingsManager>& manager() const { return manager_; }

 private:
  async::Mutex mutex_;
  std::optional<SettingsManager> manager_;
};

namespace command_helpers {
inline constexpr std::string_view kLogTarget = "velkin_lib::settings::command_helpers";

// Waits for the lock (no time limit), fails with "Settings manager not initialized" when
// the slot is empty, otherwise runs `body(store)` and releases the lock after it, so the
// lock covers the body's file access and its event broadcast.
//
// `body` returns tl::expected<R, std::string>. Pass a named lambda, never a temporary:
// g++ 12 destroys closure temporaries inside a co_await expression twice.
template <class F>
auto with_manager(SettingsState& state, F body) -> async::Task<std::invoke_result_t<F&, const SettingsManager&>> {
  using Result = std::invoke_result_t<F&, const SettingsManager&>;
  auto guard = co_await state.mutex().lock();
  if (!state.manager()) {
    LOG_ERROR("Settings manager not initialized");
    co_return Result(tl::unexpected(std::string("Settings manager not initialized")));
  }
  LOG_TRACE("Settings manager found");
  co_return body(*state.manager());
}

}  // namespace command_helpers

using command_helpers::with_manager;

// Whether the settings hold the licence agreement as accepted (`general.eulaAccepted`), read
// under the lock; an empty slot or settings that cannot be loaded count as not accepted
// (and are not logged here). The agreement gate at start-up and on leaving the agreement
// window both ask this.
async::Task<bool> agreement_accepted(SettingsState& state);

}  // namespace velkin::settings
