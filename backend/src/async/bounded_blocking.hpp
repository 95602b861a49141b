#pragma once
// `run_blocking_within`: a blocking call the caller stops waiting for after a time limit.
//
//   auto record = co_await run_blocking_within(blocking, 5s, [path] { return build(path); });
//   if (!record) ... // took longer than 5 s; its result, when it comes, is dropped
//
// Unlike `run_blocking` inside `with_timeout` (which waits for the call to return, since a
// blocking call cannot be interrupted), the caller resumes when the limit passes and the
// call runs on by itself on the blocking pool; whatever it returns or throws then is
// destroyed there. So `f` must own everything it uses (capture by value), and work that
// must not pile up behind one stuck call belongs elsewhere: every abandoned call keeps one
// blocking thread until it returns.
//
// In time, the value is returned, or the exception `f` threw is rethrown in the caller. A
// cancellation of the caller ends the wait early, as if the limit had passed.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>

#include "async/runtime.hpp"
#include "async/timeout.hpp"

namespace velkin::async {

template <class F>
Task<std::optional<std::invoke_result_t<F>>> run_blocking_within(Executor blocking, Duration limit, F f);

// --- implementation --------------------------------------------------------------------

namespace detail {

template <class R>
struct BoundedCall {
  std::mutex mutex;
  std::optional<R> value;
  std::exception_ptr error;
  bool abandoned = false;  // the caller stopped waiting: a late outcome is not kept
  OneShot done;
};

template <class R>
Task<void> wait_bounded(std::shared_ptr<BoundedCall<R>> call) {
  // Named: GCC 12 destroys a closure temporary in a co_await expression twice.
  auto on_cancel = [call](boost::asio::cancellation_type_t) { call->done.set(); };
  co_await call->done.wait(std::move(on_cancel));
}

}  // namespace detail

template <class F>
Task<std::optional<std::invoke_result_t<F>>> run_blocking_within(Executor blocking, Duration limit, F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R> && !std::is_reference_v<R>, "run_blocking_within returns values");
  auto call = std::make_shared<detail::BoundedCall<R>>();

  boost::asio::post(blocking, [call, fn = std::move(f)]() mutable {
    std::optional<R> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(call->mutex);
      if (!call->abandoned) {
        if (value) call->value.emplace(std::move(*value));
        call->error = error;
      }
    }
    call->done.set();
    // A late value is destroyed here, on the blocking thread, with `value`.
  });

  auto waited = co_await with_timeout(limit, detail::wait_bounded<R>(call));
  std::optional<R> value;
  std::exception_ptr error;
  {
    std::lock_guard lock(call->mutex);
    // A wait ended by a cancellation (which sets the event too) finds neither.
    if (waited && call->value) value.emplace(std::move(*call->value));
    if (waited) error = call->error;
    call->abandoned = !value && !error;
  }
  if (error) std::rethrow_exception(error);
  co_return value;
}

}  // namespace velkin::async
