/*
 * Plays the system's global shortcuts: registered keys go into a list, and key events are
 * delivered through the application's main thread. An error set for an operation makes it fail
 * until it is cleared, and one mutex guards both errors and list. Simulated presses do not look at
 * the list here; they go straight to `deliver`, pressed first and released second.
 */
#include "framework/headless/headless_shortcuts.hpp"

#include <algorithm>

#include "framework/app_handle.hpp"
#include "framework/main_call.hpp"

namespace velkin::framework {

void HeadlessShortcuts::fail_on(Op op, std::string error) {
  std::lock_guard lock(mutex_);
  if (error.empty()) {
    errors_.erase(op);
  } else {
    errors_[op] = std::move(error);
  }
}

GlobalShortcuts::Status HeadlessShortcuts::check(Op op) const {
  std::lock_guard lock(mutex_);
  if (auto it = errors_.find(op); it != errors_.end()) return tl::unexpected(it->second);
  return {};
}

std::vector<Shortcut> HeadlessShortcuts::system_keys() const {
  std::lock_guard lock(mutex_);
  return system_keys_;
}

tl::expected<Shortcut, std::string> HeadlessShortcuts::parse_impl(std::string_view text) const {
  if (auto ok = check(Op::Parse); !ok) return tl::unexpected(std::move(ok.error()));
  return parse_shortcut(text);
}

// Records nothing; only a set error makes it fail.
GlobalShortcuts::Status HeadlessShortcuts::bind_impl(const Shortcut&) { return check(Op::Bind); }

GlobalShortcuts::Status HeadlessShortcuts::register_impl(const Shortcut& shortcut) {
  // `check` takes `mutex_` itself, so it has to finish before the lock below.
  if (auto ok = check(Op::Register); !ok) return ok;
  std::lock_guard lock(mutex_);
  system_keys_.push_back(shortcut);
  return {};
}

GlobalShortcuts::Status HeadlessShortcuts::unregister_impl(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  // Like a system that drops the key while reporting a failure.
  std::erase(system_keys_, shortcut);
  // Reads `errors_` directly instead of calling `check`, as the lock is already held.
  if (auto it = errors_.find(Op::Unregister); it != errors_.end()) return tl::unexpected(it->second);
  return {};
}

void HeadlessShortcuts::on_main(ShortcutState state, const Shortcut& shortcut) {
  (void)call_on_main(app(), [this, state, &shortcut]() -> Status {
    deliver(shortcut, state);
    return {};
  });
}

void HeadlessShortcuts::key_down(const Shortcut& shortcut) { on_main(ShortcutState::Pressed, shortcut); }

void HeadlessShortcuts::key_up(const Shortcut& shortcut) { on_main(ShortcutState::Released, shortcut); }

void HeadlessShortcuts::press(const Shortcut& shortcut) {
  key_down(shortcut);
  key_up(shortcut);
}

bool HeadlessShortcuts::press(std::string_view text) {
  // Parsed without `parse_impl`, so an error set for `Op::Parse` does not affect it. Text that
  // does not parse sends no event.
  auto shortcut = parse_shortcut(text);
  if (!shortcut) return false;
  press(*shortcut);
  return true;
}

}  // namespace velkin::framework
