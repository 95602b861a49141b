#pragma once
// Filling the tool-suggestion prompt and reading the model's reply to it, the two halves
// of every provider's `analyze_tools` (provider.hpp).
//
// Reading a reply (`parse_response`) never fails. The JSON object is taken from the first
// "{" to the last "}" of the reply and read through the shared reader's limits; its
// "suggestions" elements become `ToolSuggestion`s when their "tool_name" names a tool
// of the list (the one of the element's "server_id" when that server offers the name,
// else the first of that name):
//   confidence            a JSON number, else 0.5; below the minimum the element is dropped
//   reasoning             a JSON string, else ""
//   suggested_parameters  a JSON object, else {}
//   tool_type             the strict ToolType reader, else Other
//   action_type           exactly "do" or "get", else Do
// When that yields nothing (no object, invalid JSON, no usable element), every tool whose
// lower-cased name occurs in the lower-cased reply is suggested with confidence 0.6 and
// the reasoning kFallbackReasoning, provided the minimum is at most 0.6. Either way the
// list is sorted by confidence, highest first (stable: ties keep their order), and cut to
// the maximum.
//
// Log target "velkin_lib::llm::providers".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.hpp"

namespace velkin::llm {

inline constexpr double kDefaultSuggestionConfidence = 0.5;
inline constexpr double kFallbackConfidence = 0.6;
inline constexpr std::string_view kFallbackReasoning = "Tool name mentioned in response (fallback)";

// `template_text` with "{tool_descriptions}" replaced by the request's tools as indented
// JSON (AvailableToolInfo::to_json, two spaces) and "{user_input}" by the input, as
// PromptManager::substitute_variables replaces them.
std::string substitute_suggestion_variables(std::string_view template_text, const ToolAnalysisRequest& request);

std::vector<ToolSuggestion> parse_response(std::string_view reply, const std::vector<AvailableToolInfo>& tools,
                                           std::size_t max_suggestions, double min_confidence);

}  // namespace velkin::llm
