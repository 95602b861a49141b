#pragma once
// The reply envelope of the MCP, launcher and language-model commands:
// {"success": bool, "data": <result or null>, "error": <text or null>}, all three keys
// always written.

#include <optional>
#include <string>

#include "utils/json/value.hpp"

namespace velkin::mcp {

struct MCPResponse {
  bool success = false;
  json::Json data;                   // null when absent
  std::optional<std::string> error;  // written as null when absent

  static MCPResponse ok(json::Json data) { return {true, std::move(data), std::nullopt}; }
  static MCPResponse fail(std::string error) { return {false, nullptr, std::move(error)}; }

  json::Json to_json() const;
};

}  // namespace velkin::mcp
