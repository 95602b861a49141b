#pragma once
// The manager's record of its background tasks, shared by its copies.

#include <atomic>

#include "mcp/manager/manager.hpp"
#include "mcp/protocol/detail/event.hpp"

namespace velkin::mcp {

struct BackgroundTasks {
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};
  protocol::detail::Event wake;   // set by shutdown: no task pauses any longer
  protocol::detail::Event ended;  // set by the last task to end once stopping
};

}  // namespace velkin::mcp
