#pragma once
// An async mutex for state that coroutines hold across a `co_await`.
//
// `lock()` suspends the coroutine, never the thread. Waiters are served strictly first in,
// first out: unlocking hands the lock straight to the first waiter (nobody barges in
// between), and the grant is posted to that waiter's own executor, never run inside the
// unlocking call. When the mutex is free and nobody waits, `lock()` completes without
// suspending.
//
// A waiter whose coroutine is cancelled (any cancellation type, e.g. by `with_timeout`)
// leaves the queue and its `lock()` throws boost::system::system_error(operation_aborted);
// it is never granted the lock afterwards. Emit such a cancellation from the waiter's own
// executor (Asio's slots are not thread-safe); `with_timeout` does.
//
// A coroutine frame may be destroyed at any suspension point; the guard lives in the
// frame, so destroying a frame that owns the lock (or whose grant is still in flight)
// releases it. Thread-safe. The mutex must outlive its guards; destroying it while
// coroutines wait destroys their frames (on their executors) instead of resuming them.

#include <cstddef>
#include <optional>
#include <utility>

#include "async/detail/lock_core.hpp"
#include "async/runtime.hpp"

namespace velkin::async {

class Mutex {
 public:
  // Move-only ownership of the mutex. Destruction (or `unlock`) releases it. A
  // default-constructed or moved-from guard owns nothing.
  class Guard {
   public:
    Guard() noexcept = default;

    bool owns_lock() const noexcept { return hold_.owns(); }
    explicit operator bool() const noexcept { return owns_lock(); }
    void unlock() noexcept { hold_.release(); }

   private:
    friend class Mutex;
    explicit Guard(detail::LockCore::Hold hold) noexcept : hold_(std::move(hold)) {}

    detail::LockCore::Hold hold_;
  };

  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<Guard> lock() { co_return Guard(co_await core_.acquire(Mode::Exclusive)); }

  // Succeeds only if the mutex is free and nobody waits.
  std::optional<Guard> try_lock() {
    if (auto hold = core_.try_acquire(Mode::Exclusive)) return Guard(std::move(*hold));
    return std::nullopt;
  }

  // Coroutines queued in `lock()` right now; for diagnostics and tests.
  std::size_t waiting() const { return core_.waiting(); }

 private:
  using Mode = detail::LockCore::Mode;
  detail::LockCore core_;
};

}  // namespace velkin::async
