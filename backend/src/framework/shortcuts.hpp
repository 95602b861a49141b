#pragma once
// Global hot keys: key combinations that reach the application wherever the keyboard focus is.
//
// A shortcut is written as modifiers and one key joined by "+", e.g. "cmd+`" or
// "Ctrl+Shift+Space". Names are case-insensitive:
//   modifiers  shift; ctrl, control; alt, option; super, cmd, command, meta, win (one modifier:
//              the Command key on macOS, the Super ("Windows") key elsewhere)
//   keys       a-z, 0-9, f1-f24; the punctuation characters ` - = [ ] \ ; ' , . / or their
//              names (backquote or grave, minus, equal, bracketleft, bracketright, backslash,
//              semicolon, quote, comma, period, slash); space, enter or return, tab, escape
//              or esc, backspace, delete or del, insert, home, end, pageup, pagedown, up,
//              down, left, right (also arrowup ... arrowright), and the canonical names below
// Exactly one key, after any number of modifiers in any order. Parsing is local and pure.
//
// Using the facility is three steps: bind a handler to a parsed shortcut (`on_shortcut`,
// which registers nothing), register the shortcut with the operating system
// (`register_shortcut`, once per shortcut), and `unregister_all` to remove every registered
// shortcut together with its handler. The handler of a registered shortcut is called on the
// main thread, once when the key goes down and once when it comes back up; a key held down
// is one press (the keyboard's repeat is not a new press).
//
// Threads: every operation may be called from any thread. Binding, registering and
// unregistering are carried out on the main thread; a caller on another thread waits for
// the outcome. Errors are the facility's own texts.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace velkin::framework {

class AppHandle;

enum class ShortcutState { Pressed, Released };

// Modifier bits of a shortcut.
enum Modifier : std::uint8_t {
  kShift = 1,
  kControl = 2,
  kAlt = 4,
  kSuper = 8,  // Command on macOS
};

// A parsed shortcut: the modifier bits and the key's canonical name, which is its X11
// keysym name ("grave", "a", "1", "F5", "space", "Return", "Up").
struct Shortcut {
  std::uint8_t modifiers = 0;
  std::string key;

  // The canonical text: modifiers in the order shift, ctrl, alt, super, then the key, e.g.
  // "super+grave". It parses back to the same shortcut.
  std::string to_string() const;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
  friend auto operator<=>(const Shortcut&, const Shortcut&) = default;
};

// The shortcut `text` names, or why it names none.
tl::expected<Shortcut, std::string> parse_shortcut(std::string_view text);

// Called on the main thread for a registered shortcut with the application handle, the
// shortcut and the key's state.
using ShortcutHandler = std::function<void(AppHandle&, const Shortcut&, ShortcutState)>;

// The hot-key facility, reached through `AppHandle::global_shortcuts`. The bookkeeping is
// written once here; a backend implements only the operating-system side, in hooks that
// always run on the main thread.
class GlobalShortcuts {
 public:
  using Status = tl::expected<void, std::string>;

  explicit GlobalShortcuts(AppHandle& app) : app_(app) {}
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;
  virtual ~GlobalShortcuts() = default;

  // `parse_shortcut`, as this facility reads shortcuts.
  tl::expected<Shortcut, std::string> parse(std::string_view text) const { return parse_impl(text); }
  // Binds `handler` to `shortcut`, replacing the one bound before. Registers nothing.
  Status on_shortcut(const Shortcut& shortcut, ShortcutHandler handler);
  // Registers `shortcut` with the operating system. Fails when it is registered already or
  // the system refuses it (another program holds the key); nothing is registered then.
  Status register_shortcut(const Shortcut& shortcut);
  // Unregisters every registered shortcut and drops every bound handler. Every shortcut is
  // dropped even when the system reports a failure for one; the first failure is returned.
  Status unregister_all();

  // What is registered now, in canonical order. Any thread.
  std::vector<Shortcut> registered() const;

 protected:
  // Any thread.
  virtual tl::expected<Shortcut, std::string> parse_impl(std::string_view text) const { return parse_shortcut(text); }
  // Hooks, main thread. `register_impl` is called once per shortcut until `unregister_impl`.
  virtual Status bind_impl(const Shortcut&) { return {}; }
  virtual Status register_impl(const Shortcut& shortcut) = 0;
  virtual Status unregister_impl(const Shortcut& shortcut) = 0;

  // For backends, main thread: a registered shortcut's key went down or up. Calls the bound
  // handler, if any; does nothing for a shortcut that is not registered. A press while the
  // key is already down (the keyboard's repeat) and a release without a press are dropped.
  void deliver(const Shortcut& shortcut, ShortcutState state);

  AppHandle& app() { return app_; }

 private:
  AppHandle& app_;
  mutable std::mutex mutex_;  // guards the two maps; never held while a hook or handler runs
  std::map<Shortcut, ShortcutHandler> handlers_;
  std::vector<Shortcut> registered_;
  std::vector<Shortcut> down_;  // registered shortcuts whose key is down
};

}  // namespace velkin::framework
