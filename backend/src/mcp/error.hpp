#pragma once
// The error of the MCP layer: ten kinds, each a fixed prefix before its message.

#include <cstdint>
#include <string>
#include <string_view>

namespace velkin::mcp {

class MCPError {
 public:
  enum class Kind : std::uint8_t {
    ConnectionError,
    ProtocolError,
    ServerError,  // carries a JSON-RPC code besides the message
    ToolExecutionError,
    ResourceError,
    TransportError,
    ConfigurationError,
    TimeoutError,
    NotFound,
    GeneralError,
  };
  static constexpr int kKindCount = 10;

  MCPError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static MCPError server(std::int32_t code, std::string message) {
    MCPError e(Kind::ServerError, std::move(message));
    e.code_ = code;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::int32_t code() const { return code_; }  // ServerError only; 0 otherwise

  // "Connection error: <message>", "Server error [<code>]: <message>", ...
  std::string to_string() const;
  // `ConnectionError("m")`, `ServerError { code: -5, message: "m" }`.
  std::string debug() const;

  static std::string_view kind_name(Kind kind);

 private:
  Kind kind_;
  std::string message_;
  std::int32_t code_ = 0;
};

}  // namespace velkin::mcp
