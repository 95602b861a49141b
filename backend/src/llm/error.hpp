#pragma once
// The error of the language-model layer: seven kinds, each a fixed prefix before its
// payload's text. The first three wrap another layer's error, kept as its display and
// debug texts, which is also what `cause` reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json/value.hpp"

namespace velkin::llm {

class LLMError {
 public:
  enum class Kind : std::uint8_t {
    OpenAIError,  // an OpenAI API client's error
    HttpError,    // the HTTP client's error
    JsonError,    // the JSON reader's error
    ConfigError,
    ProviderError,
    AnalysisError,
    UnsupportedProvider,
  };
  static constexpr int kKindCount = 7;

  // A text kind (ConfigError ... UnsupportedProvider), or a wrapped error's display text.
  LLMError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static LLMError json(const json::Error& e) { return LLMError(Kind::JsonError, e.to_string()); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  std::string to_string() const;
  // `ConfigError("text")`.
  std::string debug() const;
  // The wrapped error's text for the first three kinds; none for the text kinds.
  std::optional<std::string> cause() const;

  static std::string_view kind_name(Kind kind);

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace velkin::llm
