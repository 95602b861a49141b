#pragma once
// The headless global shortcuts: what the application registered is kept as a record, and a
// test plays the keyboard.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/shortcuts.hpp"

namespace velkin::framework {

class HeadlessShortcuts final : public GlobalShortcuts {
 public:
  // The system operations a test can make fail.
  enum class Op { Parse, Bind, Register, Unregister };

  explicit HeadlessShortcuts(AppHandle& app) : GlobalShortcuts(app) {}

  // Makes `op` fail with `error` from now on (empty: succeed again).
  void fail_on(Op op, std::string error);
  // What the operating system holds for the application, in registration order.
  std::vector<Shortcut> system_keys() const;

  // As the keyboard would, on the main thread, returning once the handler has. `press` is
  // a key going down and coming up. The text forms return false when `text` does not parse.
  void key_down(const Shortcut& shortcut);
  void key_up(const Shortcut& shortcut);
  void press(const Shortcut& shortcut);
  bool press(std::string_view text);

 protected:
  tl::expected<Shortcut, std::string> parse_impl(std::string_view text) const override;
  Status bind_impl(const Shortcut&) override;
  Status register_impl(const Shortcut& shortcut) override;
  Status unregister_impl(const Shortcut& shortcut) override;

 private:
  Status check(Op op) const;
  void on_main(ShortcutState state, const Shortcut& shortcut);

  mutable std::mutex mutex_;
  std::vector<Shortcut> system_keys_;
  std::map<Op, std::string> errors_;
};

}  // namespace velkin::framework
