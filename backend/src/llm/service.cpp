/*
 * Holds the shared LLM state: the checked models, the current one, the prompts, the request
 * timeout and the conversation history, each behind its own async lock. A service starts not ok;
 * `initialize_with_models` probes the enabled models through their providers, fills the lists and
 * sets the ok flag last, and `get_llm_context` and `format_result` test that flag before anything
 * else. Getters return copies made under a read lock, so no lock is held while a provider is
 * awaited. As the locks are separate, several getter calls in a row are not one snapshot.
 */
#include "llm/service.hpp"

#include "llm/providers/provider.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::llm {
namespace {

inline constexpr std::string_view kLogTarget = "velkin_lib::llm::service";

// Shared by `get_llm_context` and `format_result`, so both refuse in the same words.
constexpr std::string_view kNotOk =
    "LLM service not ok: no healthy models are enabled. Please enable at least one model in settings.";

LLMError config_error(std::string text) { return LLMError(LLMError::Kind::ConfigError, std::move(text)); }

// A failed load is only logged and the manager is returned all the same, so a service can be made
// without prompts. The lack shows later, as a ConfigError when a prompt is asked for.
PromptManager loaded_prompts(const tl::expected<std::filesystem::path, utils::PathError>& dir) {
  auto manager = PromptManager::create_or_fallback(dir);
  if (auto loaded = manager.load_prompts(); loaded) {
    LOG_DEBUG("Prompts loaded successfully");
  } else {
    LOG_ERROR("Failed to load prompts: {}", loaded.error());
  }
  return manager;
}

}  // namespace

json::Json DisabledModel::to_json() const {
  json::Json out = json::Json::object();
  out["id"] = id;
  out["name"] = name;
  out["provider"] = provider;
  out["reason"] = reason;
  return out;
}

// Starting from `array()` makes an empty list come out as [] and not as null.
json::Json to_json(const std::vector<DisabledModel>& models) {
  json::Json out = json::Json::array();
  for (const auto& m : models) out.push_back(m.to_json());
  return out;
}

// Starts not ok and with an empty history, so requests are refused until `initialize_with_models`
// finds a healthy model.
LLMService::LLMService(Passkey, PromptManager prompts)
    : is_ok_(false),
      prompt_manager_(std::move(prompts)),
      request_timeout_(kDefaultRequestTimeout),
      conversation_history_(ConversationHistory{{}, kDefaultMaxHistory}) {}

std::shared_ptr<LLMService> LLMService::create() { return create(utils::get_prompts_dir()); }

// Prompts are loaded here, before the service exists; no model is contacted until
// `initialize_with_models` runs.
std::shared_ptr<LLMService> LLMService::create(const tl::expected<std::filesystem::path, utils::PathError>& prompts_dir) {
  LOG_DEBUG("Creating new LLM service");
  auto service = std::make_shared<LLMService>(Passkey{}, loaded_prompts(prompts_dir));
  LOG_INFO("LLM service created successfully (awaiting initialization)");
  return service;
}

async::Task<bool> LLMService::is_ok() const {
  // `hold` is not used again but must stay a named variable: the read lock lasts as long as it
  // does.
  auto hold = co_await is_ok_.lock.read();
  const bool ok = is_ok_.value;
  LOG_TRACE("LLM service ok check: {}", ok);
  co_return ok;
}

// The list is copied while `hold` is still alive, so a later initialization does not alter what
// the caller has.
async::Task<std::vector<ModelConfig>> LLMService::get_enabled_models() const {
  auto hold = co_await models_.lock.read();
  co_return models_.value;
}

// Lists enabled models that failed their check; models switched off in the configuration are not
// among them.
async::Task<std::vector<DisabledModel>> LLMService::get_disabled_models() const {
  auto hold = co_await disabled_models_.lock.read();
  co_return disabled_models_.value;
}

// Empty until an initialization has found a healthy model, and again after one that found none.
async::Task<std::optional<ModelConfig>> LLMService::get_current_model() const {
  auto hold = co_await current_model_.lock.read();
  co_return current_model_.value;
}

async::Task<std::uint32_t> LLMService::get_request_timeout() const {
  auto hold = co_await request_timeout_.lock.read();
  co_return request_timeout_.value;
}

// The text is copied under the lock, so the manager's pointer never reaches the caller; null
// becomes nullopt.
async::Task<std::optional<std::string>> LLMService::get_system_prompt() const {
  auto hold = co_await prompt_manager_.lock.read();
  const std::string* prompt = prompt_manager_.value.get_system_prompt();
  co_return prompt ? std::optional<std::string>(*prompt) : std::nullopt;
}

async::Task<std::optional<std::string>> LLMService::get_user_prompt_template(PromptCategory category) const {
  auto hold = co_await prompt_manager_.lock.read();
  co_return prompt_manager_.value.get_user_prompt_template_owned(category);
}

// Collects what one request needs; the first missing piece ends the call with its own ConfigError.
// Each getter frees its lock before the next one runs, so a writer may come in between, and the
// model is therefore tested even though `is_ok` has just answered true.
async::Task<tl::expected<LLMContext, LLMError>> LLMService::get_llm_context(PromptCategory category) const {
  if (!co_await is_ok()) co_return tl::unexpected(config_error(std::string(kNotOk)));
  auto model = co_await get_current_model();
  if (!model) co_return tl::unexpected(config_error("LLM service not initialized"));
  auto system_prompt = co_await get_system_prompt();
  if (!system_prompt) co_return tl::unexpected(config_error("No system prompt available"));
  auto user_template = co_await get_user_prompt_template(category);
  if (!user_template) {
    co_return tl::unexpected(config_error("No " + std::string(category.as_str()) + " prompt template available"));
  }
  const auto timeout = co_await get_request_timeout();
  ConversationHistory history;
  {
    // The inner scope frees the lock as soon as the history is copied.
    auto hold = co_await conversation_history_.lock.read();
    history = conversation_history_.value;
  }
  LLMContext context;
  context.model = std::move(*model);
  context.system_prompt = std::move(*system_prompt);
  context.user_prompt_template = std::move(*user_template);
  context.conversation_history = std::move(history);
  context.request_timeout = timeout;
  co_return context;
}

// Checks run one after another, each bounded by the provider's limit of 10 seconds by default, so
// three silent models can take about 30 seconds. No lock is held meanwhile, and readers see the
// earlier state. Each run replaces the results of the one before; models that are not enabled land
// in neither list.
async::Task<void> LLMService::initialize_with_models(std::vector<ModelConfig> models) {
  LOG_INFO("Initializing LLM service with {} model(s)", models.size());
  std::vector<ModelConfig> healthy;
  std::vector<DisabledModel> disabled;
  for (auto& model : models) {
    if (!model.enabled) continue;
    const std::string name = model.model_name();
    LOG_INFO("Checking health of model: {} ({})", name, model.provider_type());
    // One model's failure, whatever it is, disables that model only.
    LLMResult<void> checked;
    try {
      const auto provider = create_provider(model.provider);
      checked = co_await provider->health_check();
    } catch (const std::exception& e) {
      // Turns an exception into the same result as an ordinary failure, so both take the one
      // disabling path below.
      checked = tl::unexpected(LLMError(LLMError::Kind::ProviderError, e.what()));
    }
    if (checked) {
      LOG_INFO("Model {} is healthy", name);
      // `model` is empty of its contents after this move, and the `continue` keeps the failure
      // path, which reads its id and name, from running on it.
      healthy.push_back(std::move(model));
      continue;
    }
    // The log and the page show the same text, so what the user reads is what was logged.
    auto reason = utils::clip_for_page(checked.error().to_string());
    LOG_WARN("Model {} health check error: {} - disabling", name, reason);
    disabled.push_back({model.id, model.name, std::string(model.provider_type()), std::move(reason)});
  }
  {
    // Stored before the branch below, so the reasons are available even when no model is healthy.
    auto hold = co_await disabled_models_.lock.write();
    disabled_models_.value = std::move(disabled);
  }

  if (healthy.empty()) {
    LOG_INFO("No healthy models available - service will not be ok");
    // The three write locks are held together, so whoever gets one of them afterwards finds all
    // three values cleared. Code that needs several of these locks must take them in this order,
    // or two tasks could wait for each other.
    auto ok = co_await is_ok_.lock.write();
    auto current = co_await current_model_.lock.write();
    auto list = co_await models_.lock.write();
    is_ok_.value = false;
    current_model_.value.reset();
    models_.value.clear();
    list.unlock();
    current.unlock();
    ok.unlock();
    co_return;
  }

  // The first healthy model marked as default wins, else the first healthy one; an unset mark
  // counts as false. With A unmarked and B and C both marked, B is chosen. A default that failed
  // its check is not in this list, so another model takes its place. `front()` relies on the early
  // return above for an empty list.
  const ModelConfig* chosen = &healthy.front();
  for (const auto& m : healthy) {
    if (m.is_default.value_or(false)) {
      chosen = &m;
      break;
    }
  }
  // `chosen` points into `healthy`, which is moved away next, so the copy and the count must be
  // taken first.
  ModelConfig current_copy = *chosen;
  const std::size_t count = healthy.size();
  {
    auto hold = co_await models_.lock.write();
    models_.value = std::move(healthy);
  }
  {
    auto hold = co_await current_model_.lock.write();
    LOG_INFO("LLM service initialized with {} healthy model(s), default: {} ({})", count, current_copy.model_name(),
             current_copy.provider_type());
    current_model_.value = std::move(current_copy);
  }
  {
    // Set last, so that on a first initialization whoever reads true finds the list and the
    // current model in place. On a later run the flag may still be true from before while these
    // are replaced.
    auto hold = co_await is_ok_.lock.write();
    is_ok_.value = true;
  }
  LOG_INFO("LLM service is now ok to accept requests");
}

// Affects requests that read the timeout from now on; one already running keeps the value it was
// given. Health checks do not use it.
async::Task<void> LLMService::set_request_timeout(std::uint32_t seconds) {
  LOG_DEBUG("Setting LLM request timeout to {} seconds", seconds);
  auto hold = co_await request_timeout_.lock.write();
  request_timeout_.value = seconds;
}

// Only the limit changes here; this call removes no stored messages.
async::Task<void> LLMService::set_max_conversation_history(std::size_t pairs) {
  LOG_DEBUG("Setting max conversation history to {} pairs", pairs);
  auto hold = co_await conversation_history_.lock.write();
  conversation_history_.value.max_history = pairs;
}

// The append and the logged count share one write lock, so no other message can slip in between. A
// history already copied into an `LLMContext` does not change.
async::Task<void> LLMService::add_user_message(std::string text) {
  auto hold = co_await conversation_history_.lock.write();
  conversation_history_.value.add_user_message(std::move(text));
  LOG_TRACE("Added user message to conversation history ({} messages total)",
            conversation_history_.value.messages.size());
}

// Messages are stored in the order their callers get the lock, so await `add_user_message` before
// adding the answer to it.
async::Task<void> LLMService::add_assistant_message(std::string text) {
  auto hold = co_await conversation_history_.lock.write();
  conversation_history_.value.add_assistant_message(std::move(text));
  LOG_TRACE("Added assistant message to conversation history ({} messages total)",
            conversation_history_.value.messages.size());
}

async::Task<void> LLMService::clear_conversation_history() {
  auto hold = co_await conversation_history_.lock.write();
  auto& messages = conversation_history_.value.messages;
  // The match is exact, so a role spelled "System" is erased as well. The history limit stays as
  // it was.
  std::erase_if(messages, [](const ConversationMessage& m) { return m.role != "system"; });
  LOG_INFO("Cleared conversation history");
}

// Makes the same checks in the same order as `get_llm_context`, but reads no history, since
// `format_content` sends none.
async::Task<tl::expected<std::string, LLMError>> LLMService::format_result(std::string tool_name,
                                                                           std::string user_query,
                                                                           std::string result_data,
                                                                           json::JsonMap parameters_used) const {
  LOG_DEBUG("Formatting result for tool: {} (content length: {}, args: {})", utils::clip_for_log(tool_name),
            result_data.size(), parameters_used.size());
  if (!co_await is_ok()) co_return tl::unexpected(config_error(std::string(kNotOk)));
  auto model = co_await get_current_model();
  if (!model) co_return tl::unexpected(config_error("LLM service not initialized"));
  auto system_prompt = co_await get_system_prompt();
  if (!system_prompt) co_return tl::unexpected(config_error("No system prompt available"));
  auto user_template = co_await get_user_prompt_template(PromptCategory::ResultAnalysis);
  if (!user_template) co_return tl::unexpected(config_error("No result analysis prompt template available"));
  LOG_DEBUG("Retrieved prompts for result formatting");

  // The provider keeps its own copy of the configuration, so `*model` can be moved into the call
  // below.
  const auto provider = create_provider(model->provider);
  const auto timeout = co_await get_request_timeout();
  // `tool_name` is copied, not moved, because the log lines after the call still need it.
  auto formatted = co_await provider->format_content(tool_name, std::move(user_query), std::move(result_data),
                                                     std::move(parameters_used), std::move(*model),
                                                     std::move(*system_prompt), std::move(*user_template), timeout);
  if (formatted) {
    LOG_INFO("Result formatted successfully for tool: {} (formatted length: {})", utils::clip_for_log(tool_name),
             formatted->size());
  } else {
    LOG_ERROR("Content formatting failed for tool {}: {}", utils::clip_for_log(tool_name),
              error_for_log(formatted.error()));
  }
  co_return formatted;
}

}  // namespace velkin::llm
