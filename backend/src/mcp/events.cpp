#include "mcp/events.hpp"

#include "mcp/manager/manager.hpp"

namespace velkin::mcp {

async::Task<void> emit_server_status_update(framework::AppHandle& app, const MCPManager& manager,
                                            std::string server_id) {
  (void)server_id;  // names the cause only
  auto snapshot = co_await manager.get_all_servers();
  try {
    app.emit(kServerStatusEvent, snapshot.to_json());
  } catch (...) {
    // An emission that fails changes nothing; nobody is told.
  }
}

}  // namespace velkin::mcp
