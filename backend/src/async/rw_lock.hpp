#pragma once
// An async read-write lock: any number of readers together, or one writer alone.
//
// Strictly first in, first out: a waiting writer holds back every reader that arrives
// after it, so writers never starve. On each release the lock is handed from the queue
// front: to the first waiter if it is a writer and the lock is free, else to every
// consecutive reader at the front. A newcomer takes the lock at once only if nobody
// waits (a reader may join current readers then). Grants are posted to the waiter's own
// executor, never run inside the releasing call.
//
// A waiter whose coroutine is cancelled (any cancellation type, e.g. by `with_timeout`)
// leaves the queue and its `read()` / `write()` throws
// boost::system::system_error(operation_aborted); it is never granted afterwards.
// Leaving re-runs the hand-off, so a cancelled writer at the front lets the readers behind
// it in. Emit such a cancellation from the waiter's own executor; `with_timeout` does.
//
// A coroutine frame may be destroyed at any suspension point; guards live in the frame,
// so destroying one that owns the lock (or whose grant is still in flight) releases it.
// Thread-safe. The lock must outlive its guards; destroying it while coroutines wait
// destroys their frames (on their executors) instead of resuming them.

#include <cstddef>
#include <optional>
#include <utility>

#include "async/detail/lock_core.hpp"
#include "async/runtime.hpp"

namespace velkin::async {

class RwLock {
  using Hold = detail::LockCore::Hold;
  using Mode = detail::LockCore::Mode;

 public:
  // Move-only shared ownership; destruction (or `unlock`) releases it. A
  // default-constructed or moved-from guard owns nothing.
  class ReadGuard {
   public:
    ReadGuard() noexcept = default;

    bool owns_lock() const noexcept { return hold_.owns(); }
    explicit operator bool() const noexcept { return owns_lock(); }
    void unlock() noexcept { hold_.release(); }

   private:
    friend class RwLock;
    explicit ReadGuard(Hold hold) noexcept : hold_(std::move(hold)) {}

    Hold hold_;
  };

  // Move-only exclusive ownership; as ReadGuard otherwise.
  class WriteGuard {
   public:
    WriteGuard() noexcept = default;

    bool owns_lock() const noexcept { return hold_.owns(); }
    explicit operator bool() const noexcept { return owns_lock(); }
    void unlock() noexcept { hold_.release(); }

   private:
    friend class RwLock;
    explicit WriteGuard(Hold hold) noexcept : hold_(std::move(hold)) {}

    Hold hold_;
  };

  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Task<ReadGuard> read() { co_return ReadGuard(co_await core_.acquire(Mode::Shared)); }
  Task<WriteGuard> write() { co_return WriteGuard(co_await core_.acquire(Mode::Exclusive)); }

  // Succeed only if the lock can be taken in that mode now and nobody waits.
  std::optional<ReadGuard> try_read() {
    if (auto hold = core_.try_acquire(Mode::Shared)) return ReadGuard(std::move(*hold));
    return std::nullopt;
  }
  std::optional<WriteGuard> try_write() {
    if (auto hold = core_.try_acquire(Mode::Exclusive)) return WriteGuard(std::move(*hold));
    return std::nullopt;
  }

  // Coroutines queued in `read()` or `write()` right now; for diagnostics and tests.
  std::size_t waiting() const { return core_.waiting(); }

 private:
  detail::LockCore core_;
};

}  // namespace velkin::async
