#include "async/rw_lock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "async/timeout.hpp"
#include "drive.hpp"

namespace velkin::async {
namespace {

using namespace std::chrono_literals;

// Two fields that writers change one at a time, with a suspension in between; a reader
// that ever sees them differ has read during a write.
struct Pair {
  int a = 0;
  int b = 0;
};

Task<void> write_cycles(RwLock& lock, Pair& pair, int cycles) {
  for (int i = 0; i < cycles; ++i) {
    auto guard = co_await lock.write();
    ++pair.a;
    co_await test::yield();
    ++pair.b;
  }
}

Task<void> read_cycles(RwLock& lock, const Pair& pair, int cycles, std::atomic<int>& torn) {
  for (int i = 0; i < cycles; ++i) {
    auto guard = co_await lock.read();
    const int a = pair.a;
    co_await test::yield();
    if (pair.b != a) ++torn;
  }
}

TEST(RwLock, WritersExcludeEachOtherAndReaders) {
  constexpr int kPairs = 32;  // Writers, and as many readers.
  constexpr int kCycles = 200;
  RwLock lock;
  Pair pair;
  std::atomic<int> torn{0};
  Runtime runtime(4);

  std::vector<std::future<void>> done;
  for (int i = 0; i < kPairs; ++i) {
    done.push_back(test::start(runtime.executor(), write_cycles(lock, pair, kCycles)));
    done.push_back(test::start(runtime.executor(), read_cycles(lock, pair, kCycles, torn)));
  }
  for (auto& f : done) test::finish(f, "readers and writers");

  EXPECT_EQ(torn, 0);
  EXPECT_EQ(pair.a, kPairs * kCycles);
  EXPECT_EQ(pair.b, kPairs * kCycles);
  EXPECT_TRUE(lock.try_write().has_value()) << "the lock leaked";
}

// Records the order of grants. Waiters granted in one batch (consecutive readers) also
// wait, while holding the lock, until the whole batch is in: that only ends if they
// really hold it together.
struct GrantLog {
  std::mutex mutex;
  std::vector<int> batches;  // The batch of each grant, in grant order.
  std::vector<int> arrived;  // Per batch.
};

Task<void> wait_in_queue(RwLock& lock, char kind, int batch, int batch_size, GrantLog& log) {
  RwLock::ReadGuard read;
  RwLock::WriteGuard write;
  if (kind == 'R') {
    read = co_await lock.read();
  } else {
    write = co_await lock.write();
  }
  {
    std::lock_guard g(log.mutex);
    log.batches.push_back(batch);
    ++log.arrived[batch];
  }
  const auto deadline = std::chrono::steady_clock::now() + test::kHangGuard;
  for (;;) {
    {
      std::lock_guard g(log.mutex);
      if (log.arrived[batch] == batch_size) break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "batch " << batch << " was not granted together";
      break;
    }
    co_await sleep(1ms);
  }
}

struct OrderCase {
  const char* name;
  char holder;                // Who holds the lock while the queue forms: 'R' or 'W'.
  std::string queue;          // Waiters in arrival order.
  std::vector<int> batches;   // The grant batch each waiter belongs to.
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class RwLockOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(RwLockOrder, GrantsFromTheQueueFrontInArrivalOrder) {
  const auto& c = GetParam();
  RwLock lock;
  GrantLog log;
  log.arrived.assign(c.batches.back() + 1, 0);
  Runtime runtime(4);

  std::optional<RwLock::ReadGuard> read_holder;
  std::optional<RwLock::WriteGuard> write_holder;
  if (c.holder == 'R') {
    read_holder = lock.try_read();
  } else {
    write_holder = lock.try_write();
  }
  ASSERT_TRUE(read_holder || write_holder);

  std::vector<std::future<void>> done;
  for (std::size_t i = 0; i < c.queue.size(); ++i) {
    const int batch = c.batches[i];
    const int size = static_cast<int>(std::count(c.batches.begin(), c.batches.end(), batch));
    done.push_back(
        test::start(runtime.executor(), wait_in_queue(lock, c.queue[i], batch, size, log)));
    test::wait_until([&] { return lock.waiting() == i + 1; }, "the waiter to queue");
  }
  // Nobody gets past the queue while it is non-empty, even a reader next to a reader.
  EXPECT_FALSE(lock.try_read().has_value());

  read_holder.reset();
  write_holder.reset();
  for (auto& f : done) test::finish(f, "the queued waiters");

  std::vector<int> sorted = c.batches;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(log.batches, sorted);
  EXPECT_TRUE(lock.try_write().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    RwLock, RwLockOrder,
    ::testing::Values(OrderCase{"writers_in_order", 'W', "WWWW", {0, 1, 2, 3}},
                      OrderCase{"reader_after_writer_waits_for_it", 'W', "WRW", {0, 1, 2}},
                      OrderCase{"consecutive_readers_together", 'W', "RRWRR", {0, 0, 1, 2, 2}},
                      OrderCase{"waiting_writer_holds_back_new_readers", 'R', "WRR", {0, 1, 1}}),
    [](const auto& info) { return info.param.name; });

struct CancelCase {
  const char* name;
  char holder;
  char waiter;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class RwLockTimeout : public ::testing::TestWithParam<CancelCase> {};

TEST_P(RwLockTimeout, TimedOutWaiterLeavesTheQueueAndNothingLeaks) {
  const auto& c = GetParam();
  RwLock lock;
  Runtime runtime(4);

  std::optional<RwLock::ReadGuard> read_holder;
  std::optional<RwLock::WriteGuard> write_holder;
  if (c.holder == 'R') {
    read_holder = lock.try_read();
  } else {
    write_holder = lock.try_write();
  }

  bool timed_out = false;
  if (c.waiter == 'R') {
    timed_out = !test::run_on(runtime.executor(), with_timeout(20ms, lock.read())).has_value();
  } else {
    timed_out = !test::run_on(runtime.executor(), with_timeout(20ms, lock.write())).has_value();
  }
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(lock.waiting(), 0u);

  read_holder.reset();
  write_holder.reset();
  EXPECT_TRUE(lock.try_write().has_value()) << "the cancelled waiter kept the lock";
}

INSTANTIATE_TEST_SUITE_P(RwLock, RwLockTimeout,
                         ::testing::Values(CancelCase{"writer_behind_reader", 'R', 'W'},
                                           CancelCase{"writer_behind_writer", 'W', 'W'},
                                           CancelCase{"reader_behind_writer", 'W', 'R'}),
                         [](const auto& info) { return info.param.name; });

Task<void> read_once(RwLock& lock) { auto guard = co_await lock.read(); }

TEST(RwLock, TimedOutWriterAtTheFrontLetsTheReadersBehindItIn) {
  RwLock lock;
  Runtime runtime(4);

  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  auto writer = test::start(runtime.executor(), with_timeout(300ms, lock.write()));
  test::wait_until([&] { return lock.waiting() == 1; }, "the writer to queue");
  auto late_reader = test::start(runtime.executor(), read_once(lock));

  // The late reader is held back by the writer until the writer gives up; then it must be
  // let in beside the first reader, which still holds the lock.
  test::finish(late_reader, "the reader behind the cancelled writer");
  EXPECT_FALSE(test::finish(writer).has_value());
  EXPECT_EQ(lock.waiting(), 0u);

  reader.reset();
  EXPECT_TRUE(lock.try_write().has_value());
}

}  // namespace
}  // namespace velkin::async
