/*
 * Both `to_json` overloads build their reply through `envelope`, which takes `data` by value, so
 * the const one copies the payload and the rvalue one moves it.
 */
#include "mcp/response.hpp"

#include "utils/redact.hpp"

namespace velkin::mcp {

namespace {

json::Json envelope(bool success, json::Json data, const std::optional<std::string>& error) {
  json::Json out = json::Json::object();
  out["success"] = success;
  out["data"] = std::move(data);
  // An empty error string is still written as text; only a missing one becomes null.
  out["error"] = error ? json::Json(*error) : json::Json(nullptr);
  return out;
}

}  // namespace

MCPResponse MCPResponse::fail(std::string error) { return {false, nullptr, utils::clip_for_page(std::move(error))}; }

json::Json MCPResponse::to_json() const& { return envelope(success, data, error); }

// Leaves `data` moved-from, so the reply must not be serialized again.
json::Json MCPResponse::to_json() && { return envelope(success, std::move(data), error); }

}  // namespace velkin::mcp
