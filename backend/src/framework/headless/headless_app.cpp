#include "framework/headless/headless_app.hpp"

#include <future>

#include "utils/logging.hpp"

namespace velkin::framework {

HeadlessApp::HeadlessApp() : main_([this] { main_loop(); }) {}

HeadlessApp::~HeadlessApp() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  main_.join();
}

void HeadlessApp::main_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything queued has run
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      LOG_ERROR("Main-thread task failed: {}", e.what());
    } catch (...) {
      LOG_ERROR("Main-thread task failed: unknown exception");
    }
    lock.lock();
    cv_.notify_all();
  }
}

void HeadlessApp::post_to_main_impl(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void HeadlessApp::deliver_to_pages_impl(const std::string& event, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    page_events_.push_back({event, payload});
  }
  cv_.notify_all();
}

void HeadlessApp::exit_impl(int code) {
  std::lock_guard lock(mutex_);
  if (!exit_code_) exit_code_ = code;
}

std::optional<Reply> HeadlessApp::invoke_and_wait(std::string window_label, std::string command,
                                                  std::variant<Json, Bytes> args, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  InvokeCall call{std::move(command), std::move(args), std::move(window_label),
                  [promise](Reply reply) { promise->set_value(std::move(reply)); }};
  run_on_main([this, call = std::move(call)]() mutable { invoke(std::move(call)); });
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::vector<HeadlessApp::PageEvent> HeadlessApp::page_events() const {
  std::lock_guard lock(mutex_);
  return page_events_;
}

void HeadlessApp::clear_page_events() {
  std::lock_guard lock(mutex_);
  page_events_.clear();
}

bool HeadlessApp::wait_for_page_event(std::string_view event, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& e : page_events_) n += e.event == event ? 1 : 0;
    return n >= count;
  });
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void HeadlessApp::flush_main() {
  if (on_main_thread()) return;
  std::promise<void> done;
  auto f = done.get_future();
  run_on_main([&done] { done.set_value(); });
  f.wait();
}

}  // namespace velkin::framework
