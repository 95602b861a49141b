#include "app_run/analyzer.hpp"

#include <map>
#include <optional>

#include "errors/debug.hpp"
#include "llm/prompts.hpp"
#include "llm/providers/provider.hpp"
#include "utils/json/decode.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"
#include "utils/utf8.hpp"

namespace velkin::app_run {
namespace {

constexpr std::string_view kLogTarget = AppAnalyzer::kLogTarget;
constexpr std::string_view kOpeningFence = "```json";
constexpr std::string_view kClosingFence = "```";
// Log lines show this much of a model's answer and of the results read from it.
constexpr std::size_t kLoggedAnswerLimit = 4 * 1024;

// Unicode's White_Space characters, as a model may put them around its JSON.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence of `length` bytes at `text[pos]`.
char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 | (char32_t{byte(2)} & 0x3F) << 6 |
             (byte(3) & 0x3F);
  }
}

// The length of the white-space character starting at `pos`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const std::size_t length = utils::utf8_sequence_length(text, pos);
  return length > 0 && is_white_space(code_point_at(text, pos, length)) ? length : 0;
}

// The length of the white-space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const std::size_t start = end - length;
    const auto lead = static_cast<unsigned char>(text[start]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return utils::utf8_sequence_length(text, start) == length ? white_space_at(text, start) : 0;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string debug_names(const std::vector<std::string>& names) {
  return errors::debug_quote_list(names, [](const std::string& name) { return utils::clip_for_log(name); });
}

}  // namespace

std::string app_names_variable(const std::vector<std::string>& names) {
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
    const std::string_view after = response.substr(open + kOpeningFence.size());
    // Without a closing fence the whole answer is read (and fails on the fence).
    if (const auto close = after.find(kClosingFence); close != std::string_view::npos) text = after.substr(0, close);
  }
  return trim_white_space(text);
}

tl::expected<std::vector<llm::AppAnalysisResult>, llm::LLMError> AppAnalyzer::parse_app_analysis_response(
    std::string_view response) {
  auto read = json::decode_text<llm::AppAnalysisResponse>(app_analysis_json_text(response));
  if (!read) {
    std::string text = "Failed to parse app analysis response: " + read.error().to_string();
    LOG_ERROR("{}", utils::clip_for_log(text, kLoggedAnswerLimit));
    return tl::unexpected(llm::LLMError(llm::LLMError::Kind::AnalysisError, std::move(text)));
  }
  return std::move(read->applications);
}

async::Task<tl::expected<std::vector<llm::AppAnalysisResult>, llm::LLMError>> AppAnalyzer::analyze_applications(
    std::vector<std::string> app_names, llm::LLMContext context) {
  LOG_INFO("Analyzing {} applications: {}", app_names.size(), debug_names(app_names));
  LOG_DEBUG("Retrieved prompts for app analysis");
  const std::map<std::string, std::string> variables{{"app_names", app_names_variable(app_names)}};
  std::string prompt = llm::PromptManager::substitute_variables(context.user_prompt_template, variables);

  // A fresh provider per batch; it must outlive the request.
  const auto provider = llm::create_provider(context.model.provider);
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
