#pragma once
// JSON-RPC 2.0 messages as MCP uses them: writing the client's messages and reading the
// server's.
//
// Writing: requests carry integer ids; `params`, when given, is written as it stands (the
// caller decides member order). Strings that are not valid UTF-8 are written with U+FFFD
// in place of the bad bytes rather than failing.
//
// Reading: one event's data is one message or a batch (an array of messages). Each
// message is checked against JSON-RPC 2.0: "jsonrpc" is "2.0"; a request has a string
// "method" and an id that is a string or an integer; a notification has a "method" and
// no "id"; a response has an integer or string id and exactly one of "result" and
// "error", an error being {code: integer, message: string, data?}; "params", when
// present, is an object or an array. Anything else is rejected with a reason, never
// thrown. A rejected message that still names one of our integer ids as a response would
// (no "method", an integer "id") says so in `Rejection::response_id`, so the request it
// answers can fail at once instead of running out of time; that holds for a message
// refused for its nesting depth too (its top-level id is found without building a tree).
// Text comes through json::read_json (16 MiB, 128 levels); reasons are clipped for logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "utils/json/value.hpp"

namespace velkin::mcp::protocol {

inline constexpr std::string_view kLogTarget = "velkin_lib::mcp::protocol";

namespace jsonrpc {

using json::Json;

// Error codes of JSON-RPC 2.0.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

// The error object of an error response: the only error this layer puts on the wire.
struct ErrorObject {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;
};

// A request from the server; `id` is a string or an integer, echoed back unchanged.
struct Request {
  Json id;
  std::string method;
  std::optional<Json> params;
};

struct Notification {
  std::string method;
  std::optional<Json> params;
};

struct Response {
  Json id;
  tl::expected<Json, ErrorObject> outcome;  // "result", or "error"

  // The id when it is an integer (the only kind the client sends).
  std::optional<std::int64_t> int_id() const;
};

using Message = std::variant<Request, Notification, Response>;

struct Rejection {
  std::string reason;  // "not JSON", "\"jsonrpc\" is not \"2.0\"", ...
  std::optional<std::int64_t> response_id;
};

using Parsed = tl::expected<Message, Rejection>;

// One element for a single message, one per element for a batch; an empty batch is one
// rejection.
std::vector<Parsed> parse(std::string_view text);
// A parsed JSON value as one message.
Parsed parse_message(const Json& value);

std::string write_request(std::int64_t id, std::string_view method, const std::optional<Json>& params);
std::string write_notification(std::string_view method, const std::optional<Json>& params);
std::string write_result(const Json& id, const Json& result);
std::string write_error(const Json& id, const ErrorObject& error);

}  // namespace jsonrpc
}  // namespace velkin::mcp::protocol
