#pragma once
// Drives coroutines from a plain test body. Every wait is bounded by a generous guard
// that only catches hangs; a hang aborts the test binary, since the suspended coroutines
// still refer to the test's locals.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.hpp"

namespace velkin::async::test {

// Only proves "did not hang": the contention cases need several seconds under ASan on a
// busy machine.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

// Sets a flag when the frame that owns it is destroyed.
struct SetOnDestroy {
  std::atomic<bool>* flag;
  ~SetOnDestroy() { *flag = true; }
};

[[noreturn]] inline void hung(const char* what) {
  std::fprintf(stderr, "hang guard expired waiting for %s\n", what);
  std::abort();
}

// Runs `t` and hands its value or exception to `p`.
template <class T>
Task<void> settle(std::shared_ptr<std::promise<T>> p, Task<T> t) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      p->set_value();
    } else {
      p->set_value(co_await std::move(t));
    }
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}

// Starts `task` on `ex`; the future carries its value or exception.
template <class T>
std::future<T> start(Executor ex, Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(ex, settle(promise, std::move(task)), boost::asio::detached);
  return future;
}

// A task whose caller gives up when the test says so (once the peer has seen what the test
// waits for), not when a timer runs out: `cancel` delivers the cancellation a caller's
// `with_timeout` would, on the task's own strand.
template <class T>
class Cancellable {
 public:
  Cancellable(Executor ex, Task<T> task)
      : strand_(boost::asio::make_strand(ex)), signal_(std::make_shared<boost::asio::cancellation_signal>()) {
    auto promise = std::make_shared<std::promise<T>>();
    future_ = promise->get_future();
    boost::asio::co_spawn(strand_, settle(promise, std::move(task)),
                          boost::asio::bind_cancellation_slot(signal_->slot(), [keep = signal_](std::exception_ptr) {}));
  }
  void cancel() {
    boost::asio::post(strand_, [signal = signal_] {
      signal->emit(boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                   boost::asio::cancellation_type::total);
    });
  }
  std::future<T>& future() { return future_; }

 private:
  boost::asio::strand<Executor> strand_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  std::future<T> future_;
};

template <class T>
T finish(std::future<T>& f, const char* what = "a coroutine") {
  if (f.wait_for(kHangGuard) != std::future_status::ready) hung(what);
  return f.get();
}

template <class T>
T run_on(Executor ex, Task<T> task) {
  auto f = start(std::move(ex), std::move(task));
  return finish(f);
}

template <class Pred>
void wait_until(Pred pred, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) hung(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Gives the thread back to the pool: the coroutine resumes later, perhaps elsewhere.
inline Task<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace velkin::async::test
