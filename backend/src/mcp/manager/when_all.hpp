#pragma once
// Runs tasks concurrently on the caller's executor and waits for all of them.

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.hpp"

namespace velkin::mcp::detail {

// The results in the order of `tasks`; the first exception a task let escape is rethrown
// once all have ended. `tasks` must not be empty.
template <class T>
async::Task<std::vector<T>> when_all(std::vector<async::Task<T>> tasks) {
  auto executor = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(executor, std::declval<async::Task<T>>(), boost::asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& task : tasks) ops.push_back(boost::asio::co_spawn(executor, std::move(task), boost::asio::deferred));
  auto group = boost::asio::experimental::make_parallel_group(std::move(ops));
  auto [order, errors, values] =
      co_await group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  (void)order;
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  co_return std::move(values);
}

}  // namespace velkin::mcp::detail
