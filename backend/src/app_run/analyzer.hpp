#pragma once
// The classification of applications by the language model: one request per batch of
// names, asking the current model for a one-sentence description and a category of each.
//
// The request is the context's template (category app_analysis: "app-analysis.prompt", a
// blank line, "app-analysis-response.prompt") with "{app_names}" filled by the batch's
// names, one per line, sent by `complete` of a provider made for the context's model,
// with the context's system prompt, history and request time limit (the only limit put
// on the call). The history is sent, never changed.
//
// The answer is one JSON object {"applications": [{"name", "description", "tool_type"},
// ...]}, read strictly: every key required, a key given twice, a wrong type, a
// `tool_type` outside the 19 lower-case texts or any text after the object makes the
// whole answer unreadable. When the answer holds "```json", the JSON is what follows it
// up to the next "```" (prose around the fence is ignored); other fences are not
// recognised. The JSON text goes through the strict reader (depth limit); the answer's
// size is already bounded by the provider's reply limit.
//
// Stateless: any number of batches may run at once, on any worker thread; no lock is
// held. Log target "velkin_lib::app_run::analyzer".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "llm/error.hpp"
#include "llm/types.hpp"

namespace velkin::app_run {

// Names per request: small prompts and answers.
inline constexpr std::size_t kAppBatchSize = 5;

class AppAnalyzer {
 public:
  static constexpr std::string_view kLogTarget = "velkin_lib::app_run::analyzer";

  // One batch: the results in the model's order (possibly none, possibly for names that
  // were not asked about), or the provider's error, or an AnalysisError
  // "Failed to parse app analysis response: <reader's text>".
  static async::Task<tl::expected<std::vector<llm::AppAnalysisResult>, llm::LLMError>> analyze_applications(
      std::vector<std::string> app_names, llm::LLMContext context);

  // Reads an answer as described above; logs "Failed to parse app analysis response: ..."
  // at error when it does not read.
  static tl::expected<std::vector<llm::AppAnalysisResult>, llm::LLMError> parse_app_analysis_response(
      std::string_view response);
};

// The names joined by "\n", nothing before or after: the value of "{app_names}".
std::string app_names_variable(const std::vector<std::string>& names);

// The text `parse_app_analysis_response` reads: the fenced part or the whole answer, with
// white space (Unicode's White_Space) removed from both ends.
std::string_view app_analysis_json_text(std::string_view response);

}  // namespace velkin::app_run
