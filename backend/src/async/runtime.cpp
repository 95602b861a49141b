/*
 * Runs two Asio contexts, each drained by its own threads, and starts coroutines on executors. A
 * work guard keeps idle threads inside run(), so join() blocks until stop() has been called.
 * Exceptions from detached tasks and from handlers that escape on a pool thread meet in report(),
 * which hands them to one process-wide atomic sink.
 */
#include "async/runtime.hpp"

#include <atomic>
#include <iostream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace velkin::async {
namespace {

// The line is built whole and written with one insertion, so its pieces do not mix with reports
// from other threads.
void default_sink(std::string_view task_name, std::string_view what) {
  std::string line;
  line.reserve(task_name.size() + what.size() + 32);
  line.append("velkin: task '").append(task_name).append("' failed: ").append(what).append("\n");
  std::cerr << line << std::flush;
}

std::atomic<TaskErrorSink> g_sink{&default_sink};

// `error` must not be null. The sink is called inside the inner handlers, where a sibling catch
// would not see its throw, hence the outer try.
void report(std::string_view task_name, std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      g_sink.load()(task_name, e.what());
    } catch (...) {
      g_sink.load()(task_name, "unknown exception");
    }
  } catch (...) {  // The sink broke its promise; a completion handler must not throw.
  }
}

}  // namespace

struct Runtime::Pool {
  explicit Pool(std::size_t count)
      : context(static_cast<int>(std::max<std::size_t>(count, 1))), work(context.get_executor()) {
    // The initializer clamped only the concurrency hint; a count of 0 must become one thread here
    // too.
    count = std::max<std::size_t>(count, 1);
    threads.reserve(count);
    try {
      for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { run(); });
    } catch (...) {  // Threads already started must not outlive a pool that failed to build.
      // The destructor does not run when the constructor throws, and destroying a joinable
      // std::thread would terminate the process.
      context.stop();
      join();
      throw;
    }
  }

  // Runtime stops and joins both pools before either goes; this covers a half-built runtime.
  ~Pool() {
    context.stop();
    join();
  }

  void run() {
    for (;;) {
      try {
        // Returns normally only once the context is stopped; after an exception it may be called
        // again without restart().
        context.run();
        return;
      } catch (...) {
        report("runtime", std::current_exception());
      }
    }
  }

  void join() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  // Declared first so that it is destroyed last, after the guard that refers to it.
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(std::make_unique<Pool>(workers)),
      blocking_(std::make_unique<Pool>(blocking_threads)) {}

Runtime::~Runtime() {
  stop();
  join();
}

Executor Runtime::executor() const { return workers_->context.get_executor(); }

Executor Runtime::blocking_executor() const { return blocking_->context.get_executor(); }

void Runtime::stop() {
  workers_->context.stop();
  blocking_->context.stop();
}

void Runtime::join() {
  workers_->join();
  blocking_->join();
}

bool Runtime::on_worker_thread() const {
  return workers_->context.get_executor().running_in_this_thread();
}

bool Runtime::on_blocking_thread() const {
  return blocking_->context.get_executor().running_in_this_thread();
}

std::size_t Runtime::default_worker_count() noexcept {
  // hardware_concurrency() may return 0 when unknown, which gives 2 here; 8 gives 8.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

void set_task_error_sink(TaskErrorSink sink) { g_sink.store(sink ? sink : &default_sink); }

void spawn(Executor ex, Task<void> task, std::string name) {
  boost::asio::co_spawn(std::move(ex), std::move(task),
                        [name = std::move(name)](std::exception_ptr error) {
                          if (error) report(name, error);
                        });
}

Task<void> sleep(Duration d) {
  // The timer lives in the coroutine frame, so destroying a suspended frame also cancels the wait.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace velkin::async
