/*
 * Sends a batch of application names to a language model and turns its answer into typed results.
 * `analyze_applications` fills the prompt template, waits for the provider, then hands the answer
 * to `parse_app_analysis_response`, which decodes the part picked out by `app_analysis_json_text`.
 * A failed request and an unreadable answer both come back as an `LLMError` value, so the caller
 * handles them in one place.
 */
#include "app_run/analyzer.hpp"

#include <map>
#include <optional>

#include "errors/debug.hpp"
#include "llm/prompts.hpp"
#include "llm/providers/provider.hpp"
#include "utils/json/decode.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"
#include "utils/unicode.hpp"

namespace velkin::app_run {
namespace {

constexpr std::string_view kLogTarget = AppAnalyzer::kLogTarget;
constexpr std::string_view kOpeningFence = "```json";
constexpr std::string_view kClosingFence = "```";
// Log lines show this much of a model's answer and of the results read from it.
constexpr std::size_t kLoggedAnswerLimit = 4 * 1024;

// Each name is clipped by itself before quoting, so the number of names in the log line is not
// cut.
std::string debug_names(const std::vector<std::string>& names) {
  return errors::debug_quote_list(names, [](const std::string& name) { return utils::clip_for_log(name); });
}

}  // namespace

std::string app_names_variable(const std::vector<std::string>& names) {
  // The separator goes before each name except the first: "Firefox" and "GIMP" give
  // "Firefox\nGIMP", and an empty list gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '\n';
    out += names[i];
  }
  return out;
}

std::string_view app_analysis_json_text(std::string_view response) {
  std::string_view text = response;
  if (const auto open = response.find(kOpeningFence); open != std::string_view::npos) {
    // The search for the closing fence starts past the opening one, whose own first three
    // characters would otherwise match it.
    const std::string_view after = response.substr(open + kOpeningFence.size());
    // Without a closing fence the whole answer is read (and fails on the fence).
    if (const auto close = after.find(kClosingFence); close != std::string_view::npos) text = after.substr(0, close);
  }
  return utils::trim_white_space(text);
}

tl::expected<std::vector<llm::AppAnalysisResult>, llm::LLMError> AppAnalyzer::parse_app_analysis_response(
    std::string_view response) {
  auto read = json::decode_text<llm::AppAnalysisResponse>(app_analysis_json_text(response));
  if (!read) {
    std::string text = "Failed to parse app analysis response: " + read.error().to_string();
    // The log call has to come before the return, which moves the unclipped text into the error.
    LOG_ERROR("{}", utils::clip_for_log(text, kLoggedAnswerLimit));
    return tl::unexpected(llm::LLMError(llm::LLMError::Kind::AnalysisError, std::move(text)));
  }
  return std::move(read->applications);
}

// Both parameters are taken by value so that they live in the coroutine's frame across the
// `co_await`.
async::Task<tl::expected<std::vector<llm::AppAnalysisResult>, llm::LLMError>> AppAnalyzer::analyze_applications(
    std::vector<std::string> app_names, llm::LLMContext context) {
  LOG_INFO("Analyzing {} applications: {}", app_names.size(), debug_names(app_names));
  LOG_DEBUG("Retrieved prompts for app analysis");
  const std::map<std::string, std::string> variables{{"app_names", app_names_variable(app_names)}};
  std::string prompt = llm::PromptManager::substitute_variables(context.user_prompt_template, variables);

  // A fresh provider per batch; it must outlive the request.
  const auto provider = llm::create_provider(context.model.provider);
  // The system prompt, model and history are moved out of `context` here, so later code must not
  // read them; the provider was chosen from `context.model` beforehand.
  auto answer =
      co_await provider->complete(std::move(context.system_prompt), std::move(prompt), std::move(context.model),
                                  context.request_timeout, std::move(context.conversation_history));
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  LOG_DEBUG("Received LLM response for app analysis ({} chars)", answer->size());
  LOG_TRACE("LLM response: {}", utils::clip_for_log(*answer, kLoggedAnswerLimit));

  auto results = parse_app_analysis_response(*answer);
  if (!results) co_return tl::unexpected(std::move(results.error()));
  LOG_INFO("App analysis completed: {} results generated: {}", results->size(),
           utils::clip_for_log(llm::debug(*results), kLoggedAnswerLimit));
  co_return std::move(*results);
}

}  // namespace velkin::app_run
