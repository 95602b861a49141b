#pragma once
// What the MCP client manager keeps per server and what the windows receive: the
// connection status, the state of one server, a server with its configuration, and the
// snapshot of all servers (the payload of "mcp-server-status-changed").
//
// The JSON forms are written, never read: every key of a record in declaration order,
// absent optional values as null. Times are RFC 3339 in UTC with "Z", a fraction only
// when the sub-second part is not zero (3, 6 or 9 digits).
//
// States are values: a copy never changes when the manager's state changes later. The
// three lists are shared between copies rather than copied (`SharedList`), which keeps
// that true because a list is never changed once stored.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/types.hpp"
#include "utils/json/value.hpp"

namespace velkin::mcp {

using json::Json;
using settings::MCPServerConfig;
using settings::MCPSettings;
using TimePoint = std::chrono::system_clock::time_point;

enum class ConnectionStatus : std::uint8_t {
  Disconnected,
  Connecting,
  Connected,
  Reconnecting,  // part of the vocabulary; nothing sets it
  Failed,
};

// "disconnected", "connecting", "connected", "reconnecting", "failed".
std::string_view to_string(ConnectionStatus status);

// A list of MCP objects (tools, resources or prompts) as a server last sent it. Copies
// share one immutable vector: a list is replaced by storing a new one, never edited, so a
// snapshot keeps the list it was taken with, and copying a state costs a reference count
// per list whatever its length. Safe to read from any thread.
class SharedList {
 public:
  using Items = std::vector<Json>;

  SharedList() = default;  // empty
  explicit SharedList(Items items);
  // The items of the JSON array `list`, moved out of it; empty when it is not an array.
  static SharedList take(Json& list);

  const Items& items() const { return items_ ? *items_ : empty_items(); }
  Items::const_iterator begin() const { return items().begin(); }
  Items::const_iterator end() const { return items().end(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Json& operator[](std::size_t i) const { return items()[i]; }

  // Item by item.
  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.items_ == b.items_ || a.items() == b.items();
  }

 private:
  static const Items& empty_items();

  std::shared_ptr<const Items> items_;  // null when empty
};

struct MCPServerState {
  ConnectionStatus connection_status = ConnectionStatus::Disconnected;
  // The InitializeResult of the last successful connect, shared by copies as the lists are.
  std::shared_ptr<const Json> server_info;
  SharedList available_tools;
  SharedList available_resources;
  SharedList available_prompts;
  std::optional<TimePoint> last_connected;
  std::uint32_t reconnect_attempts = 0;  // failed automatic attempts since the last success
  std::optional<TimePoint> last_tools_refresh;
  // Why the server is "failed": the last connect's error, why its connection was lost, or
  // why its own server (one of this program's) does not run; none once it connects.
  std::optional<std::string> last_error;

  Json to_json() const;
};

struct MCPServer {
  MCPServerConfig config;
  MCPServerState state;

  Json to_json() const;
};

struct AllMCPServersResponse {
  std::vector<MCPServer> servers;
  std::uint64_t total_servers = 0;      // == servers.size()
  std::uint64_t connected_servers = 0;  // <= total_servers
  std::int64_t timestamp = 0;           // whole seconds since the Unix epoch, rounded down

  Json to_json() const;
};

// The "name" of an MCP Tool object as the server sent it; empty when the tool is not an
// object or its name is not a string (peers are not trusted to send well-formed lists).
std::string tool_name_of(const Json& tool);

// RFC 3339 in UTC with "Z", as the state's times are written.
std::string format_time(TimePoint t);
// Whole seconds since the epoch, rounded towards the past.
std::int64_t unix_seconds(TimePoint t);

}  // namespace velkin::mcp
