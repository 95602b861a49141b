#include "mcp/response.hpp"

namespace velkin::mcp {

json::Json MCPResponse::to_json() const {
  json::Json out = json::Json::object();
  out["success"] = success;
  out["data"] = data;
  out["error"] = error ? json::Json(*error) : json::Json(nullptr);
  return out;
}

}  // namespace velkin::mcp
