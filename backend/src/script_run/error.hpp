#pragma once
// The error of the script runtimes and their registry: seven variants, each one named
// field shown after a fixed prefix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "utils/json/value.hpp"

namespace velkin::script_run {

class ScriptRunError {
 public:
  enum class Kind : std::uint8_t {
    Timeout,              // field `timeout`, seconds
    RuntimeNotAvailable,  // field `runtime`
    CompilationError,     // field `message`
    ExecutionError,       // field `message`
    IoError,              // field `source`, an I/O error
    SerializationError,   // field `source`, a JSON error
    SyntaxError,          // field `message`
  };
  static constexpr int kKindCount = 7;

  static ScriptRunError timeout(std::uint64_t seconds);
  static ScriptRunError runtime_not_available(std::string runtime);
  static ScriptRunError compilation(std::string message);
  static ScriptRunError execution(std::string message);
  static ScriptRunError io(std::error_code source);
  static ScriptRunError serialization(const json::Error& source);
  static ScriptRunError syntax(std::string message);

  Kind kind() const { return kind_; }
  std::uint64_t timeout_seconds() const { return seconds_; }
  const std::string& text() const { return text_; }  // the field's text (not for Timeout)

  // "Execution timeout after 30 seconds", "Runtime not available: python", ...
  std::string to_string() const;
  // `Timeout { timeout: 30 }`, `ExecutionError { message: "boom" }`.
  std::string debug() const;
  // The wrapped I/O or JSON error's text; none for the other variants.
  std::optional<std::string> cause() const;

  static std::string_view kind_name(Kind kind);

 private:
  ScriptRunError(Kind kind, std::string text, std::uint64_t seconds = 0)
      : kind_(kind), text_(std::move(text)), seconds_(seconds) {}

  Kind kind_;
  std::string text_;
  std::uint64_t seconds_;
  std::string source_debug_;  // IoError / SerializationError: the wrapped error's debug form
};

}  // namespace velkin::script_run
