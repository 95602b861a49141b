/*
 * Turns an MCP error into text in two forms: a line for people, with a fixed prefix before the
 * message, and a debug form with the kind's bare name and the quoted message. The numeric code
 * appears in either form for a server error alone.
 */
#include "mcp/error.hpp"

#include <fmt/format.h>

#include "errors/debug.hpp"

namespace velkin::mcp {

std::string_view MCPError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::ConnectionError: return "ConnectionError";
    case Kind::ProtocolError: return "ProtocolError";
    case Kind::ServerError: return "ServerError";
    case Kind::ToolExecutionError: return "ToolExecutionError";
    case Kind::ResourceError: return "ResourceError";
    case Kind::TransportError: return "TransportError";
    case Kind::ConfigurationError: return "ConfigurationError";
    case Kind::TimeoutError: return "TimeoutError";
    case Kind::NotFound: return "NotFound";
    case Kind::GeneralError: return "GeneralError";
  }
  // Each enumerator returns above, so only a value cast from outside the enum gets here. Without a
  // default label a compiler can warn about a kind that has no case.
  return "GeneralError";
}

std::string MCPError::to_string() const {
  switch (kind_) {
    case Kind::ConnectionError: return "Connection error: " + message_;
    case Kind::ProtocolError: return "Protocol error: " + message_;
    case Kind::ServerError: return fmt::format("Server error [{}]: {}", code_, message_);
    case Kind::ToolExecutionError: return "Tool execution error: " + message_;
    case Kind::ResourceError: return "Resource error: " + message_;
    case Kind::TransportError: return "Transport error: " + message_;
    case Kind::ConfigurationError: return "Configuration error: " + message_;
    case Kind::TimeoutError: return "Timeout error: " + message_;
    case Kind::NotFound: return "Not found: " + message_;
    case Kind::GeneralError: return "Error: " + message_;
  }
  return "Error: " + message_;
}

std::string MCPError::debug() const {
  if (kind_ == Kind::ServerError) {
    // Doubled braces are fmt's escape for one literal brace.
    return fmt::format("ServerError {{ code: {}, message: {} }}", code_, errors::debug_quote(message_));
  }
  return fmt::format("{}({})", kind_name(kind_), errors::debug_quote(message_));
}

}  // namespace velkin::mcp
