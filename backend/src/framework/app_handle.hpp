#pragma once
// The desktop framework as the back end sees it.
//
// `AppHandle` is what services hold: emit an event, listen to one, run something on the
// main thread, end the application, reach a window, the tray and the global shortcuts. The
// bookkeeping (listeners, the invoke entry, the "not found" reply) is written once here; a
// backend (gtk/, headless/) implements only the protected `*_impl` hooks, so the two cannot
// drift apart.
//
// Threads: `emit` runs back-end listeners on the calling thread, in registration order,
// before it returns; delivery to pages is posted to the main thread. Listeners may call
// `listen`/`unlisten`/`emit` themselves. An exception escaping a listener is logged and
// the remaining listeners still run.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "framework/access.hpp"
#include "framework/shortcuts.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"
#include "utils/json/value.hpp"

namespace velkin::framework {

inline constexpr std::string_view kLogTarget = "velkin_framework";

using json::Json;
using ListenerId = std::uint64_t;
using Listener = std::function<void(const Json& payload)>;

// A command's reply: its JSON result, or an error text (sent to the page as a JSON string).
using Reply = tl::expected<Json, std::string>;
// Sends the reply of one call; called exactly once, from any thread.
using Responder = std::function<void(Reply)>;

// A raw byte payload, which the page can send in place of JSON arguments.
using Bytes = std::vector<std::uint8_t>;

// One call of a named command from a window's page.
struct InvokeCall {
  std::string command;
  std::variant<Json, Bytes> args;
  std::string window_label;  // the window whose page made the call
  Responder respond;
};

// The command dispatcher. Returns true when it took charge of the call (it or its task
// will reply); false leaves the call to the framework, which rejects it as not found.
using InvokeHandler = std::function<bool(InvokeCall& call)>;

// How the application presents itself on a desktop that knows activation policies (macOS):
// Regular (a Dock icon and a menu bar), Accessory (neither; windows still show and take the
// focus), Prohibited (no windows either).
enum class ActivationPolicy { Regular, Accessory, Prohibited };

class AppHandle {
 public:
  AppHandle() = default;
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;
  virtual ~AppHandle() = default;

  // `payload` goes on to the pages as it is, so a temporary is moved rather than copied.
  void emit(std::string_view event, Json payload);
  ListenerId listen(std::string event, Listener listener);
  void unlisten(ListenerId id);

  // Queues `fn` for the main thread; it is released even if it never runs.
  void run_on_main(std::function<void()> fn);

  // Ends the application's event loop; the process exits with `code`.
  void exit(int code);

  // Windows, by label; nullptr when there is none.
  std::shared_ptr<Window> get_window(std::string_view label) { return get_window_impl(label); }
  // Builds a window with its web view; fails when the label is taken.
  tl::expected<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& options) {
    return create_window_impl(options);
  }
  // The monitors, the primary one first.
  tl::expected<std::vector<Monitor>, std::string> monitors() { return monitors_impl(); }

  // The tray and the global-shortcut facilities; they live as long as the handle.
  Tray& tray() { return tray_impl(); }
  GlobalShortcuts& global_shortcuts() { return global_shortcuts_impl(); }
  // Sets the activation policy: true when it was set, false on a desktop that has none
  // (nothing is done there).
  tl::expected<bool, std::string> set_activation_policy(ActivationPolicy policy) {
    return set_activation_policy_impl(policy);
  }
  // The application configuration's default window icon (PNG); empty when it has none.
  Bytes default_window_icon() const { return default_window_icon_impl(); }
  // Whether the calling thread is the main thread.
  bool is_main_thread() const { return is_main_thread_impl(); }

  // Installed once before calls arrive.
  void set_invoke_handler(InvokeHandler handler);
  void set_access_policy(AccessPolicy policy);
  // The framework's entry for a page's call, on the main thread. A call the access policy
  // refuses is answered "Command <name> is not allowed in window <label>"; an unknown one
  // "Command <name> not found".
  void invoke(InvokeCall call);
  // Whether the page of `window` may use a framework operation (listen, dialogs, opener).
  bool allows(std::string_view window, PageOperation operation) const;

 protected:
  // Delivers an event to every page that listens; called on the main thread.
  virtual void deliver_to_pages_impl(const std::string& event, const Json& payload) = 0;
  virtual void post_to_main_impl(std::function<void()> fn) = 0;
  virtual void exit_impl(int code) = 0;
  virtual std::shared_ptr<Window> get_window_impl(std::string_view label) = 0;
  virtual tl::expected<std::shared_ptr<Window>, std::string> create_window_impl(const WindowOptions& options) = 0;
  virtual tl::expected<std::vector<Monitor>, std::string> monitors_impl() = 0;
  virtual Tray& tray_impl() = 0;
  virtual GlobalShortcuts& global_shortcuts_impl() = 0;
  virtual tl::expected<bool, std::string> set_activation_policy_impl(ActivationPolicy policy) = 0;
  virtual Bytes default_window_icon_impl() const = 0;
  virtual bool is_main_thread_impl() const = 0;

 private:
  struct Entry {
    ListenerId id;
    std::string event;
    std::shared_ptr<Listener> listener;
  };

  std::mutex mutex_;
  std::vector<Entry> listeners_;
  ListenerId next_id_ = 1;
  InvokeHandler invoke_handler_;
  AccessPolicy access_;
};

}  // namespace velkin::framework
