/*
 * Checks the runtime's two thread pools, the reporting of exceptions that escape spawned tasks,
 * and the teardown. Blocking calls must run on one pool and their callers resume on the other.
 * Escaped exceptions go to a process-wide sink, which the fixture installs and removes around each
 * test. The teardown tests leave coroutines suspended and check from outside the runtime's scope
 * that their frames are gone.
 */
#include "async/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async/timeout.hpp"
#include "drive.hpp"

namespace velkin::async {
namespace {

using namespace std::chrono_literals;

struct Where {
  bool on_blocking = false;
  bool on_worker = false;
};

TEST(RunBlocking, RunsOnTheBlockingPoolAndResumesOnTheCallersExecutor) {
  Runtime runtime(2, 2);
  auto body = [](Runtime& rt) -> Task<std::pair<Where, Where>> {
    auto where = [&rt] { return Where{rt.on_blocking_thread(), rt.on_worker_thread()}; };
    auto inside = co_await run_blocking(rt.blocking_executor(), where);
    // Evaluated after the co_await, so it tells where the caller resumed. Staying on the blocking
    // thread would use up that pool for ordinary coroutine work.
    co_return std::pair{inside, Where{rt.on_blocking_thread(), rt.on_worker_thread()}};
  };
  auto [inside, after] = test::run_on(runtime.executor(), body(runtime));
  EXPECT_TRUE(inside.on_blocking);
  EXPECT_FALSE(inside.on_worker);
  EXPECT_TRUE(after.on_worker);
  EXPECT_FALSE(after.on_blocking);
}

TEST(RunBlocking, ReturnsValuesAndRethrowsExceptions) {
  Runtime runtime(2, 2);
  auto blocking = runtime.blocking_executor();

  EXPECT_EQ(test::run_on(runtime.executor(),
                         run_blocking(blocking, [] { return std::string("value"); })),
            "value");

  // The void case returns nothing to compare, so a flag shows that the call ran.
  bool ran = false;
  test::run_on(runtime.executor(), run_blocking(blocking, [&ran] { ran = true; }));
  EXPECT_TRUE(ran);

  EXPECT_THROW(test::run_on(runtime.executor(),
                            run_blocking(blocking, []() -> int { throw std::logic_error("x"); })),
               std::logic_error);
}

// The sink is a plain function, so what it records lives in a static.
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> entries;
};
Recorded& recorded() {
  static Recorded r;
  return r;
}
void record(std::string_view task, std::string_view what) {
  // Tasks may fail on several pool threads at once while the test thread reads the entries.
  std::lock_guard lock(recorded().mutex);
  recorded().entries.emplace_back(task, what);
}

class Spawn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static entries outlive a test, so they are cleared before the sink can add new ones.
    recorded().entries.clear();
    set_task_error_sink(&record);
  }
  void TearDown() override { set_task_error_sink(nullptr); }

  // Returns a copy, so the caller can poll and sort without holding the lock.
  std::vector<std::pair<std::string, std::string>> entries() {
    std::lock_guard lock(recorded().mutex);
    return recorded().entries;
  }
};

Task<void> throw_runtime_error() {
  // Suspends first, so the exception is thrown after a resumption on the pool and not during the
  // start.
  co_await sleep(1ms);
  throw std::runtime_error("boom");
}

Task<void> throw_int() {
  co_await sleep(1ms);
  // Not a std::exception, so there is no what() to report and the sink gets a fixed text.
  throw 42;
}

TEST_F(Spawn, EscapingExceptionsReachTheSinkWithTheTaskName) {
  Runtime runtime(2);
  spawn(runtime.executor(), throw_runtime_error(), "exploder");
  spawn(runtime.executor(), throw_int(), "odd thrower");
  test::wait_until([&] { return entries().size() == 2; }, "the sink to be called");

  auto got = entries();
  // The two tasks race, so their order in the sink is not fixed.
  std::sort(got.begin(), got.end());
  const std::vector<std::pair<std::string, std::string>> expected{
      {"exploder", "boom"}, {"odd thrower", "unknown exception"}};
  EXPECT_EQ(got, expected);

  // The pool is still serving.
  EXPECT_EQ(test::run_on(runtime.executor(), []() -> Task<int> { co_return 1; }()), 1);
}


Task<void> park(std::atomic<bool>& destroyed, std::promise<void>& parked) {
  // Lives in the frame, so the flag is set only when the frame ends or is destroyed; the hour of
  // sleep rules out a normal end within the test.
  test::SetOnDestroy marker{&destroyed};
  parked.set_value();
  co_await sleep(1h);
}

TEST(Runtime, DestructionEndsWithCoroutinesStillSuspendedAndDestroysTheirFrames) {
  // Flag and promise are declared outside the runtime's scope because the frame refers to them
  // until the teardown destroys it.
  std::atomic<bool> destroyed{false};
  std::promise<void> parked;
  {
    Runtime runtime(2);
    spawn(runtime.executor(), park(destroyed, parked), "parked");
    auto f = parked.get_future();
    test::finish(f, "the coroutine to park");
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

// A frame that owns what parks it: in none of the runtime's queues, freed all the same.
struct OwnsItsWait {
  detail::OneShot never;
};

// The frame holds `self`, and `self` holds the event the frame waits on. Nothing here fires the
// event, and the cancel handler does nothing, so only the teardown can break this circle.
Task<void> park_in_own_event(std::shared_ptr<OwnsItsWait> self, std::promise<void>& parked) {
  parked.set_value();
  co_await self->never.wait([](boost::asio::cancellation_type_t) {});
}

TEST(Runtime, DestructionFreesFramesParkedInWhatTheyOwn) {
  std::weak_ptr<OwnsItsWait> watch;
  std::promise<void> parked;
  {
    Runtime runtime(2);
    auto owner = std::make_shared<OwnsItsWait>();
    watch = owner;
    // Moving the pointer leaves the coroutine as sole owner, so the weak pointer expires only once
    // the frame is freed.
    spawn(runtime.executor(), park_in_own_event(std::move(owner), parked), "parked");
    auto f = parked.get_future();
    test::finish(f, "the coroutine to park");
    // Even if it has not parked yet: the runtime joins its workers before going.
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Runtime, StopFromAPoolThreadThenJoin) {
  Runtime runtime(2);
  // The runtime is a parameter and not a capture, because the temporary closure may be gone before
  // the task runs.
  spawn(runtime.executor(), [](Runtime& rt) -> Task<void> {
    rt.stop();
    co_return;
  }(runtime), "stopper");
  runtime.join();  // Returns only because the task stopped the runtime.
}

}  // namespace
}  // namespace velkin::async
