#pragma once
// The asynchronous runtime: the worker pool every coroutine runs on, a separate pool for
// work that blocks, and the helpers that start and pace coroutines.
//
// Coroutines are `Task<T>` (Asio awaitables) on the worker pool. Blocking calls (waiting
// for a child process, a synchronous library call) never run there: they go through
// `run_blocking`, which parks the calling coroutine, not a worker thread.
//
// Lifetime: a coroutine frame may be destroyed at any suspension point (when the runtime
// is destroyed with the coroutine still suspended, its frame is destroyed with it), so
// anything a coroutine holds across a `co_await` must be owned by RAII objects in the
// frame (lock guards, sockets, counters), never by code that runs "after the await".
//
// Cancellation follows Asio's per-operation model: a coroutine spawned with a bound
// cancellation slot sees `operation_aborted` from the operation it is suspended in.
// Asio's cancellation signals and slots are not thread-safe, and the worker pool has
// several threads, so a coroutine that is cancelled from outside runs on a strand and
// the signal is emitted from that strand (post the emit to it). `with_timeout`
// (timeout.hpp) does this by itself.
//
// Compiler hazard (GCC 12, seen here): an aggregate temporary inside a co_await
// expression, such as a lambda closure or a braced struct, is destroyed twice. Name it
// first: `auto f = [..] {..}; co_await run_blocking(ex, f);`. Check again with a newer
// compiler before relaxing this.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkin::async {

template <class T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;

// Two thread pools with a work guard each, so their threads stay up until `stop`.
//
// `executor()` is the worker pool, for coroutines and network I/O; `blocking_executor()`
// is the blocking pool, used only through `run_blocking`. Both executors stay valid for
// the runtime's lifetime and may be copied to any thread.
//
// `stop` is thread-safe and may be called from any thread, a pool thread included: each
// pool thread returns once the handler it is running finishes. Work still queued is not
// run; it is destroyed with the runtime (blocking pool first, then the worker pool), which
// destroys the suspended coroutine frames it owns. A structured shutdown therefore cancels
// and awaits its tasks first, then stops the runtime.
//
// Destroying leftover frames is a last resort, not a shutdown. A frame destroyed then
// releases its guards into locks that must still exist; a frame parked in a lock's queue
// is not in the runtime's queues at all and is only destroyed with the lock, through its
// executor, which must still exist. So the coroutines end (cancelled and awaited) before
// the runtime or the states they use go.
//
// `join` waits for every pool thread to return, that is, until `stop` has been called;
// call it from one thread at a time. The destructor stops and joins. Neither `join` nor
// the destructor may run on a pool thread.
//
// An exception that escapes a handler on a pool thread (a bug: tasks started with `spawn`
// never let one escape) is reported to the task error sink as task "runtime" and the
// thread goes on running.
class Runtime {
 public:
  // At least one thread per pool, whatever is asked.
  explicit Runtime(std::size_t workers = default_worker_count(), std::size_t blocking_threads = 4);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  Executor blocking_executor() const;

  void stop();
  void join();

  // True on a thread of the worker pool / the blocking pool of this runtime.
  bool on_worker_thread() const;
  bool on_blocking_thread() const;

  // max(2, hardware threads).
  static std::size_t default_worker_count() noexcept;

 private:
  struct Pool;
  // Declaration order is teardown order in reverse: the blocking pool goes first, because
  // work queued there may own coroutine frames of the worker pool (see run_blocking).
  std::unique_ptr<Pool> workers_;
  std::unique_ptr<Pool> blocking_;
};

// Where `spawn` (and the runtime's last-ditch catch) reports an exception that escaped a
// task: the task's name and the exception's `what()` ("unknown exception" for one that is
// not a std::exception). Called on the thread the task ended on; must not throw (if it
// does, the exception is dropped).
using TaskErrorSink = void (*)(std::string_view task_name, std::string_view what);

// Sets the sink for the whole process; nullptr restores the default, which writes one
// line to std::cerr. Meant to be set once at start-up; thread-safe all the same.
void set_task_error_sink(TaskErrorSink sink);

// Starts `task` on `ex`, detached. Its completion never rethrows: an exception that
// escapes the task goes to the task error sink under `name` and the process goes on.
// Cancellation included: a task ended by `operation_aborted` is reported too, so a task
// that expects to be cancelled catches it at its edge.
void spawn(Executor ex, Task<void> task, std::string name);

// Suspends the calling coroutine for `d`. Throws boost::system::system_error
// (operation_aborted) if the coroutine is cancelled meanwhile.
Task<void> sleep(Duration d);

// Runs `f()` on a thread of `blocking` (pass `Runtime::blocking_executor()`) and resumes
// the caller on its own executor with the result; an exception from `f` is rethrown in the
// caller. `f` is moved to the blocking thread and destroyed there.
//
// Not cancellable: a blocking call cannot be interrupted from outside, so a cancellation
// that arrives meanwhile is deliberately left pending until `f` returns; the caller sees
// it at its next `co_await`. Code that must give up early (a child process past its time
// limit) makes `f` itself return early.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(Executor blocking, F f);

// --- implementation --------------------------------------------------------------------

namespace detail {

template <class R>
using BlockingResult = std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                                          void(std::exception_ptr, std::optional<R>)>;

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F>> run_blocking(Executor blocking, F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");

  auto initiate = [blocking](auto handler, F fn) {
    boost::asio::post(blocking, [h = std::move(handler), fn = std::move(fn)]() mutable {
      auto back = boost::asio::get_associated_executor(h);
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        boost::asio::post(back, [h = std::move(h), error]() mutable { std::move(h)(error); });
      } else {
        std::optional<R> result;
        try {
          result.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
        boost::asio::post(back, [h = std::move(h), error, r = std::move(result)]() mutable {
          std::move(h)(error, std::move(r));
        });
      }
    });
  };

  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         detail::BlockingResult<R>>(
        std::move(initiate), boost::asio::use_awaitable, std::move(f));
  } else {
    std::optional<R> r = co_await boost::asio::async_initiate<
        const boost::asio::use_awaitable_t<>&, detail::BlockingResult<R>>(
        std::move(initiate), boost::asio::use_awaitable, std::move(f));
    co_return std::move(*r);
  }
}

}  // namespace velkin::async
