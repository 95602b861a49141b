/*
 * Turns shortcut texts into modifier bits plus a canonical key name, and records which shortcuts
 * are bound, registered and held down. Binding, registering and unregistering go through
 * `call_on_main`. The first two call the backend hook before changing the record, so a refusal
 * leaves it as it was; `unregister_all` empties the record first. `deliver` matches key events
 * from the backend against that record and calls the bound handler. `mutex_` covers only the
 * record, so hooks and handlers can call back in without deadlocking on it.
 */
#include "framework/shortcuts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "framework/app_handle.hpp"
#include "framework/main_call.hpp"

namespace velkin::framework {

namespace {

// `text` is an accepted lower-case spelling and `canonical` the name stored for it, so "esc" and
// "escape" parse to equal shortcuts.
struct Name {
  std::string_view text;
  std::string_view canonical;
};

constexpr std::array<std::pair<std::string_view, Modifier>, 10> kModifiers = {{
    {"shift", kShift},
    {"ctrl", kControl},
    {"control", kControl},
    {"alt", kAlt},
    {"option", kAlt},
    {"super", kSuper},
    {"cmd", kSuper},
    {"command", kSuper},
    {"meta", kSuper},
    {"win", kSuper},
}};

// Keys other than letters, digits and function keys; names are lower case.
constexpr Name kKeys[] = {
    {"`", "grave"},         {"backquote", "grave"},       {"grave", "grave"},
    {"-", "minus"},         {"minus", "minus"},           {"=", "equal"},
    {"equal", "equal"},     {"[", "bracketleft"},         {"bracketleft", "bracketleft"},
    {"]", "bracketright"},  {"bracketright", "bracketright"}, {"\\", "backslash"},
    {"backslash", "backslash"}, {";", "semicolon"},       {"semicolon", "semicolon"},
    {"'", "apostrophe"},    {"quote", "apostrophe"},      {"apostrophe", "apostrophe"},      {",", "comma"},
    {"comma", "comma"},     {".", "period"},              {"period", "period"},
    {"/", "slash"},         {"slash", "slash"},           {"space", "space"},
    {"enter", "Return"},    {"return", "Return"},         {"tab", "Tab"},
    {"escape", "Escape"},   {"esc", "Escape"},            {"backspace", "BackSpace"},
    {"delete", "Delete"},   {"del", "Delete"},            {"insert", "Insert"},
    {"home", "Home"},       {"end", "End"},               {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"}, {"page_up", "Page_Up"},     {"page_down", "Page_Down"}, {"up", "Up"},              {"down", "Down"},
    {"left", "Left"},       {"right", "Right"},           {"arrowup", "Up"},
    {"arrowdown", "Down"},  {"arrowleft", "Left"},        {"arrowright", "Right"},
};

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char can hold for non-ASCII bytes.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::string> key_name(std::string_view token) {
  const auto name = lower(token);
  if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9'))) return name;
  // At most two digits reach std::stoi, so it cannot overflow. A lone "f" was already taken as a
  // letter above.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int n = std::stoi(name.substr(1));
    // "f5" gives "F5". "f0", "f05" and "f25" fail here, match nothing in the table and end up as
    // unknown keys.
    if (n >= 1 && n <= 24 && name[1] != '0') return "F" + std::to_string(n);
  }
  for (const auto& k : kKeys) {
    if (k.text == name) return std::string(k.canonical);
  }
  return std::nullopt;
}

std::optional<Modifier> modifier(std::string_view token) {
  const auto name = lower(token);
  for (const auto& [text, bit] : kModifiers) {
    if (text == name) return bit;
  }
  return std::nullopt;
}

}  // namespace

std::string Shortcut::to_string() const {
  std::string out;
  // The fixed order makes equal shortcuts print alike: bits 3 with key "a" give "shift+ctrl+a"
  // whichever modifier was typed first.
  for (const auto& [bit, name] : {std::pair{kShift, "shift"}, {kControl, "ctrl"}, {kAlt, "alt"}, {kSuper, "super"}}) {
    if ((modifiers & bit) != 0) out.append(name).append("+");
  }
  return out + key;
}

tl::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  if (text.empty()) return tl::unexpected(std::string("the shortcut is empty"));
  Shortcut shortcut;
  std::optional<std::string> key;
  std::size_t start = 0;
  // Each pass reads one token. "Ctrl+Shift+Space" sets bit 2, then bit 1, then the key, giving
  // modifiers 3 and "space". After a trailing "+", `start` equals the text's length, which substr
  // accepts, so "a+" is reported as having an empty part.
  while (true) {
    const auto end = text.find('+', start);
    const auto token = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (token.empty()) return tl::unexpected("the shortcut " + quoted + " has an empty part");
    if (auto bit = modifier(token)) {
      if (key) return tl::unexpected("the shortcut " + quoted + " has a modifier after its key");
      // Or-ing the bit makes a repeated modifier harmless: "cmd+super+a" equals "super+a".
      shortcut.modifiers |= *bit;
    } else if (auto name = key_name(token)) {
      if (key) return tl::unexpected("the shortcut " + quoted + " names more than one key");
      key = std::move(*name);
    } else {
      return tl::unexpected("unknown key or modifier \"" + std::string(token) + "\" in the shortcut " + quoted);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!key) return tl::unexpected("the shortcut " + quoted + " names no key");
  shortcut.key = std::move(*key);
  return shortcut;
}

GlobalShortcuts::Status GlobalShortcuts::on_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  // The shortcut and handler are captured by value, and the lambda is mutable so that the handler
  // can be moved into the map. If the hook refuses, the handler bound earlier stays.
  return call_on_main(app_, [this, shortcut, handler = std::move(handler)]() mutable -> Status {
    if (auto bound = bind_impl(shortcut); !bound) return bound;
    std::lock_guard lock(mutex_);
    handlers_[shortcut] = std::move(handler);
    return {};
  });
}

GlobalShortcuts::Status GlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
  return call_on_main(app_, [this, shortcut]() -> Status {
    {
      std::lock_guard lock(mutex_);
      if (std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end()) {
        return tl::unexpected("the shortcut \"" + shortcut.to_string() + "\" is registered already");
      }
    }
    // The hook runs with the mutex released. Registrations requested from other threads cannot
    // slip in between the check and the insert, since they too run on the main thread.
    if (auto done = register_impl(shortcut); !done) return done;
    std::lock_guard lock(mutex_);
    // Inserting at the upper bound keeps the list sorted by modifier bits, then key, so
    // `registered` can return it as it is.
    registered_.insert(std::upper_bound(registered_.begin(), registered_.end(), shortcut), shortcut);
    return {};
  });
}

GlobalShortcuts::Status GlobalShortcuts::unregister_all() {
  return call_on_main(app_, [this]() -> Status {
    std::vector<Shortcut> registered;
    {
      std::lock_guard lock(mutex_);
      // Taking the list out under the lock means `deliver` ignores these shortcuts from here on,
      // even before the system has let go of them.
      registered.swap(registered_);
      handlers_.clear();
      down_.clear();
    }
    Status first;
    for (const auto& s : registered) {
      // `first` starts as success and so tests true until a failure is stored; later failures
      // don't replace it, and the loop goes on.
      if (auto done = unregister_impl(s); !done && first) first = done;
    }
    return first;
  });
}

std::vector<Shortcut> GlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

void GlobalShortcuts::deliver(const Shortcut& shortcut, ShortcutState state) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (std::find(registered_.begin(), registered_.end(), shortcut) == registered_.end()) return;
    // `down_` turns raw events into pairs: press, press, release, release reaches the handler as
    // one press and one release. It is updated even when no handler is bound.
    const auto down = std::find(down_.begin(), down_.end(), shortcut);
    if (state == ShortcutState::Pressed) {
      if (down != down_.end()) return;  // the keyboard's repeat
      down_.push_back(shortcut);
    } else {
      if (down == down_.end()) return;
      down_.erase(down);
    }
    // The handler is copied so that it can run after the lock is released, and may rebind or
    // unregister its own shortcut while running.
    if (auto it = handlers_.find(shortcut); it != handlers_.end()) handler = it->second;
  }
  if (handler) handler(app_, shortcut, state);
}

}  // namespace velkin::framework
