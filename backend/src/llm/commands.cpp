/*
 * Answers the page's language-model calls by wrapping service results and errors in an
 * MCPResponse. register_commands ties each command name to a coroutine and to the extractors that
 * supply its shared states and page arguments. The coroutines work through the service held by
 * LLMAppState; analyze_input also draws on the MCP manager, whose cached tools it hands to the
 * model together with an LLM context. Expected failures are logged and returned as failed
 * envelopes.
 */
#include "llm/commands.hpp"

#include "errors/debug.hpp"
#include "llm/providers/http_client.hpp"
#include "llm/startup.hpp"
#include "llm/suggest.hpp"
#include "mcp/response.hpp"
#include "mcp/state.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::llm {

namespace commands {
inline constexpr std::string_view kLogTarget = "velkin_lib::llm::commands";

using json::Json;
using mcp::MCPResponse;
using StatePtr = std::shared_ptr<LLMAppState>;

// What `llm_analyze_input` asks for when the page names no bounds.
inline constexpr double kAnalyzeDefaultMinConfidence = 0.1;
inline constexpr std::uint64_t kAnalyzeDefaultMaxSuggestions = 5;

// An absent model becomes JSON null, not an empty string. With `tag` true the result is the
// provider type, otherwise the model name, so is_ok can fill both "provider" and "default_model"
// from the same optional.
Json name_or_null(const std::optional<ModelConfig>& model, bool tag) {
  if (!model) return nullptr;
  return tag ? Json(std::string(model->provider_type())) : Json(model->model_name());
}

// The three shared states may be null, since they are registered with maybe_state. They are passed
// on unchecked because the start-up itself reports a missing one, and that text comes back through
// `done.error()`.
async::Task<MCPResponse> initialize(framework::AppHandle* app, StatePtr state,
                                    std::shared_ptr<settings::SettingsState> settings,
                                    std::shared_ptr<settings::InstallationSettings> installation) {
  LOG_INFO("Reinitializing LLM from settings");
  auto done = co_await initialize_llm_from_settings(*app, std::move(state), std::move(settings), std::move(installation));
  if (!done) {
    LOG_WARN("Failed to reinitialize LLM: {}", done.error());
    co_return MCPResponse::fail(std::move(done.error()));
  }
  LOG_INFO("LLM reinitialized successfully");
  co_return MCPResponse::ok("LLM reinitialized successfully");
}

// `state` is taken by value, so the coroutine frame keeps the shared state alive across the
// suspensions below.
async::Task<MCPResponse> is_ok(StatePtr state) {
  LOG_TRACE("Checking LLM service ok status");
  const auto& service = *state->service();
  const bool ok = co_await service.is_ok();
  const auto models = co_await service.get_enabled_models();
  const auto current = co_await service.get_current_model();
  const auto disabled = co_await service.get_disabled_models();
  Json status = Json::object();
  // Keys are assigned in the byte order the command's contract promises; a new key belongs at its
  // sorted place.
  status["default_model"] = name_or_null(current, false);
  status["disabled_models"] = to_json(disabled);
  status["enabled_models_count"] = models.size();
  status["ok"] = ok;
  status["provider"] = name_or_null(current, true);
  LOG_DEBUG("LLM service ok status: {}, enabled models: {}", ok, models.size());
  co_return MCPResponse::ok(std::move(status));
}

// With no enabled models the answer is a successful empty array, not an error.
async::Task<MCPResponse> get_enabled_models(StatePtr state) {
  LOG_DEBUG("Getting enabled models");
  const auto models = co_await state->service()->get_enabled_models();
  Json list = Json::array();
  for (const auto& m : models) {
    Json entry = Json::object();
    entry["enabled"] = m.enabled;
    entry["id"] = m.id;
    // The flag is optional in the model's configuration; unset is reported as false, so the page
    // gets a boolean either way.
    entry["is_default"] = m.is_default.value_or(false);
    entry["name"] = m.name;
    entry["provider"] = std::string(m.provider_type());
    list.push_back(std::move(entry));
  }
  LOG_DEBUG("Returning {} enabled model(s)", list.size());
  co_return MCPResponse::ok(std::move(list));
}

// Runs its checks from the outside in: first the LLM context, then the tool list, then the model
// call. Without a configured model it returns before waiting for the MCP lock, and without tools
// it returns before a model is asked.
async::Task<MCPResponse> analyze_input(StatePtr state, std::shared_ptr<mcp::MCPAppState> mcp_state,
                                       std::string user_input, std::optional<double> min_confidence,
                                       std::optional<std::uint64_t> max_suggestions) {
  LOG_DEBUG("Analyzing user input: '{}' (min_confidence={}, max_suggestions={})", utils::clip_for_log(user_input),
            errors::debug_optional(min_confidence), errors::debug_optional(max_suggestions));
  // The context is fetched for the tool-suggestion category and later moved into `suggest`, so it
  // must not be used after that call.
  auto context = co_await state->service()->get_llm_context(PromptCategory::ToolSuggestion);
  if (!context) {
    LOG_ERROR("Failed to get LLM context: {}", error_for_log(context.error()));
    co_return MCPResponse::fail("LLM not configured: " + context.error().to_string());
  }
  // Declared outside the locked scope so that the list outlives the read lock and can be moved
  // into the request.
  std::vector<AvailableToolInfo> tools;
  {
    // Held only while the tools are listed, never while the model answers.
    auto hold = co_await mcp_state->lock().read();
    const auto snapshot = co_await mcp_state->manager().get_all_servers();
    LOG_DEBUG("Retrieved {} servers from MCP manager for analysis", snapshot.servers.size());
    tools = available_tools(snapshot.servers);
  }
  if (tools.empty()) {
    LOG_WARN("No tools available for analysis");
    co_return MCPResponse::fail("No tools available for analysis");
  }
  ToolAnalysisRequest request;
  request.user_input = std::move(user_input);
  request.available_tools = std::move(tools);
  // Defaults replace absent values only. A page that sends minConfidence 0 gets 0, while one that
  // leaves it out gets 0.1; likewise maxSuggestions 0 stays 0 and does not become 5.
  request.min_confidence = min_confidence.value_or(kAnalyzeDefaultMinConfidence);
  request.max_suggestions = max_suggestions.value_or(kAnalyzeDefaultMaxSuggestions);
  auto analysis = co_await suggest(std::move(request), std::move(*context));
  if (!analysis) {
    // The log and the page get separate renderings of the same error: error_for_log here,
    // to_string in the envelope below.
    LOG_ERROR("Tool analysis failed: {}", error_for_log(analysis.error()));
    co_return MCPResponse::fail("Analysis failed: " + analysis.error().to_string());
  }
  LOG_INFO("Tool analysis completed: {} suggestions generated", analysis->suggestions.size());
  co_return MCPResponse::ok(analysis->to_json());
}

// The service call yields no result to check, so this command has no failure answer of its own.
async::Task<MCPResponse> clear_conversation_history(StatePtr state) {
  LOG_INFO("Clearing conversation history");
  co_await state->service()->clear_conversation_history();
  LOG_INFO("Conversation history cleared successfully");
  co_return MCPResponse::ok("Conversation history cleared");
}

async::Task<MCPResponse> format_result(StatePtr state, std::string tool_name, std::string user_query,
                                       std::string result_data, json::JsonMap parameters_used) {
  // Taken before `tool_name` is moved into the service call, because the log lines after that call
  // still name the tool.
  const auto tool = utils::clip_for_log(tool_name);
  LOG_DEBUG("Formatting result for tool: {} (query: '{}', data length: {})", tool, utils::clip_for_log(user_query),
            result_data.size());
  const auto& service = *state->service();
  // Checked first so that an unhealthy service gives its own short error and the formatting
  // request is not sent.
  if (!co_await service.is_ok()) {
    LOG_ERROR("LLM service not ok");
    co_return MCPResponse::fail("LLM service not ok");
  }
  // All four arguments are moved from here on; later lines may use only `tool` and `formatted`.
  auto formatted = co_await service.format_result(std::move(tool_name), std::move(user_query), std::move(result_data),
                                                  std::move(parameters_used));
  if (!formatted) {
    LOG_ERROR("Failed to format result for tool {}: {}", tool, error_for_log(formatted.error()));
    co_return MCPResponse::fail("Failed to format result: " + formatted.error().to_string());
  }
  LOG_INFO("Result formatted successfully for tool: {}", tool);
  LOG_TRACE("Formatted content: {}", utils::clip_for_log(*formatted));
  co_return MCPResponse::ok(std::move(*formatted));
}

}  // namespace commands

// The extractors after each handler stand in the order of the handler's parameters, so a changed
// signature needs the same change here. The quoted argument names are the keys the page sends, and
// `opt` marks those it may leave out.
void register_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  // A small factory, so each registration gets an extractor of its own for the same "llmState"
  // entry.
  const auto state = [] { return dispatch::state<LLMAppState>("llmState"); };
  // The start-up reports missing states in its own words, inside the envelope.
  table.add_task("llm_initialize", &commands::initialize, dispatch::app(), dispatch::maybe_state<LLMAppState>(),
                 dispatch::maybe_state<settings::SettingsState>(),
                 dispatch::maybe_state<settings::InstallationSettings>());
  table.add_task("llm_is_ok", &commands::is_ok, state());
  table.add_task("llm_get_enabled_models", &commands::get_enabled_models, state());
  table.add_task("llm_analyze_input", &commands::analyze_input, state(), dispatch::state<mcp::MCPAppState>("mcpState"),
                 arg<std::string>("userInput"), dispatch::opt<double>("minConfidence"),
                 dispatch::opt<std::uint64_t>("maxSuggestions"));
  table.add_task("llm_format_result", &commands::format_result, state(), arg<std::string>("toolName"),
                 arg<std::string>("userQuery"), arg<std::string>("resultData"),
                 arg<json::JsonMap>("parametersUsed"));
  table.add_task("llm_clear_conversation_history", &commands::clear_conversation_history, state());
}

}  // namespace velkin::llm
