#pragma once
// The script commands' shared state: the runtime registry behind a read-write lock.
//
// The registry is complete when the state is created and never written afterwards, so
// commands take the lock for reading only, and any number of runs proceed side by side
// (the run queue, not the lock, bounds how many scripts run at once).

#include <memory>

#include "async/rw_lock.hpp"
#include "script_run/manager.hpp"

namespace velkin::script_run {

class ScriptRunState {
 public:
  // Python registered first, then JavaScript, both on one script host whose runs wait
  // on `blocking` (the runtime's blocking pool). Cannot fail: a missing host shows in
  // the runs and the health check.
  static std::shared_ptr<ScriptRunState> create(async::Executor blocking, HostOptions options = {},
                                                RunQueue::Limits limits = {});

  // A state over a registry built elsewhere (tests); `blocking` as for `create`.
  ScriptRunState(RuntimeManager manager, async::Executor blocking)
      : manager_(std::move(manager)), blocking_(std::move(blocking)) {}

  async::RwLock& lock() { return lock_; }
  // Use while holding `lock()` for reading. The runtimes it holds are never replaced, so
  // a runtime found under the lock stays valid as long as the state.
  const RuntimeManager& manager() const { return manager_; }
  // The blocking pool the runs wait on; also where script commands do other blocking
  // work (reading attached files).
  const async::Executor& blocking() const { return blocking_; }

 private:
  async::RwLock lock_;
  RuntimeManager manager_;
  async::Executor blocking_;
};

}  // namespace velkin::script_run
