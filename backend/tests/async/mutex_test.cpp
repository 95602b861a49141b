#include "async/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <optional>
#include <ostream>
#include <vector>

#include "async/timeout.hpp"
#include "drive.hpp"

namespace velkin::async {
namespace {

using namespace std::chrono_literals;

// Coroutines take their state as parameters: a lambda's captures would die with the
// temporary closure while the frame still runs.
Task<void> lock_and_record(Mutex& mutex, std::vector<int>& order, int id) {
  auto guard = co_await mutex.lock();
  order.push_back(id);
  co_await test::yield();
}

Task<void> lock_until(Mutex& mutex, const std::atomic<bool>& let_go) {
  auto guard = co_await mutex.lock();
  while (!let_go) co_await sleep(1ms);
}

Task<void> hold_forever(Mutex& mutex, std::promise<void>& locked) {
  auto guard = co_await mutex.lock();
  locked.set_value();
  co_await sleep(1h);
}

struct ContentionCase {
  const char* name;
  int tasks;
  int cycles;
  // When set, each lock() goes through with_timeout and is retried on TimedOut, so grants
  // race cancellations all the time.
  std::optional<Duration> timeout;
};

void PrintTo(const ContentionCase& c, std::ostream* os) { *os << c.name; }

class MutexContention : public ::testing::TestWithParam<ContentionCase> {};

TEST_P(MutexContention, NoUpdateIsLost) {
  const auto& c = GetParam();
  Mutex mutex;
  int counter = 0;  // Guarded by `mutex` only.
  std::atomic<int> timeouts{0};
  Runtime runtime(4);

  auto worker = [&]() -> Task<void> {
    for (int i = 0; i < c.cycles; ++i) {
      Mutex::Guard guard;
      if (c.timeout) {
        for (;;) {
          auto got = co_await with_timeout(*c.timeout, mutex.lock());
          if (got) {
            guard = std::move(*got);
            break;
          }
          ++timeouts;
        }
      } else {
        guard = co_await mutex.lock();
      }
      const int seen = counter;
      co_await test::yield();  // Another thread may run the next holder; it must not get in.
      counter = seen + 1;
    }
  };
  std::vector<std::future<void>> done;
  for (int t = 0; t < c.tasks; ++t) done.push_back(test::start(runtime.executor(), worker()));
  for (auto& f : done) test::finish(f, "contending tasks");

  EXPECT_EQ(counter, c.tasks * c.cycles);
  EXPECT_EQ(mutex.waiting(), 0u);
  EXPECT_TRUE(mutex.try_lock().has_value()) << "the lock leaked";
}

INSTANTIATE_TEST_SUITE_P(Mutex, MutexContention,
                         ::testing::Values(ContentionCase{"plain", 64, 200, std::nullopt},
                                           ContentionCase{"timeouts", 16, 100, 500us}),
                         [](const auto& info) { return info.param.name; });

TEST(Mutex, GrantsWaitersInArrivalOrder) {
  constexpr int kWaiters = 8;
  Mutex mutex;
  std::vector<int> order;  // Appended under `mutex`.
  Runtime runtime(4);

  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(test::start(runtime.executor(), lock_and_record(mutex, order, i)));
    test::wait_until([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); },
                     "the waiter to queue");
  }
  held.reset();
  for (auto& f : done) test::finish(f);

  std::vector<int> expected(kWaiters);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

TEST(Mutex, UnlockHandsOffSoNobodyBargesIn) {
  Mutex mutex;
  std::atomic<bool> let_go{false};
  Runtime runtime(2);

  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  auto waiter = test::start(runtime.executor(), lock_until(mutex, let_go));
  test::wait_until([&] { return mutex.waiting() == 1; }, "the waiter to queue");

  held.reset();
  // The waiter owns the lock from the moment of release, whether or not it has run yet.
  EXPECT_FALSE(mutex.try_lock().has_value());
  let_go = true;
  test::finish(waiter);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(Mutex, TimedOutWaiterLeavesTheQueueAndTheLockIsFreeAfterwards) {
  Mutex mutex;
  std::vector<int> served;
  Runtime runtime(4);

  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  // Its limit leaves the second waiter ample time to queue behind it on a loaded machine.
  auto timed = test::start(runtime.executor(), with_timeout(500ms, mutex.lock()));
  test::wait_until([&] { return mutex.waiting() == 1; }, "the timed waiter to queue");
  // A second waiter behind the one that gives up must still be served.
  auto patient = test::start(runtime.executor(), lock_and_record(mutex, served, 1));
  test::wait_until([&] { return mutex.waiting() == 2; }, "the second waiter to queue");

  auto result = test::finish(timed);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(mutex.waiting(), 1u);

  held.reset();
  test::finish(patient, "the waiter behind the cancelled one");
  EXPECT_EQ(served, std::vector<int>{1});
  EXPECT_EQ(mutex.waiting(), 0u);
  EXPECT_TRUE(mutex.try_lock().has_value()) << "the cancelled waiter kept the lock";
}

TEST(Mutex, GuardInAFrameDestroyedWhileSuspendedReleasesTheLock) {
  Mutex mutex;  // Outlives the runtime, whose teardown destroys the suspended frame.
  {
    Runtime runtime(2);
    std::promise<void> locked;
    spawn(runtime.executor(), hold_forever(mutex, locked), "holder");
    auto f = locked.get_future();
    test::finish(f, "the holder to lock");
    EXPECT_FALSE(mutex.try_lock().has_value());
  }
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace velkin::async
