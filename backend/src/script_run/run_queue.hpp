#pragma once
// How many scripts may run at once, and how many may wait for a turn.
//
// Each run (and each probe, check or module listing) holds one `Permit` while its host
// process lives. At most `running` permits exist at a time; further callers wait in
// arrival order, and once `waiting` callers are already queued a newcomer is refused at
// once instead of queueing. So vibe-mode runs started while typing cannot pile up, and
// script runs never take every thread of the blocking pool.
//
// Thread-safe. Permits keep the queue's shared core alive, so they may outlive the queue.

#include <cstddef>
#include <memory>
#include <optional>

#include "async/runtime.hpp"

namespace velkin::script_run {

class RunQueue {
 public:
  struct Limits {
    std::size_t running = 2;
    std::size_t waiting = 6;
  };

  class Permit {
   public:
    Permit() noexcept = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    explicit operator bool() const noexcept { return core_ != nullptr; }

   private:
    friend class RunQueue;
    struct Core;
    explicit Permit(std::shared_ptr<Core> core) noexcept : core_(std::move(core)) {}
    void release() noexcept;

    std::shared_ptr<Core> core_;
  };

  // At least one running slot, whatever is asked.
  explicit RunQueue(Limits limits);
  RunQueue() : RunQueue(Limits{}) {}
  ~RunQueue();
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;

  // A permit at once when a slot is free, else after the callers ahead of this one;
  // nullopt at once when the queue is full.
  async::Task<std::optional<Permit>> enter();
  // A permit only when a slot is free right now (so nobody waits); never waits.
  std::optional<Permit> try_enter();

  const Limits& limits() const { return limits_; }
  // Permits held plus callers waiting, right now; for diagnostics and tests.
  std::size_t inside() const;

 private:
  Limits limits_;
  std::shared_ptr<Permit::Core> core_;
};

}  // namespace velkin::script_run
