#pragma once
// The in-memory framework used by tests and by the test host: windows are labels,
// events delivered to pages are recorded, and the "main thread" is a thread of its own
// that runs queued work in order.
//
// A page's call and its reply both pass through the main-thread queue, as in the GTK
// layer, where events reach pages too: a page sees the events a command emitted before the
// command's reply, in emission order.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/headless/headless_shortcuts.hpp"
#include "framework/headless/headless_tray.hpp"

namespace velkin::framework {

// Who has the keyboard focus among one application's windows: at most one window.
struct HeadlessFocus {
  std::mutex mutex;
  const void* holder = nullptr;
};

// A window as a record of its state, modelled as a window system would keep it:
// - the scale factor is the first monitor's when the window was made; physical values are
//   the logical ones times it, rounded to whole pixels, and logical ones the physical ones
//   divided by it;
// - focus belongs to the application: a window that takes it takes it from the others, a
//   hidden window cannot take it (set_focus then succeeds and changes nothing), hiding
//   drops it;
// - a close request that the handler does not veto closes the window: it leaves the
//   application, and its operations fail with "window `<label>` is closed".
class HeadlessWindow final : public Window {
 public:
  struct State {
    WindowOptions options;
    bool visible = false;
    bool focused = false;
    bool always_on_top = false;
    bool closed = false;
    LogicalSize size;          // inner size
    LogicalPosition position;  // top-left corner
    PhysicalSize outer_size;   // what outer_size() reports
    PhysicalPosition outer_position;
    double scale_factor = 1.0;
    int show_calls = 0;
  };
  // The operations a test can make fail one by one.
  enum class Op {
    Show,
    Hide,
    Focus,
    AlwaysOnTop,
    SetSize,
    SetPosition,
    IsVisible,
    OuterPosition,
    OuterSize,
    ScaleFactor,
  };

  // `closed` is told when an unvetoed close request closes the window.
  HeadlessWindow(const WindowOptions& options, double scale, std::shared_ptr<HeadlessFocus> focus,
                 std::function<void(HeadlessWindow&)> closed = {});

  State state() const;
  // Simulates the user closing the window, while the application lives; true when the
  // close was vetoed.
  bool request_close();
  // Makes the next operations fail with `error` (empty: succeed again).
  void fail_with(std::string error);
  // Makes one operation fail with `error` (empty: succeed again); setting a size or a
  // position covers the logical and the physical form.
  void fail_on(Op op, std::string error);

 protected:
  Status show_impl() override;
  Status hide_impl() override;
  Status set_focus_impl() override;
  Status set_always_on_top_impl(bool on_top) override;
  Status set_size_impl(LogicalSize size) override;
  Status set_position_impl(LogicalPosition position) override;
  Status set_physical_size_impl(PhysicalSize size) override;
  Status set_physical_position_impl(PhysicalPosition position) override;
  tl::expected<bool, std::string> is_visible_impl() override;
  tl::expected<PhysicalPosition, std::string> outer_position_impl() override;
  tl::expected<PhysicalSize, std::string> outer_size_impl() override;
  tl::expected<double, std::string> scale_factor_impl() override;

 private:
  Status check(Op op) const;  // with `mutex_` held
  void take_focus();
  void drop_focus();

  mutable std::mutex mutex_;  // taken before the focus record's, never after
  State state_;
  std::string error_;
  std::map<Op, std::string> op_errors_;
  std::shared_ptr<HeadlessFocus> focus_;
  std::function<void(HeadlessWindow&)> closed_;
};

class HeadlessApp final : public AppHandle {
 public:
  struct PageEvent {
    std::string event;
    Json payload;
  };

  HeadlessApp();
  ~HeadlessApp() override;  // drains queued main-thread work, then joins

  // Delivers a call from the page of `call.window_label`: `invoke` runs on the main thread,
  // and the reply, from whatever thread it is given, is queued for the main thread before
  // `call.respond` sees it. The test host hands its pages' calls in here. Any thread.
  void invoke_from_page(InvokeCall call);
  // Calls a command as the page of `window_label` would (`invoke_from_page`), waiting for
  // the reply. Absent when no reply came within `timeout`: a guard against a command that
  // never answers, long enough for a slow one on a loaded machine (a page's 10 MiB argument
  // under the sanitizers takes seconds).
  std::optional<Reply> invoke_and_wait(std::string window_label, std::string command, std::variant<Json, Bytes> args,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

  std::vector<PageEvent> page_events() const;
  void clear_page_events();
  // Sees every event delivered to pages, on the main thread, after it is recorded (the test
  // host forwards them to its browser pages). Settable from any thread; empty removes it.
  using PageEventObserver = std::function<void(const std::string& event, const Json& payload)>;
  void set_page_event_observer(PageEventObserver observer);
  // Waits until a page event of that name has been delivered `count` times in all.
  bool wait_for_page_event(std::string_view event, std::size_t count, std::chrono::milliseconds timeout);

  std::optional<int> exit_code() const;

  // The monitors `monitors()` reports; one 1920 x 1080 monitor at scale 1 by default.
  void set_monitors(std::vector<Monitor> monitors);
  // Makes `monitors()` fail with `error` (empty: list them again).
  void fail_monitors(std::string error);
  // Makes every window creation take `delay` before the label is checked and the window
  // made, as a window system building a web view does (zero: at once).
  void set_window_creation_delay(std::chrono::milliseconds delay);
  std::shared_ptr<HeadlessWindow> headless_window(std::string_view label);
  // The label of the window that has the focus; empty when none has.
  std::string focused_window() const;
  bool on_main_thread() const { return std::this_thread::get_id() == main_.get_id(); }
  // Waits until everything queued for the main thread so far has run.
  void flush_main();

  // The desktop around the application: its tray, the keyboard's global shortcuts, the
  // activation policy (supported and set to nothing at first) and the default window icon
  // (none at first).
  HeadlessTray& headless_tray() { return tray_; }
  HeadlessShortcuts& headless_shortcuts() { return shortcuts_; }
  std::optional<ActivationPolicy> activation_policy() const {
    std::lock_guard lock(desktop_mutex_);
    return activation_policy_;
  }
  // Whether the desktop knows activation policies, and an error for setting one (empty: none).
  void set_activation_policies(bool supported, std::string error = {}) {
    std::lock_guard lock(desktop_mutex_);
    policies_supported_ = supported;
    policy_error_ = std::move(error);
  }
  void set_default_window_icon(Bytes png) {
    std::lock_guard lock(desktop_mutex_);
    icon_png_ = std::move(png);
  }

 protected:
  void deliver_to_pages_impl(const std::string& event, const Json& payload) override;
  void post_to_main_impl(std::function<void()> fn) override;
  void exit_impl(int code) override;
  std::shared_ptr<Window> get_window_impl(std::string_view label) override;
  tl::expected<std::shared_ptr<Window>, std::string> create_window_impl(const WindowOptions& options) override;
  tl::expected<std::vector<Monitor>, std::string> monitors_impl() override;
  Tray& tray_impl() override { return tray_; }
  GlobalShortcuts& global_shortcuts_impl() override { return shortcuts_; }
  tl::expected<bool, std::string> set_activation_policy_impl(ActivationPolicy policy) override {
    std::lock_guard lock(desktop_mutex_);
    if (!policy_error_.empty()) return tl::unexpected(policy_error_);
    if (!policies_supported_) return false;
    activation_policy_ = policy;
    return true;
  }
  Bytes default_window_icon_impl() const override {
    std::lock_guard lock(desktop_mutex_);
    return icon_png_;
  }
  bool is_main_thread_impl() const override { return on_main_thread(); }

 private:
  void main_loop();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<PageEvent> page_events_;
  PageEventObserver page_event_observer_;
  std::optional<int> exit_code_;
  std::vector<Monitor> monitors_{Monitor{"headless", {0, 0}, {1920, 1080}, 1.0}};
  std::string monitors_error_;
  std::chrono::milliseconds creation_delay_{0};
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::shared_ptr<HeadlessFocus> focus_ = std::make_shared<HeadlessFocus>();
  HeadlessTray tray_{*this};
  HeadlessShortcuts shortcuts_{*this};
  mutable std::mutex desktop_mutex_;
  std::optional<ActivationPolicy> activation_policy_;
  bool policies_supported_ = true;
  std::string policy_error_;
  Bytes icon_png_;
  std::thread main_;
};

}  // namespace velkin::framework
