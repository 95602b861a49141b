#pragma once
// Running a sequence of window operations on the framework's main thread as one step,
// from a coroutine, without holding a worker while the main thread works.
//
// One hop matters where the operations depend on each other: "is there a window with this
// label? if not, create it" done as two separate hops lets two callers both see none and
// both create, and the second creation fails because the label is taken.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.hpp"
#include "framework/app_handle.hpp"

namespace velkin::window {

namespace detail {

// The caller's completion: resumed once, with the result of the work or, when the framework
// drops the work unrun (its main loop has ended), with the fallback.
template <class Handler, class R>
class MainThreadCall {
 public:
  MainThreadCall(Handler handler, R dropped) : handler_(std::move(handler)), dropped_(std::move(dropped)) {}
  MainThreadCall(const MainThreadCall&) = delete;
  MainThreadCall& operator=(const MainThreadCall&) = delete;
  ~MainThreadCall() {
    if (handler_) finish(std::move(dropped_));
  }

  void finish(R result) {
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
  }

 private:
  std::optional<Handler> handler_;
  R dropped_;
};

}  // namespace detail

// Runs `fn()` on the main thread of `app` and resumes the caller on its own executor with
// its result; called on the main thread itself, runs it at once. `fn` must be copyable
// (the framework's queue holds std::function) and must not throw. When the framework drops
// the work unrun, the result is `dropped`.
template <class F>
async::Task<std::invoke_result_t<F&>> on_main_thread(framework::AppHandle& app, F fn,
                                                     std::invoke_result_t<F&> dropped) {
  using R = std::invoke_result_t<F&>;
  if (app.is_main_thread()) co_return fn();
  auto initiate = [&app](auto handler, F work, R if_dropped) {
    using Call = detail::MainThreadCall<decltype(handler), R>;
    auto call = std::make_shared<Call>(std::move(handler), std::move(if_dropped));
    app.run_on_main([call, work = std::move(work)]() mutable { call->finish(work()); });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      initiate, boost::asio::use_awaitable, std::move(fn), std::move(dropped));
}

}  // namespace velkin::window
