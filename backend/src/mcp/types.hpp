#pragma once
// What the MCP client manager keeps per server and what the windows receive: the
// connection status, the state of one server, a server with its configuration, and the
// snapshot of all servers (the payload of "mcp-server-status-changed").
//
// The JSON forms are written, never read: every key of a record in declaration order,
// absent optional values as null. Times are RFC 3339 in UTC with "Z", a fraction only
// when the sub-second part is not zero (3, 6 or 9 digits).
//
// States are values: a copy never changes when the manager's state changes later.

#include <chrono>
#include <cstdint>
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

struct MCPServerState {
  ConnectionStatus connection_status = ConnectionStatus::Disconnected;
  std::optional<Json> server_info;  // the InitializeResult of the last successful connect
  std::vector<Json> available_tools;
  std::vector<Json> available_resources;
  std::vector<Json> available_prompts;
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
