/*
 * Checks a blocking call with a time limit: in time it yields its value or exception, late it
 * yields an empty result, and a cancelled caller stops waiting as well. Giving up does not
 * interrupt the call. The stuck calls therefore wait on a shared future that the test resolves
 * itself, after it has seen the caller return.
 */
#include "async/bounded_blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "drive.hpp"

namespace velkin::async {
namespace {

using namespace std::chrono_literals;

TEST(RunBlockingWithin, ReturnsTheValueOrRethrowsWhenInTime) {
  Runtime runtime(2, 2);
  auto blocking = runtime.blocking_executor();
  auto value = [] { return std::string("value"); };
  EXPECT_EQ(test::run_on(runtime.executor(), run_blocking_within(blocking, 10s, value)), "value");
  auto throws = []() -> int { throw std::logic_error("x"); };
  EXPECT_THROW(test::run_on(runtime.executor(), run_blocking_within(blocking, 10s, throws)), std::logic_error);
}

// Counts the destructions of what a late call returns, and where they happen.
struct Late {
  std::shared_ptr<std::atomic<int>> destroyed_on_blocking;
  Runtime* runtime;
  ~Late() {
    // A moved-from object has a null pointer and is not counted, so moving the result along its
    // way adds nothing; only the last holder counts.
    if (destroyed_on_blocking && runtime->on_blocking_thread()) ++*destroyed_on_blocking;
  }
  Late(std::shared_ptr<std::atomic<int>> d, Runtime* r) : destroyed_on_blocking(std::move(d)), runtime(r) {}
  Late(Late&& o) noexcept : destroyed_on_blocking(std::move(o.destroyed_on_blocking)), runtime(o.runtime) {}
};

TEST(RunBlockingWithin, GivesUpAtTheLimitAndDropsTheLateResultWhereItWasMade) {
  Runtime runtime(2, 2);
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto stuck = [released, destroyed, rt = &runtime] {
    released.wait();
    return Late(destroyed, rt);
  };
  const auto start = std::chrono::steady_clock::now();
  auto result = test::run_on(runtime.executor(), run_blocking_within(runtime.blocking_executor(), 50ms, stuck));
  EXPECT_FALSE(result.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // did not wait for the call

  release->set_value();
  // A destruction on another kind of thread leaves the count at 0, and the wait then runs into the
  // hang guard.
  test::wait_until([&] { return destroyed->load() == 1; }, "the late result's destruction");
}

TEST(RunBlockingWithin, ACancelledCallerStopsWaiting) {
  Runtime runtime(2, 2);
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto stuck = [released] {
    released.wait();
    return 1;
  };
  auto body = [&]() -> Task<bool> {
    // The inner limit of an hour cannot expire here, so an empty outer result after 30 ms shows
    // that the cancellation got through to the waiting call.
    auto outer = co_await with_timeout(30ms, run_blocking_within(runtime.blocking_executor(), 1h, stuck));
    co_return !outer.has_value();
  };
  EXPECT_TRUE(test::run_on(runtime.executor(), body()));
  // The call is still blocked on its thread; this lets it return.
  release->set_value();
}

}  // namespace
}  // namespace velkin::async
