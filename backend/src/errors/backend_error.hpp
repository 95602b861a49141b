#pragma once
// The one error type of the back end's commands. Each layer keeps its own error
// (MCPError, LLMError, ScriptRunError); at a command's boundary it is wrapped here, and
// the display text is what the page finally receives, as a JSON string.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "llm/error.hpp"
#include "mcp/error.hpp"
#include "script_run/error.hpp"
#include "utils/json/value.hpp"

namespace velkin::errors {

class BackendError {
 public:
  enum class Kind : std::uint8_t {
    Window,
    MCP,
    LLM,
    Settings,
    ScriptRun,
    Io,
    Json,
    Configuration,
    Network,
    Timeout,
    ServiceUnavailable,
    Validation,
    GeneralError,
  };
  static constexpr int kKindCount = 13;

  static BackendError window(std::string text) { return {Kind::Window, std::move(text)}; }
  static BackendError mcp(mcp::MCPError e) { return {Kind::MCP, std::move(e)}; }
  static BackendError llm(llm::LLMError e) { return {Kind::LLM, std::move(e)}; }
  static BackendError settings(std::string text) { return {Kind::Settings, std::move(text)}; }
  static BackendError script_run(script_run::ScriptRunError e) { return {Kind::ScriptRun, std::move(e)}; }
  static BackendError io(std::error_code e) { return {Kind::Io, e}; }
  static BackendError json(json::Error e) { return {Kind::Json, std::move(e)}; }
  static BackendError configuration(std::string text) { return {Kind::Configuration, std::move(text)}; }
  static BackendError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static BackendError timeout(std::uint64_t timeout_seconds) { return {Kind::Timeout, timeout_seconds}; }
  static BackendError service_unavailable(std::string service) {
    return {Kind::ServiceUnavailable, std::move(service)};
  }
  static BackendError validation(std::string text) { return {Kind::Validation, std::move(text)}; }
  static BackendError general(std::string text) { return {Kind::GeneralError, std::move(text)}; }
  // Any other error becomes GeneralError with its display text.
  static BackendError from_exception(const std::exception& e) { return general(e.what()); }

  Kind kind() const { return kind_; }

  // The kind's prefix and the payload's own text, nothing before or after.
  std::string to_string() const;
  // `Settings("x")`, `Timeout { timeout_seconds: 30 }`, `MCP(NotFound("x"))`.
  std::string debug() const;
  // The wrapped error's text for MCP, LLM, ScriptRun, Io and Json; none otherwise.
  std::optional<std::string> cause() const;

  static std::string_view kind_name(Kind kind);

 private:
  using Payload = std::variant<std::string, mcp::MCPError, llm::LLMError, script_run::ScriptRunError,
                               std::error_code, json::Error, std::uint64_t>;
  BackendError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace velkin::errors
