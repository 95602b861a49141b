/*
 * Renders an LLMError in three ways from its kind and stored text: a prefixed message, a debug
 * form and the bare cause. For an HttpError holding "timeout", to_string gives "HTTP request
 * error: timeout" and cause gives "timeout".
 */
#include "llm/error.hpp"

#include <fmt/format.h>

#include "errors/debug.hpp"

namespace velkin::llm {

std::string_view LLMError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::OpenAIError: return "OpenAIError";
    case Kind::HttpError: return "HttpError";
    case Kind::JsonError: return "JsonError";
    case Kind::ConfigError: return "ConfigError";
    case Kind::ProviderError: return "ProviderError";
    case Kind::AnalysisError: return "AnalysisError";
    case Kind::UnsupportedProvider: return "UnsupportedProvider";
  }
  // Reached only by a value outside the enumerators; it then reads as a provider error, as in
  // to_string.
  return "ProviderError";
}

std::string LLMError::to_string() const {
  switch (kind_) {
    case Kind::OpenAIError: return "OpenAI API error: " + text_;
    case Kind::HttpError: return "HTTP request error: " + text_;
    case Kind::JsonError: return "JSON parsing error: " + text_;
    case Kind::ConfigError: return "Configuration error: " + text_;
    case Kind::ProviderError: return "Provider error: " + text_;
    case Kind::AnalysisError: return "Analysis error: " + text_;
    case Kind::UnsupportedProvider: return "Unsupported provider: " + text_;
  }
  return "Provider error: " + text_;
}

std::string LLMError::debug() const { return fmt::format("{}({})", kind_name(kind_), errors::debug_quote(text_)); }

// A ConfigError holding text still returns nullopt, because that text is the error itself and not
// a wrapped one.
std::optional<std::string> LLMError::cause() const {
  switch (kind_) {
    case Kind::OpenAIError:
    case Kind::HttpError:
    case Kind::JsonError: return text_;
    default: return std::nullopt;
  }
}

}  // namespace velkin::llm
