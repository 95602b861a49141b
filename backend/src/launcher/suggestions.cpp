/*
 * Answers a suggestion request from a snapshot of the MCP servers, by way of the language model or
 * the local search. `get_suggestions` copies the servers, decides whether the model is worth
 * asking and, if so, awaits `try_llm_suggestions`. That step builds the prompt input with
 * `prepare_enhanced_input`, runs the analysis and uses `join` to turn each suggestion back into a
 * tool of the snapshot. An empty optional from it means failure and sends control on to the
 * search, which works on the same snapshot and the untouched user input.
 */
#include "launcher/suggestions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "errors/debug.hpp"
#include "launcher/search.hpp"
#include "llm/providers/http_client.hpp"
#include "llm/suggest.hpp"
#include "utils/files.hpp"
#include "utils/json/decode.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"
#include "utils/unicode.hpp"
#include "utils/utf8.hpp"

namespace velkin::launcher {

namespace {

// What the model is asked for when the page names no bounds. The minimum is the single
// precision 0.3 widened, as the request's own minimum would be.
constexpr float kDefaultModelMinConfidence = 0.3f;
// Applies to the model path only; the local search has its own default, `kDefaultSearchResults`,
// which is 8.
constexpr std::size_t kDefaultModelSuggestions = 5;

// The file's text, or why it cannot be had.
tl::expected<std::string, std::string> read_attached_file(const std::string& path) {
  auto content = utils::read_regular_file(path, kAttachedFileLimit);
  // Only the message of the helper's error is kept, because the caller prints it as the reason
  // inside the file's block.
  if (!content) return tl::unexpected(std::move(content.error().message));
  // Checked here because the text is spliced unchanged into the string that goes to the model.
  if (!utils::is_valid_utf8(*content)) return tl::unexpected(std::string("file is not valid UTF-8 text"));
  return std::move(*content);
}

// The suggestion with its server and tool, or nothing when either is gone.
std::optional<UITool> join(const llm::ToolSuggestion& suggestion, const std::vector<mcp::MCPServer>& servers) {
  const auto server = std::find_if(servers.begin(), servers.end(),
                                   [&](const mcp::MCPServer& s) { return s.config.id == suggestion.server_id; });
  // Must come before the tool lookup, which dereferences the iterator.
  if (server == servers.end()) return std::nullopt;
  const auto& tools = server->state.available_tools;
  const auto tool = std::find_if(tools.begin(), tools.end(), [&](const Json& t) {
    const auto* name = llm::mcp_tool_name(t);
    return name != nullptr && *name == suggestion.tool_name;
  });
  if (tool == tools.end()) return std::nullopt;
  // The conversion fills the entry from the cached tool and its server; the lines below then
  // overwrite the five fields that the model decides. Search results go out without this second
  // step.
  auto ui = convert_mcp_tool_to_ui_tool(*tool, *server);
  ui.confidence = json::narrow_to_float(suggestion.confidence);
  ui.reasoning = suggestion.reasoning;
  ui.suggested_parameters = suggestion.suggested_parameters;
  ui.tool_type = suggestion.tool_type;
  ui.action_type = suggestion.action_type;
  return ui;
}

// The model's answer, or nothing when the path failed (logged here).
async::Task<std::optional<ToolSuggestionResponse>> try_llm_suggestions(const ToolSuggestionRequest& request,
                                                                       const std::vector<mcp::MCPServer>& servers,
                                                                       const llm::LLMService& service,
                                                                       async::Executor blocking) {
  LOG_INFO("Using LLM analysis for tool suggestions (input length: {})", utils::trim_white_space(request.user_input).size());
  // Fetched before the attached files are read, so a missing context ends the attempt without any
  // disk work.
  auto context = co_await service.get_llm_context(llm::PromptCategory::ToolSuggestion);
  if (!context) {
    LOG_ERROR("Failed to get LLM context: {}", llm::error_for_log(context.error()));
    co_return std::nullopt;
  }
  auto enhanced = co_await prepare_enhanced_input(request, std::move(blocking));
  LOG_DEBUG("Enhanced input: {} chars", enhanced.size());

  llm::ToolAnalysisRequest analysis_request;
  analysis_request.user_input = std::move(enhanced);
  analysis_request.available_tools = llm::available_tools(servers);
  analysis_request.min_confidence = static_cast<double>(request.min_confidence.value_or(kDefaultModelMinConfidence));
  analysis_request.max_suggestions =
      request.max_suggestions ? static_cast<std::size_t>(*request.max_suggestions) : kDefaultModelSuggestions;
  auto analysis = co_await llm::suggest(std::move(analysis_request), std::move(*context));
  if (!analysis) {
    LOG_ERROR("LLM analysis failed: {}", llm::error_for_log(analysis.error()));
    co_return std::nullopt;
  }
  LOG_INFO("LLM analysis successful, {} suggestions", analysis->suggestions.size());

  ToolSuggestionResponse response;
  for (const auto& suggestion : analysis->suggestions) {
    // The list can end up shorter than the analysis: three suggestions, one of them naming a
    // server that is gone, give two tools in the model's order.
    if (auto ui = join(suggestion, servers)) response.tools.push_back(std::move(*ui));
  }
  LOG_DEBUG("Converted {} LLM suggestions to UI tools", response.tools.size());
  response.suggestion_summary = std::move(analysis->suggestion_summary);
  // Counts the whole snapshot, not the tools joined above.
  response.total_available_tools = count_tools(servers);
  response.llm_enabled = true;
  co_return response;
}

}  // namespace

async::Task<std::string> prepare_enhanced_input(const ToolSuggestionRequest& request, async::Executor blocking) {
  std::string input = request.user_input;
  // Without files the input goes back unchanged, with no heading added.
  if (request.attached_files.empty()) co_return input;
  LOG_DEBUG("Adding {} attached files to input context", request.attached_files.size());
  std::string blocks;
  for (const auto& file : request.attached_files) {
    // The job owns a copy of the path, so it does not depend on the request while it runs on the
    // pool.
    auto read = [path = file.path] { return read_attached_file(path); };
    auto content = co_await async::run_blocking(blocking, read);
    // Clipped for the log only; the block below carries the full path.
    const auto shown_path = utils::clip_for_log(file.path);
    // The separator goes between blocks only, so two files get one and a single file gets none.
    if (!blocks.empty()) blocks += "\n\n";
    blocks += "File: " + file.name + "\nPath: " + file.path + "\nContent:\n";
    if (content) {
      LOG_DEBUG("Successfully read file: {} ({} chars)", shown_path, content->size());
      blocks += *content;
    } else {
      LOG_ERROR("Failed to read file {}: {}", shown_path, content.error());
      // A failed read becomes the block's text, so the model can see that the file was named but
      // could not be read, and the loop goes on to the next file.
      blocks += "[Error reading file: " + content.error() + "]";
    }
    // Closes the block after either outcome, so a failed file is delimited like any other.
    blocks += "\n---";
  }
  std::string enhanced = input + "\n\nAttached files for context:\n" + blocks;
  // Both sizes are byte counts of the strings, so "é" in UTF-8 counts as 2.
  LOG_DEBUG("Enhanced input: {} chars (original: {} chars)", enhanced.size(), input.size());
  co_return enhanced;
}

async::Task<mcp::MCPResponse> get_suggestions(ToolSuggestionRequest request, std::shared_ptr<mcp::MCPAppState> mcp_state,
                                              std::shared_ptr<llm::LLMAppState> llm_state,
                                              std::shared_ptr<LauncherState> launcher) {
  LOG_INFO("Getting tool suggestions for: '{}' ({} chars)", utils::clip_for_log(request.user_input),
           request.user_input.size());
  LOG_DEBUG("Request: max_suggestions={}, min_confidence={}, attached_files={}", errors::debug_optional(request.max_suggestions),
            errors::debug_optional(request.min_confidence), request.attached_files.size());
  std::vector<mcp::MCPServer> servers;
  {
    // A copy under a short hold: files and the model are waited for without the lock.
    auto hold = co_await mcp_state->lock().read();
    auto snapshot = co_await mcp_state->manager().get_all_servers();
    servers = std::move(snapshot.servers);
  }
  LOG_DEBUG("Retrieved {} servers from MCP manager", servers.size());
  const auto& service = *llm_state->service();
  const bool llm_ok = co_await service.is_ok();

  // The length is in bytes, not characters: " ab " trims to 2 and goes to the search, while "né"
  // has 3 in UTF-8 and goes to the model.
  const bool model_asked = llm_ok && utils::trim_white_space(request.user_input).size() >= kMinModelInputBytes;
  if (model_asked) {
    // The helper takes the request, servers and service by reference. Awaiting it right here keeps
    // them alive in this coroutine's frame until it is done.
    auto answer = co_await try_llm_suggestions(request, servers, service, launcher->blocking());
    if (answer) co_return mcp::MCPResponse::ok(answer->to_json());
  }

  ToolSuggestionResponse response;
  // An explicit `maxSuggestions` of 0 is a value, not an absence: the scan stops before the first
  // server and the list is empty.
  response.tools = search_based_suggestions(
      servers, request.user_input,
      request.max_suggestions ? static_cast<std::size_t>(*request.max_suggestions) : kDefaultSearchResults);
  response.total_available_tools = count_tools(servers);
  // Tells whether the service is ok, not who answered. After a failed model attempt both this and
  // `llm_fallback` are true; for an input too short for the model, only this one can be.
  response.llm_enabled = llm_ok;
  // The page says so: the user waited for the model, and these are not its suggestions.
  response.llm_fallback = model_asked;
  co_return mcp::MCPResponse::ok(response.to_json());
}

}  // namespace velkin::launcher
