#pragma once
// What the launcher commands need besides the MCP and language-model states: the
// runtime's blocking pool, where attached files are read so that a slow disk or a huge
// file never holds a worker thread.
//
// Created once by the set-up hook and registered with the other states; never replaced.

#include "async/runtime.hpp"

namespace velkin::launcher {

class LauncherState {
 public:
  explicit LauncherState(async::Executor blocking) : blocking_(std::move(blocking)) {}

  const async::Executor& blocking() const { return blocking_; }

 private:
  async::Executor blocking_;
};

}  // namespace velkin::launcher
