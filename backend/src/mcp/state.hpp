#pragma once
// The MCP client state shared by the commands: the one `MCPManager` behind the outer
// read-write lock.
//
// The start-up from settings and the reconciliation with a changed `mcp` section hold
// `lock()` for writing while they change the registry, never across a network wait. The
// MCP commands take it for reading before they use the manager, so that they see a
// reconciliation's registry whole, and hold it only while no network wait is under way;
// the language-model and launcher commands read it too. The manager's maps have locks of
// their own, so readers may change them.
//
// Settings tickets order the "settings-mcp-changed" payloads: the listener takes one
// when the event arrives (`take_settings_ticket`), and the reconciliation applies a
// payload only if no later ticket has been applied (`settle_settings_ticket`, under the
// write lock), so an older payload never overrides a newer one.

#include <atomic>
#include <cstdint>
#include <memory>

#include "async/rw_lock.hpp"
#include "framework/app_handle.hpp"
#include "mcp/manager/manager.hpp"

namespace velkin::mcp {

class MCPAppState {
 public:
  // A new manager that emits through `app` (which must outlive the state's tasks).
  static std::shared_ptr<MCPAppState> create(framework::AppHandle& app, ManagerOptions options = {}) {
    auto state = std::make_shared<MCPAppState>(std::move(options));
    state->manager_.set_app_handle(app);
    return state;
  }
  explicit MCPAppState(ManagerOptions options = {}) : manager_(std::move(options)) {}

  async::RwLock& lock() { return lock_; }
  // Use only while holding `lock()`, in either mode.
  MCPManager& manager() { return manager_; }

  // Strictly increasing from 1; thread-safe.
  std::uint64_t take_settings_ticket() { return ++issued_; }
  // Under the write lock: true (and remembered) when `ticket` is newer than every ticket
  // settled before; false for a stale one.
  bool settle_settings_ticket(std::uint64_t ticket) {
    if (ticket <= settled_) return false;
    settled_ = ticket;
    return true;
  }

 private:
  async::RwLock lock_;
  MCPManager manager_;
  std::atomic<std::uint64_t> issued_{0};
  std::uint64_t settled_ = 0;  // guarded by lock_ (write)
};

}  // namespace velkin::mcp
