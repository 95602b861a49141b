#include "script_run/run_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/strand.hpp>

#include "script_test_support.hpp"

namespace velkin::script_run {
namespace {

using Permit = RunQueue::Permit;

std::future<std::optional<Permit>> enter(async::Executor ex, RunQueue& queue) {
  return boost::asio::co_spawn(ex, queue.enter(), boost::asio::use_future);
}

bool ready(std::future<std::optional<Permit>>& f) {
  return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

TEST(RunQueue, LetsAFewRunQueuesAFewMoreAndRefusesTheRest) {
  async::Runtime runtime(2, 1);
  RunQueue queue(RunQueue::Limits{2, 2});
  auto a = enter(runtime.executor(), queue);
  auto b = enter(runtime.executor(), queue);
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);

  // A caller counts itself in before it joins the line, so two callers on two threads may
  // join it in either order; on one strand the first has joined before the second starts.
  auto strand = boost::asio::make_strand(runtime.executor());
  auto c = enter(strand, queue);
  auto d = enter(strand, queue);
  while (queue.inside() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Full: a newcomer is refused at once, without waiting.
  auto refused = enter(runtime.executor(), queue).get();
  EXPECT_FALSE(refused);
  EXPECT_FALSE(ready(c));
  EXPECT_FALSE(ready(d));

  // Leaving lets the first waiter in, then the next, in arrival order.
  first.reset();
  auto third = c.get();
  ASSERT_TRUE(third && *third);
  EXPECT_FALSE(ready(d));
  second.reset();
  auto fourth = d.get();
  ASSERT_TRUE(fourth && *fourth);
  EXPECT_EQ(queue.inside(), 2u);
  third.reset();
  fourth.reset();
  EXPECT_EQ(queue.inside(), 0u);
}

TEST(RunQueue, TryEnterTakesOnlyAFreeSlotAndNeverGoesAheadOfAWaiter) {
  async::Runtime runtime(2, 1);
  RunQueue queue(RunQueue::Limits{1, 2});
  auto first = queue.try_enter();
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE(queue.try_enter());
  EXPECT_EQ(queue.inside(), 1u);

  auto waiter = enter(runtime.executor(), queue);
  while (queue.inside() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  first.reset();
  // The freed slot went to the waiter, not to whoever asks next.
  EXPECT_FALSE(queue.try_enter());
  auto second = waiter.get();
  ASSERT_TRUE(second && *second);
  second.reset();
  EXPECT_EQ(queue.inside(), 0u);
  EXPECT_TRUE(queue.try_enter());
}

TEST(RunQueue, NeverRunsMoreThanItsLimitAtOnce) {
  async::Runtime runtime(4, 1);
  RunQueue queue(RunQueue::Limits{2, 100});
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  auto one = [&]() -> async::Task<bool> {
    auto permit = co_await queue.enter();
    if (!permit) co_return false;
    const int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
    co_await async::sleep(std::chrono::milliseconds(5));
    --now;
    co_return true;
  };
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 30; ++i) runs.push_back(boost::asio::co_spawn(runtime.executor(), one(), boost::asio::use_future));
  for (auto& r : runs) EXPECT_TRUE(r.get());
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(queue.inside(), 0u);
}

}  // namespace
}  // namespace velkin::script_run
