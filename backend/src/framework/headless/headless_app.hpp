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
  // Waits until a page event of that name has been delivered `count` times in all.
  bool wait_for_page_event(std::string_view event, std::size_t count, std::chrono::milliseconds timeout);

  std::optional<int> exit_code() const;
  bool on_main_thread() const { return std::this_thread::get_id() == main_.get_id(); }
  // Waits until everything queued for the main thread so far has run.
  void flush_main();

 protected:
  void deliver_to_pages_impl(const std::string& event, const Json& payload) override;
  void post_to_main_impl(std::function<void()> fn) override;
  void exit_impl(int code) override;

 private:
  void main_loop();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<PageEvent> page_events_;
  std::optional<int> exit_code_;
  std::thread main_;
};

}  // namespace velkin::framework
