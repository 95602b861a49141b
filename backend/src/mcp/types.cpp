/*
 * Turns the manager's in-memory records into the JSON sent to the windows, and takes lists out of
 * JSON that servers sent. Serialising nests: the snapshot asks each server, which asks its
 * configuration and its state. Lists stay shared between states until then, when their items are
 * copied into the output.
 */
#include "mcp/types.hpp"

#include "utils/time.hpp"

namespace velkin::mcp {

namespace {

Json optional_time(const std::optional<TimePoint>& t) { return t ? Json(format_time(*t)) : Json(nullptr); }

Json list_json(const SharedList& list) { return Json(list.items()); }

}  // namespace

// An empty vector is stored as null, so it allocates nothing and looks the same as a
// default-constructed list.
SharedList::SharedList(Items items)
    : items_(items.empty() ? nullptr : std::make_shared<const Items>(std::move(items))) {}

SharedList SharedList::take(Json& list) {
  // Must come before `get_ref`, which needs the value to hold an array.
  if (!list.is_array()) return {};
  return SharedList(std::move(list.get_ref<Items&>()));
}

const SharedList::Items& SharedList::empty_items() {
  // Lives until the program ends, so `items()` can return a reference even for a null list.
  static const Items empty;
  return empty;
}

std::string_view to_string(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::Disconnected: return "disconnected";
    case ConnectionStatus::Connecting: return "connecting";
    case ConnectionStatus::Connected: return "connected";
    case ConnectionStatus::Reconnecting: return "reconnecting";
    case ConnectionStatus::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators.
  return "disconnected";
}

Json MCPServerState::to_json() const {
  Json out = Json::object();
  out["connectionStatus"] = to_string(connection_status);
  out["serverInfo"] = server_info ? *server_info : Json(nullptr);
  out["availableTools"] = list_json(available_tools);
  out["availableResources"] = list_json(available_resources);
  out["availablePrompts"] = list_json(available_prompts);
  out["lastConnected"] = optional_time(last_connected);
  out["reconnectAttempts"] = reconnect_attempts;
  out["lastToolsRefresh"] = optional_time(last_tools_refresh);
  out["lastError"] = last_error ? Json(*last_error) : Json(nullptr);
  return out;
}

Json MCPServer::to_json() const {
  Json out = Json::object();
  out["config"] = config.to_json();
  out["state"] = state.to_json();
  return out;
}

Json AllMCPServersResponse::to_json() const {
  Json out = Json::object();
  Json list = Json::array();
  for (const auto& server : servers) list.push_back(server.to_json());
  out["servers"] = std::move(list);
  // Written as stored, not recounted from `servers`; whoever fills the record keeps them equal.
  out["totalServers"] = total_servers;
  out["connectedServers"] = connected_servers;
  out["timestamp"] = timestamp;
  return out;
}

std::string tool_name_of(const Json& tool) {
  if (!tool.is_object()) return {};
  const auto name = tool.find("name");
  if (name == tool.end() || !name->is_string()) return {};
  return name->get<std::string>();
}

std::string format_time(TimePoint t) { return utils::format_rfc3339(t, utils::UtcDesignator::Z); }

std::int64_t unix_seconds(TimePoint t) {
  // `floor` matters before 1970: -1.5 s gives -2, where `duration_cast` would give -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace velkin::mcp
