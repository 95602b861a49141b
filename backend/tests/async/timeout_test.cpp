#include "async/timeout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "drive.hpp"

namespace velkin::async {
namespace {

using namespace std::chrono_literals;

// Sleeps "forever" and notes whether it was woken by cancellation.
Task<void> sleep_noting_abort(std::atomic<bool>& saw_abort) {
  try {
    co_await sleep(1h);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) saw_abort = true;
    throw;
  }
}

TEST(WithTimeout, CancelsALateOperationAndWaitsUntilItHasStopped) {
  Runtime runtime(4);
  std::atomic<bool> saw_abort{false};

  auto body = [](std::atomic<bool>& flag) -> Task<bool> {
    auto result = co_await with_timeout(20ms, sleep_noting_abort(flag));
    // Read before anything else can run: with_timeout must not return before the op ended.
    const bool stopped = flag.load();
    co_return !result.has_value() && stopped;
  };
  EXPECT_TRUE(test::run_on(runtime.executor(), body(saw_abort)));
}

struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(WithTimeout, ReturnsTheValueOfAnOperationThatFinishesInTime) {
  Runtime runtime(4);
  auto op = []() -> Task<NoDefault> {
    co_await sleep(1ms);
    co_return NoDefault(7);
  };
  auto result = test::run_on(runtime.executor(), with_timeout(10s, op()));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->value, 7);
}

TEST(WithTimeout, RethrowsTheOperationsException) {
  Runtime runtime(4);
  auto op = []() -> Task<int> {
    co_await sleep(1ms);
    throw std::runtime_error("boom");
  };
  try {
    test::run_on(runtime.executor(), with_timeout(10s, op()));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST(WithTimeout, VoidOperations) {
  Runtime runtime(4);
  EXPECT_TRUE(test::run_on(runtime.executor(), with_timeout(10s, sleep(1ms))).has_value());
  EXPECT_FALSE(test::run_on(runtime.executor(), with_timeout(20ms, sleep(1h))).has_value());
}

TEST(WithTimeout, PassesTheCallersCancellationOnToTheOperation) {
  Runtime runtime(4);
  std::atomic<bool> saw_abort{false};

  // The outer deadline cancels the inner with_timeout, which must cancel its own op
  // long before its own deadline, and wait for it.
  auto inner = [](std::atomic<bool>& flag) -> Task<void> {
    auto result = co_await with_timeout(1h, sleep_noting_abort(flag));
    (void)result;
  };
  auto outer = test::run_on(runtime.executor(), with_timeout(20ms, inner(saw_abort)));
  EXPECT_FALSE(outer.has_value());
  EXPECT_TRUE(saw_abort);
}


Task<void> wait_forever_with_timeout(std::atomic<bool>& destroyed, std::promise<void>& started) {
  test::SetOnDestroy marker{&destroyed};
  started.set_value();
  auto result = co_await with_timeout(1h, sleep(1h));
  (void)result;
}

TEST(WithTimeout, RuntimeTeardownMidwayDestroysTheWaitingCaller) {
  std::atomic<bool> destroyed{false};
  std::promise<void> started;
  {
    Runtime runtime(2);
    spawn(runtime.executor(), wait_forever_with_timeout(destroyed, started), "waiter");
    auto f = started.get_future();
    test::finish(f);
  }
  // The operation's frame went with the runtime; its caller must not stay parked forever.
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace velkin::async
