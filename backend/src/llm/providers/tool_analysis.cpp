/*
 * Fills the tool-suggestion prompt from a request and turns a model's free-form reply into a
 * ranked list of suggestions. `ChatProvider::analyze_tools` hands over to `analyze_tools_impl`,
 * which builds the prompt, awaits `chat` for the answer text and gives that text to
 * `parse_response`. There the structured JSON is tried first, a scan for tool names follows when
 * it yields nothing, and whichever list results is ranked and cut. The helpers share no state, and
 * a reply they cannot read gives an empty list, not an error.
 */
#include "llm/providers/tool_analysis.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "llm/prompts.hpp"
#include "llm/providers/http_client.hpp"
#include "llm/providers/provider.hpp"
#include "utils/json/read.hpp"
#include "utils/json/write.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"
#include "utils/unicode.hpp"

namespace velkin::llm {

namespace {

inline constexpr std::string_view kLogTarget = "velkin_lib::llm::providers";

using json::Json;

// Sorting comes before cutting, so the entries lost are the least confident. With confidences 0.5,
// 0.9, 0.9 and a maximum of 2, both 0.9 entries stay, in the order they came; a maximum of 0
// empties the list.
void order_and_cut(std::vector<ToolSuggestion>& suggestions, std::size_t max_suggestions) {
  std::stable_sort(suggestions.begin(), suggestions.end(),
                   [](const ToolSuggestion& a, const ToolSuggestion& b) { return a.confidence > b.confidence; });
  // Without the size test, `resize` would pad a shorter list with default-constructed suggestions.
  if (suggestions.size() > max_suggestions) suggestions.resize(max_suggestions);
}

// The result points into `tools`, so it holds only while that vector lives unchanged. Names must
// match exactly, case included; null means that no tool has the name.
const AvailableToolInfo* find_tool(const std::vector<AvailableToolInfo>& tools, std::string_view name) {
  const auto it = std::find_if(tools.begin(), tools.end(), [&](const AvailableToolInfo& t) { return t.name == name; });
  return it == tools.end() ? nullptr : &*it;
}

// The tool the element names: of its "server_id" where that server offers the name (two
// servers may offer tools of one name), else the first of that name.
const AvailableToolInfo* named_tool(const std::vector<AvailableToolInfo>& tools, const Json& element,
                                    std::string_view name) {
  // A missing or non-string "server_id" is no error; it only skips the narrower search.
  if (const auto server = element.find("server_id"); server != element.end() && server->is_string()) {
    const auto& id = server->get_ref<const std::string&>();
    const auto it = std::find_if(tools.begin(), tools.end(),
                                 [&](const AvailableToolInfo& t) { return t.name == name && t.server_id == id; });
    if (it != tools.end()) return &*it;
  }
  // Also reached when the named server does not offer the tool: if servers A and B offer it, in
  // that order, an element naming C gets A's.
  return find_tool(tools, name);
}

// Every decoding failure becomes Other, so a bad type label never costs the suggestion itself.
ToolType tool_type_of(const Json& element) {
  const auto it = element.find("tool_type");
  if (it == element.end()) return ToolType::Other;
  auto type = json::decode<ToolType>(json::Value::from_json(*it));
  return type ? *type : ToolType::Other;
}

// The string test must come before `get_ref`, which needs the stored value to be a string.
ActionType action_type_of(const Json& element) {
  const auto it = element.find("action_type");
  if (it == element.end() || !it->is_string()) return ActionType::Do;
  auto type = parse_action_type(it->get_ref<const std::string&>());
  return type ? *type : ActionType::Do;
}

// The suggestions the reply's JSON object names, in its order; empty when it has none.
std::vector<ToolSuggestion> read_suggestions(std::string_view reply, const std::vector<AvailableToolInfo>& tools,
                                             double min_confidence) {
  // The outermost braces strip any prose around the object. In `Sure: {"suggestions":[]} ok` first
  // is 6 and last is 23, so 18 characters are parsed. A further brace in the prose widens the
  // slice; if that is no longer valid JSON, the list comes back empty and the caller scans for
  // names.
  const auto first = reply.find('{');
  const auto last = reply.rfind('}');
  // `last < first` occurs in a reply such as "} then {"; the unsigned length computed below would
  // wrap round.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return {};
  auto parsed = json::read_json(reply.substr(first, last - first + 1));
  if (!parsed || !parsed->is_object()) return {};
  const auto list = parsed->find("suggestions");
  if (list == parsed->end() || !list->is_array()) return {};

  std::vector<ToolSuggestion> out;
  // Unusable elements are skipped one by one, so a malformed entry does not discard its
  // neighbours. Repeats are not merged: two elements naming one tool give two suggestions.
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    const auto name = element.find("tool_name");
    if (name == element.end() || !name->is_string()) continue;
    const auto* tool = named_tool(tools, element, name->get_ref<const std::string&>());
    if (tool == nullptr) continue;
    const auto confidence = element.find("confidence");
    // An integer counts as a number, so 1 reads as 1.0, while the text "0.9" does not and gets the
    // default 0.5.
    const double value =
        confidence != element.end() && confidence->is_number() ? confidence->get<double>() : kDefaultSuggestionConfidence;
    // An element exactly at the minimum stays. The default is tested too: with a minimum of 0.55,
    // an element without a confidence is dropped.
    if (value < min_confidence) continue;

    ToolSuggestion s;
    s.tool_name = name->get<std::string>();
    // Taken from the matched tool, not from the element, so name and server are a pair that the
    // list really offers.
    s.server_id = tool->server_id;
    s.confidence = value;
    if (const auto r = element.find("reasoning"); r != element.end() && r->is_string()) s.reasoning = r->get<std::string>();
    if (const auto p = element.find("suggested_parameters"); p != element.end() && p->is_object()) {
      for (auto it = p->begin(); it != p->end(); ++it) s.suggested_parameters.insert_or_assign(it.key(), it.value());
    }
    s.tool_type = tool_type_of(element);
    s.action_type = action_type_of(element);
    out.push_back(std::move(s));
  }
  return out;
}

// A plain substring search without word boundaries: a tool named "read" is found in "already".
// Results follow the order of `tools`, and when two servers offer the same name both entries are
// suggested.
std::vector<ToolSuggestion> name_mentions(std::string_view reply, const std::vector<AvailableToolInfo>& tools,
                                          double min_confidence) {
  std::vector<ToolSuggestion> out;
  // Every entry made here has confidence 0.6, so with a minimum of 0.7 none could qualify and the
  // scan is skipped; at exactly 0.6 it runs.
  if (min_confidence > kFallbackConfidence) return out;
  const auto lowered = utils::to_lower(reply);
  // Kept outside the loop so that one buffer serves all the tools.
  std::string name;
  for (const auto& tool : tools) {
    utils::to_lower_into(tool.name, name);
    if (lowered.find(name) == std::string::npos) continue;
    ToolSuggestion s;
    s.tool_name = tool.name;
    s.server_id = tool.server_id;
    s.confidence = kFallbackConfidence;
    s.reasoning = std::string(kFallbackReasoning);
    s.tool_type = ToolType::Other;
    s.action_type = ActionType::Do;
    out.push_back(std::move(s));
  }
  return out;
}

std::string debug_list(const std::vector<ToolSuggestion>& suggestions) {
  std::string out = "[";
  for (std::size_t i = 0; i < suggestions.size(); ++i) {
    if (i > 0) out += ", ";
    out += suggestions[i].debug();
  }
  return out + "]";
}

}  // namespace

std::string substitute_suggestion_variables(std::string_view template_text, const ToolAnalysisRequest& request) {
  Json tools = Json::array();
  for (const auto& tool : request.available_tools) tools.push_back(tool.to_json());
  // Ill-formed UTF-8 from a peer is written as U+FFFD, so writing cannot fail here.
  std::string descriptions = json::dump_pretty(tools);
  // The size is logged before `descriptions` is moved from below.
  LOG_TRACE("Formatted {} tools as JSON ({} chars)", request.available_tools.size(), descriptions.size());
  const std::map<std::string, std::string> variables = {
      {"tool_descriptions", std::move(descriptions)},
      {"user_input", request.user_input},
  };
  auto prompt = PromptManager::substitute_variables(template_text, variables);
  LOG_TRACE("Substituted prompt: {}", utils::clip_for_log(prompt));
  return prompt;
}

std::vector<ToolSuggestion> parse_response(std::string_view reply, const std::vector<AvailableToolInfo>& tools,
                                           std::size_t max_suggestions, double min_confidence) {
  LOG_TRACE("Parsing response: {}", utils::clip_for_log(reply));
  auto suggestions = read_suggestions(reply, tools, min_confidence);
  // Runs on an empty list whatever the cause, low confidence included: with a minimum of 0.55, an
  // element for "search" at 0.3 is dropped, but its name in the same reply then brings the tool
  // back at 0.6.
  if (suggestions.empty()) suggestions = name_mentions(reply, tools, min_confidence);
  order_and_cut(suggestions, max_suggestions);
  return suggestions;
}

async::Task<LLMResult<ToolAnalysisResponse>> ChatProvider::analyze_tools(ToolAnalysisRequest request,
                                                                         ModelConfig model, std::string system_prompt,
                                                                         std::string user_prompt_template,
                                                                         std::uint32_t timeout_seconds,
                                                                         std::optional<ConversationHistory> history) const {
  co_return co_await analyze_tools_impl(std::move(request), std::move(model), std::move(system_prompt),
                                        std::move(user_prompt_template), timeout_seconds, std::move(history));
}

// The parameters are taken by value, so the coroutine owns them while it is suspended in `chat`.
// `request` is not moved from, because its tools and limits are needed again once the reply is
// there.
async::Task<LLMResult<ToolAnalysisResponse>> ChatProvider::analyze_tools_impl(
    ToolAnalysisRequest request, ModelConfig model, std::string system_prompt, std::string user_prompt_template,
    std::uint32_t timeout_seconds, std::optional<ConversationHistory> history) const {
  const auto name = provider_name();
  LOG_DEBUG("{}: Analyzing {} tools for: '{}'", name, request.available_tools.size(),
            utils::clip_for_log(request.user_input));
  auto prompt = substitute_suggestion_variables(user_prompt_template, request);
  auto reply = co_await chat(std::move(system_prompt), std::move(prompt), std::move(history), std::move(model),
                             timeout_seconds);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  ToolAnalysisResponse response;
  response.suggestions = parse_response(*reply, request.available_tools, request.max_suggestions, request.min_confidence);
  LOG_INFO("{}: Completed with {} suggestions: {}", name, response.suggestions.size(),
           utils::clip_for_log(debug_list(response.suggestions), kLoggedErrorLimit));
  // Moved only after `parse_response` has read the text; the suggestions own copies of their
  // strings, so none refers to it.
  response.suggestion_summary = std::move(*reply);
  co_return response;
}

}  // namespace velkin::llm
