#pragma once
// The in-memory framework used by tests and by the test host: windows are labels,
// events delivered to pages are recorded, and the "main thread" is a thread of its own
// that runs queued work in order.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "framework/app_handle.hpp"

namespace velkin::framework {

// A window as a record of its state. Physical values equal logical ones times the scale.
class HeadlessWindow final : public Window {
 public:
  struct State {
    WindowOptions options;
    bool visible = false;
    bool focused = false;
    bool always_on_top = false;
    LogicalSize size;
    LogicalPosition position;
    int show_calls = 0;
  };

  HeadlessWindow(const WindowOptions& options, double scale);

  State state() const;
  // Simulates the user closing the window; true when the close was vetoed.
  bool request_close() { return handle_close_request(); }
  // Makes the next operations fail with `error` (empty: succeed again).
  void fail_with(std::string error);

 protected:
  Status show_impl() override;
  Status hide_impl() override;
  Status set_focus_impl() override;
  Status set_always_on_top_impl(bool on_top) override;
  Status set_size_impl(LogicalSize size) override;
  Status set_position_impl(LogicalPosition position) override;
  tl::expected<bool, std::string> is_visible_impl() override;
  tl::expected<PhysicalPosition, std::string> outer_position_impl() override;
  tl::expected<PhysicalSize, std::string> outer_size_impl() override;
  tl::expected<double, std::string> scale_factor_impl() override;

 private:
  Status check() const;

  mutable std::mutex mutex_;
  State state_;
  double scale_;
  std::string error_;
};

class HeadlessApp final : public AppHandle {
 public:
  struct PageEvent {
    std::string event;
    Json payload;
  };

  HeadlessApp();
  ~HeadlessApp() override;  // drains queued main-thread work, then joins

  // Calls a command as the page of `window_label` would: on the main thread, waiting for
  // the reply. Absent when no reply came within `timeout`.
  std::optional<Reply> invoke_and_wait(std::string window_label, std::string command, std::variant<Json, Bytes> args,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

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
  std::shared_ptr<HeadlessWindow> headless_window(std::string_view label);
  bool on_main_thread() const { return std::this_thread::get_id() == main_.get_id(); }
  // Waits until everything queued for the main thread so far has run.
  void flush_main();

 protected:
  void deliver_to_pages_impl(const std::string& event, const Json& payload) override;
  void post_to_main_impl(std::function<void()> fn) override;
  void exit_impl(int code) override;
  std::shared_ptr<Window> get_window_impl(std::string_view label) override;
  tl::expected<std::shared_ptr<Window>, std::string> create_window_impl(const WindowOptions& options) override;
  tl::expected<std::vector<Monitor>, std::string> monitors_impl() override;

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
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::thread main_;
};

}  // namespace velkin::framework
