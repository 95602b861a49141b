/*
 * Keeps windows, monitors and page events in memory, and runs queued work on one thread that plays
 * the main thread. A page's call is queued, invoked there, and its reply is queued again before
 * the page's callback gets it. One mutex guards the application's queue, records and window list,
 * and one condition variable wakes both the loop and whoever waits for a page event. Locks nest in
 * the order application, window, focus record. Queued tasks, the page event observer and a
 * window's closed callback run with none of these locks held by the caller here.
 */
#include "framework/headless/headless_app.hpp"

#include <algorithm>
#include <cmath>
#include <future>

#include "utils/logging.hpp"

namespace velkin::framework {

namespace {

// Rounds halves away from zero and limits the result to 32 bits, since casting a double outside
// the range is undefined: 801 at scale 1.5 is 1201.5 and gives 1202. Negative lengths and NaN both
// fail `v > 0` and give 0.
std::uint32_t to_physical_length(double logical, double scale) {
  const double v = std::round(logical * scale);
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

std::int32_t to_physical_coordinate(double logical, double scale) {
  const double v = std::round(logical * scale);
  // Tested before the clamp, which would let NaN through to the cast. Negative coordinates are
  // kept: -3 at scale 1.5 is -4.5 and gives -5.
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

}  // namespace

HeadlessWindow::HeadlessWindow(const WindowOptions& options, double scale, std::shared_ptr<HeadlessFocus> focus,
                               std::function<void(HeadlessWindow&)> closed)
    : Window(options.label), focus_(std::move(focus)), closed_(std::move(closed)) {
  state_.options = options;
  state_.visible = options.visible;
  state_.always_on_top = options.always_on_top;
  state_.scale_factor = scale;
  state_.size = {static_cast<double>(options.width), static_cast<double>(options.height)};
  state_.outer_size = {to_physical_length(options.width, scale), to_physical_length(options.height, scale)};
  // A window made visible with focus takes it from the current holder; one made hidden leaves the
  // holder alone, whatever `options.focus` says.
  if (options.visible && options.focus) take_focus();
}

HeadlessWindow::State HeadlessWindow::state() const {
  std::lock_guard lock(mutex_);
  State s = state_;
  std::lock_guard held(focus_->mutex);
  // `state_.focused` is not kept up to date; the copy gets its value from the shared record,
  // because another window can take the focus without touching this one.
  s.focused = focus_->holder == this;
  return s;
}

void HeadlessWindow::take_focus() {
  std::lock_guard lock(focus_->mutex);
  focus_->holder = this;
}

void HeadlessWindow::drop_focus() {
  std::lock_guard lock(focus_->mutex);
  // Another window may have taken the focus since, and hiding or closing this one must not clear
  // that.
  if (focus_->holder == this) focus_->holder = nullptr;
}

bool HeadlessWindow::request_close() {
  if (handle_close_request()) return true;
  {
    std::lock_guard lock(mutex_);
    // A repeated close counts as not vetoed, but does not call `closed_` a second time.
    if (state_.closed) return false;
    state_.closed = true;
    state_.visible = false;
    drop_focus();
  }
  // Called after `mutex_` is released: the application's callback takes the application's lock,
  // while `focused_window` takes that lock first and the window's second, so holding both here
  // could deadlock.
  if (closed_) closed_(*this);
  return false;
}

void HeadlessWindow::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

void HeadlessWindow::fail_on(Op op, std::string error) {
  std::lock_guard lock(mutex_);
  if (error.empty()) {
    op_errors_.erase(op);
  } else {
    op_errors_[op] = std::move(error);
  }
}

// The first match wins: a closed window reports that even when a test set errors, then comes the
// error for this one operation, then the general one.
Status HeadlessWindow::check(Op op) const {
  if (state_.closed) return tl::unexpected("window `" + label() + "` is closed");
  if (auto it = op_errors_.find(op); it != op_errors_.end()) return tl::unexpected(it->second);
  if (!error_.empty()) return tl::unexpected(error_);
  return {};
}

Status HeadlessWindow::show_impl() {
  std::lock_guard lock(mutex_);
  if (auto ok = check(Op::Show); !ok) return ok;
  state_.visible = true;
  // Counts successful calls, also for a window that is already visible; a failed one has returned
  // above.
  ++state_.show_calls;
  return {};
}

Status HeadlessWindow::hide_impl() {
  std::lock_guard lock(mutex_);
  if (auto ok = check(Op::Hide); !ok) return ok;
  state_.visible = false;
  drop_focus();
  return {};
}

Status HeadlessWindow::set_focus_impl() {
  std::lock_guard lock(mutex_);
  if (auto ok = check(Op::Focus); !ok) return ok;
  if (state_.visible) take_focus();
  return {};
}

Status HeadlessWindow::set_always_on_top_impl(bool on_top) {
  std::lock_guard lock(mutex_);
  if (auto ok = check(Op::AlwaysOnTop); !ok) return ok;
  state_.always_on_top = on_top;
  return {};
}

Status HeadlessWindow::set_size_impl(LogicalSize size) {
  std::lock_guard lock(mutex_);
  if (auto ok = check(Op::SetSize); !ok) return ok;
  // The logical size stays as given and only the physical one is rounded: a width of 333 at scale
  // 1.25 is kept as 333 and gives 416 pixels.
  state_.size = size;
  state_.outer_size = {to_physical_length(size.width, state_.scale_factor),
                       to_physical_length(size.height, state_.scale_factor)};
  return {};
}

Status HeadlessWindow::set_position_impl(LogicalPosition position) {
  std::lock_guard lock(mutex_);
  if (auto ok = check(Op::SetPosition); !ok) return ok;
  state_.position = position;
  state_.outer_position = {to_physical_coordinate(position.x, state_.scale_factor),
                           to_physical_coordinate(position.y, state_.scale_factor)};
  return {};
}

Status HeadlessWindow::set_physical_size_impl(PhysicalSize size) {
  std::lock_guard lock(mutex_);
  if (auto ok = check(Op::SetSize); !ok) return ok;
  state_.outer_size = size;
  // Divided without rounding, so 1001 pixels at scale 2 become 500.5. `create_window_impl` passes
  // only scales above 0, which this division relies on.
  state_.size = {size.width / state_.scale_factor, size.height / state_.scale_factor};
  return {};
}

Status HeadlessWindow::set_physical_position_impl(PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  if (auto ok = check(Op::SetPosition); !ok) return ok;
  state_.outer_position = position;
  state_.position = {position.x / state_.scale_factor, position.y / state_.scale_factor};
  return {};
}

tl::expected<bool, std::string> HeadlessWindow::is_visible_impl() {
  std::lock_guard lock(mutex_);
  if (auto ok = check(Op::IsVisible); !ok) return tl::unexpected(ok.error());
  return state_.visible;
}

tl::expected<PhysicalPosition, std::string> HeadlessWindow::outer_position_impl() {
  std::lock_guard lock(mutex_);
  if (auto ok = check(Op::OuterPosition); !ok) return tl::unexpected(ok.error());
  return state_.outer_position;
}

tl::expected<PhysicalSize, std::string> HeadlessWindow::outer_size_impl() {
  std::lock_guard lock(mutex_);
  if (auto ok = check(Op::OuterSize); !ok) return tl::unexpected(ok.error());
  return state_.outer_size;
}

tl::expected<double, std::string> HeadlessWindow::scale_factor_impl() {
  std::lock_guard lock(mutex_);
  if (auto ok = check(Op::ScaleFactor); !ok) return tl::unexpected(ok.error());
  return state_.scale_factor;
}

// `main_` is the last member declared, so the queue, mutex and the rest exist before the thread
// starts using them.
HeadlessApp::HeadlessApp() : main_([this] { main_loop(); }) {}

// Has to run on a thread other than `main_`, which cannot join itself.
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
    // Released while the task runs, because a task may post more work or read the records, and
    // both take `mutex_`.
    lock.unlock();
    // An exception leaving the thread's function would end the process, so a failed task is logged
    // and the loop goes on with the next.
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
  PageEventObserver observer;
  {
    std::lock_guard lock(mutex_);
    page_events_.push_back({event, payload});
    // Copied under the lock and called after it, so the observer may call back into the
    // application. An observer replaced meanwhile can still get this one event.
    observer = page_event_observer_;
  }
  cv_.notify_all();
  if (observer) observer(event, payload);
}

void HeadlessApp::exit_impl(int code) {
  std::lock_guard lock(mutex_);
  // The first code stays: exiting with 3 and then with 0 leaves 3. The loop keeps running; only
  // the destructor stops it.
  if (!exit_code_) exit_code_ = code;
}

void HeadlessApp::invoke_from_page(InvokeCall call) {
  // Behind every event the command emitted before replying, as the GTK layer sends it.
  call.respond = [this, respond = std::move(call.respond)](Reply reply) {
    post_to_main_impl([respond, reply = std::move(reply)]() mutable { respond(std::move(reply)); });
  };
  post_to_main_impl([this, call = std::move(call)]() mutable { invoke(std::move(call)); });
}

std::optional<Reply> HeadlessApp::invoke_and_wait(std::string window_label, std::string command,
                                                  std::variant<Json, Bytes> args, std::chrono::milliseconds timeout) {
  // Shared with the callback, since a reply may come after the timeout, when this call has already
  // returned. Not for the main thread: waiting there blocks the loop that has to run the call.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  invoke_from_page({std::move(command), std::move(args), std::move(window_label),
                    [promise](Reply reply) { promise->set_value(std::move(reply)); }});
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

void HeadlessApp::set_page_event_observer(PageEventObserver observer) {
  std::lock_guard lock(mutex_);
  page_event_observer_ = std::move(observer);
}

bool HeadlessApp::wait_for_page_event(std::string_view event, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    // Counts over the whole record, so events from before the call matter too: with two recorded,
    // a `count` of 3 waits for one more. `clear_page_events` starts the count again at zero.
    std::size_t n = 0;
    for (const auto& e : page_events_) n += e.event == event ? 1 : 0;
    return n >= count;
  });
}

void HeadlessApp::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

std::shared_ptr<HeadlessWindow> HeadlessApp::headless_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::shared_ptr<Window> HeadlessApp::get_window_impl(std::string_view label) { return headless_window(label); }

tl::expected<std::shared_ptr<Window>, std::string> HeadlessApp::create_window_impl(const WindowOptions& options) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = creation_delay_;
  }
  // Sleeps without the lock, so that the rest of the application stays usable during a slow
  // creation.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mutex_);
  // Checked under the same lock that adds the window, so two creations with one label cannot both
  // succeed.
  for (const auto& w : windows_) {
    if (w->label() == options.label) return tl::unexpected("a window with the label `" + options.label + "` already exists");
  }
  // No monitors, or a first scale that is zero, negative or NaN, gives 1.0.
  const double scale = monitors_.empty() || !(monitors_.front().scale_factor > 0) ? 1.0 : monitors_.front().scale_factor;
  auto window = std::make_shared<HeadlessWindow>(options, scale, focus_, [this](HeadlessWindow& closed) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w.get() == &closed; });
  });
  windows_.push_back(window);
  return window;
}

std::string HeadlessApp::focused_window() const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->state().focused) return w->label();
  }
  return {};
}

void HeadlessApp::set_window_creation_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  creation_delay_ = delay;
}

void HeadlessApp::fail_monitors(std::string error) {
  std::lock_guard lock(mutex_);
  monitors_error_ = std::move(error);
}

tl::expected<std::vector<Monitor>, std::string> HeadlessApp::monitors_impl() {
  std::lock_guard lock(mutex_);
  if (!monitors_error_.empty()) return tl::unexpected(monitors_error_);
  return monitors_;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void HeadlessApp::flush_main() {
  // Waiting on the main thread would block the very loop that has to run the task below.
  if (on_main_thread()) return;
  std::promise<void> done;
  auto f = done.get_future();
  run_on_main([&done] { done.set_value(); });
  f.wait();
}

}  // namespace velkin::framework
