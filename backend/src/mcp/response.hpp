#pragma once
// The reply envelope of the MCP, launcher and language-model commands:
// {"success": bool, "data": <result or null>, "error": <text or null>}, all three keys
// always written. `fail` cuts its text as a page receives it (utils::clip_for_page).

#include <optional>
#include <string>

#include "utils/json/value.hpp"

namespace velkin::mcp {

struct MCPResponse {
  bool success = false;
  json::Json data;                   // null when absent
  std::optional<std::string> error;  // written as null when absent

  static MCPResponse ok(json::Json data) { return {true, std::move(data), std::nullopt}; }
  static MCPResponse fail(std::string error);

  json::Json to_json() const&;
  json::Json to_json() &&;  // takes `data` along instead of copying it
};

}  // namespace velkin::mcp
