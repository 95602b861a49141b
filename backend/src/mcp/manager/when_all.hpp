#pragma once
// Runs tasks concurrently on the caller's executor and waits for all of them.

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.hpp"

namespace velkin::mcp::detail {

// The results in the order of `tasks`; the first exception a task let escape is rethrown
// once all have ended. `tasks` must not be empty.
//
// Not Asio's ranged parallel group: on a pool of several threads its launch loop still
// reads the group's state after the last operation, finishing on another thread, has
// freed it (Boost 1.81). Here everything the tasks touch is shared, so whichever side ends
// last frees it.
template <class T>
async::Task<std::vector<T>> when_all(std::vector<async::Task<T>> tasks) {
  auto executor = co_await boost::asio::this_coro::executor;
  using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct State {
    explicit State(const boost::asio::any_io_executor& ex, std::size_t n) : done(ex, 1), left(n), values(n) {}
    Done done;
    std::mutex mutex;
    std::size_t left;
    std::vector<std::optional<T>> values;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>(executor, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto finished = [state, i](std::exception_ptr error, T value) {
      std::lock_guard lock(state->mutex);
      if (error && !state->error) state->error = error;
      if (!error) state->values[i].emplace(std::move(value));
      if (--state->left == 0) state->done.try_send(boost::system::error_code());
    };
    boost::asio::co_spawn(executor, std::move(tasks[i]), std::move(finished));
  }
  co_await state->done.async_receive(boost::asio::use_awaitable);
  std::vector<T> out;
  {
    std::lock_guard lock(state->mutex);
    if (state->error) std::rethrow_exception(state->error);
    out.reserve(state->values.size());
    for (auto& v : state->values) out.push_back(std::move(*v));
  }
  co_return out;
}

}  // namespace velkin::mcp::detail
