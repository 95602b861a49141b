#pragma once
// The FIFO wait queue behind Mutex and RwLock: a shared/exclusive lock whose waiters are
// suspended coroutines, granted strictly in arrival order by hand-off.
//
// Grant rule, run on every release and every cancelled waiter: from the queue front,
// grant an exclusive waiter if nobody holds the lock, else grant every consecutive shared
// waiter while no exclusive holder exists; stop at the first waiter that cannot be
// granted. A newcomer takes the lock at once only if the queue is empty, so nobody barges
// past a waiter.
//
// Ownership is a `Hold`: created under the state mutex at the moment of the grant and
// carried inside the posted completion, so a completion that is destroyed unrun (its
// executor shut down) still releases the lock.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velkin::async::detail {

class LockCore {
 public:
  enum class Mode : std::uint8_t { Shared, Exclusive };

  // Move-only ownership of the lock in one mode; destruction releases it.
  class Hold {
   public:
    Hold() noexcept = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();

    bool owns() const noexcept { return core_ != nullptr; }
    void release() noexcept;

   private:
    friend class LockCore;
    Hold(LockCore* core, Mode mode) noexcept : core_(core), mode_(mode) {}

    LockCore* core_ = nullptr;
    Mode mode_ = Mode::Exclusive;
  };

  LockCore() = default;
  // Precondition: nobody holds the lock. Coroutines still queued are destroyed (through
  // their executors, which must still exist), not resumed.
  ~LockCore();

  LockCore(const LockCore&) = delete;
  LockCore& operator=(const LockCore&) = delete;

  // Succeeds only if the mode is free now and nobody waits.
  std::optional<Hold> try_acquire(Mode mode);

  // Completes at once, without suspending, like try_acquire; otherwise queues the caller.
  // A cancellation of any type delivered to the caller's slot while queued removes it
  // from the queue and throws system_error(operation_aborted); after that it is never
  // granted. The grant is posted to the caller's executor.
  boost::asio::awaitable<Hold> acquire(Mode mode);

  // How many callers are queued right now.
  std::size_t waiting() const;

 private:
  struct Waiter;
  struct CancelWaiter;
  using Queue = std::list<std::shared_ptr<Waiter>>;

  bool can_take_locked(Mode mode) const;
  void take_locked(Mode mode);
  void grant_locked(std::vector<std::shared_ptr<Waiter>>& granted);
  void complete(std::vector<std::shared_ptr<Waiter>>& granted);
  void release(Mode mode) noexcept;
  void cancel(const std::shared_ptr<Waiter>& waiter) noexcept;
  template <class Handler>
  void enqueue(Mode mode, Handler handler);

  // Never held across a co_await or while a handler runs.
  mutable std::mutex mutex_;
  std::size_t shared_ = 0;
  bool exclusive_ = false;
  Queue queue_;
};

}  // namespace velkin::async::detail
