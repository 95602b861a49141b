/*
 * Renders a wrapped error in two notations, one for display and one for debugging. In both, the
 * kind supplies the leading words and the payload's type decides how the rest is written; several
 * kinds share the string payload, so only the kind tells them apart. The cause is the display text
 * with the kind's prefix cut off again, so both must use the same prefix table.
 */
#include "errors/backend_error.hpp"

#include <fmt/format.h>

#include "errors/debug.hpp"

namespace velkin::errors {

namespace {

std::string_view prefix(BackendError::Kind kind) {
  using K = BackendError::Kind;
  switch (kind) {
    case K::Window: return "Window management error: ";
    case K::MCP: return "MCP error: ";
    case K::LLM: return "LLM error: ";
    case K::Settings: return "Settings error: ";
    case K::ScriptRun: return "Script Run error: ";
    case K::Io: return "IO error: ";
    case K::Json: return "JSON serialization error: ";
    case K::Configuration: return "Configuration error: ";
    case K::Network: return "Network error: ";
    // The payload finishes this sentence: a timeout of 30 reads "Timeout error: operation timed
    // out after 30s".
    case K::Timeout: return "Timeout error: operation timed out after ";
    case K::ServiceUnavailable: return "Service unavailable: ";
    case K::Validation: return "Validation error: ";
    case K::GeneralError: return "General error: ";
  }
  // Reached only by a value outside the enumerators; with no default label above, a compiler that
  // checks enum switches can report a new kind left out.
  return "General error: ";
}

}  // namespace

std::string_view BackendError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Window: return "Window";
    case Kind::MCP: return "MCP";
    case Kind::LLM: return "LLM";
    case Kind::Settings: return "Settings";
    case Kind::ScriptRun: return "ScriptRun";
    case Kind::Io: return "Io";
    case Kind::Json: return "Json";
    case Kind::Configuration: return "Configuration";
    case Kind::Network: return "Network";
    case Kind::Timeout: return "Timeout";
    case Kind::ServiceUnavailable: return "ServiceUnavailable";
    case Kind::Validation: return "Validation";
    case Kind::GeneralError: return "GeneralError";
  }
  return "GeneralError";
}

std::string BackendError::to_string() const {
  std::string out(prefix(kind_));
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::string>) {
          out += p;
        } else if constexpr (std::is_same_v<P, std::error_code>) {
          out += p.message();
        } else if constexpr (std::is_same_v<P, std::uint64_t>) {
          out += fmt::format("{}s", p);
        } else {
          out += p.to_string();
        }
      },
      payload_);
  return out;
}

std::string BackendError::debug() const {
  const auto name = kind_name(kind_);
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::string>) {
          // Other kinds carry a string too, so the kind has to be asked before using the
          // named-field form; doubled braces print as single ones.
          if (kind_ == Kind::ServiceUnavailable) return fmt::format("{} {{ service: {} }}", name, debug_quote(p));
          return fmt::format("{}({})", name, debug_quote(p));
        } else if constexpr (std::is_same_v<P, std::error_code>) {
          return fmt::format("{}(Os {{ code: {}, message: {} }})", name, p.value(), debug_quote(p.message()));
        } else if constexpr (std::is_same_v<P, std::uint64_t>) {
          return fmt::format("{} {{ timeout_seconds: {} }}", name, p);
        } else if constexpr (std::is_same_v<P, json::Error>) {
          // JSON errors are rendered from their display text, so this branch must precede the
          // generic one, which calls debug().
          return fmt::format("{}(Error({}))", name, debug_quote(p.to_string()));
        } else {
          return fmt::format("{}({})", name, p.debug());
        }
      },
      payload_);
}

std::optional<std::string> BackendError::cause() const {
  switch (kind_) {
    case Kind::MCP:
    case Kind::LLM:
    case Kind::ScriptRun:
    case Kind::Io:
    case Kind::Json: {
      auto text = to_string();
      // For Io, the 10 characters of "IO error: " go and the system message stays; an empty
      // payload text gives an empty string, not nullopt.
      return text.substr(prefix(kind_).size());
    }
    default: return std::nullopt;
  }
}

}  // namespace velkin::errors
