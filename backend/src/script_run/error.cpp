/*
 * Builds the script errors and renders them in three ways: a sentence for people, a structured
 * debug form, and the wrapped error's text as a cause. Factories fix the kind and fill the
 * matching fields, and the renderers switch on that kind to choose which field to read. The I/O
 * and JSON errors are turned into text at creation, so the source object need not be kept.
 */
#include "script_run/error.hpp"

#include <fmt/format.h>

#include "errors/debug.hpp"

namespace velkin::script_run {

// The only factory that sets the seconds; the text stays empty, and for the other kinds the
// seconds are 0.
ScriptRunError ScriptRunError::timeout(std::uint64_t seconds) { return {Kind::Timeout, {}, seconds}; }
ScriptRunError ScriptRunError::runtime_not_available(std::string runtime) {
  return {Kind::RuntimeNotAvailable, std::move(runtime)};
}
ScriptRunError ScriptRunError::compilation(std::string message) { return {Kind::CompilationError, std::move(message)}; }
ScriptRunError ScriptRunError::execution(std::string message) { return {Kind::ExecutionError, std::move(message)}; }
ScriptRunError ScriptRunError::syntax(std::string message) { return {Kind::SyntaxError, std::move(message)}; }

// Keeps the message twice: plain for `to_string` and `cause`, and inside a debug form with its
// number, such as `Os { code: 2, message: "..." }`. Doubled braces in the format string print as
// single ones.
ScriptRunError ScriptRunError::io(std::error_code source) {
  ScriptRunError e(Kind::IoError, source.message());
  e.source_debug_ = fmt::format("Os {{ code: {}, message: {} }}", source.value(), errors::debug_quote(source.message()));
  return e;
}

ScriptRunError ScriptRunError::serialization(const json::Error& source) {
  ScriptRunError e(Kind::SerializationError, source.to_string());
  e.source_debug_ = fmt::format("Error({})", errors::debug_quote(source.to_string()));
  return e;
}

// The switch has no default, so compilers that warn about unhandled enum values can point out a
// new kind; the return after it serves values outside the enum.
std::string_view ScriptRunError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Timeout: return "Timeout";
    case Kind::RuntimeNotAvailable: return "RuntimeNotAvailable";
    case Kind::CompilationError: return "CompilationError";
    case Kind::ExecutionError: return "ExecutionError";
    case Kind::IoError: return "IoError";
    case Kind::SerializationError: return "SerializationError";
    case Kind::SyntaxError: return "SyntaxError";
  }
  return "ExecutionError";
}

std::string ScriptRunError::to_string() const {
  switch (kind_) {
    case Kind::Timeout: return fmt::format("Execution timeout after {} seconds", seconds_);
    case Kind::RuntimeNotAvailable: return "Runtime not available: " + text_;
    case Kind::CompilationError: return "Script compilation error: " + text_;
    case Kind::ExecutionError: return "Script execution error: " + text_;
    case Kind::IoError: return "IO error: " + text_;
    case Kind::SerializationError: return "Serialization error: " + text_;
    case Kind::SyntaxError: return "Syntax error: " + text_;
  }
  return "Script execution error: " + text_;
}

// The wrapped kinds insert `source_debug_` unquoted because it is already in debug form; quoting
// it again would escape its inner quotes. Kinds that carry a message share the default branch.
std::string ScriptRunError::debug() const {
  switch (kind_) {
    case Kind::Timeout: return fmt::format("Timeout {{ timeout: {} }}", seconds_);
    case Kind::RuntimeNotAvailable: return fmt::format("RuntimeNotAvailable {{ runtime: {} }}", errors::debug_quote(text_));
    case Kind::IoError:
    case Kind::SerializationError: return fmt::format("{} {{ source: {} }}", kind_name(kind_), source_debug_);
    default: return fmt::format("{} {{ message: {} }}", kind_name(kind_), errors::debug_quote(text_));
  }
}

// For these two kinds `text_` is the wrapped error's own message, without the prefix `to_string`
// adds.
std::optional<std::string> ScriptRunError::cause() const {
  if (kind_ == Kind::IoError || kind_ == Kind::SerializationError) return text_;
  return std::nullopt;
}

}  // namespace velkin::script_run
