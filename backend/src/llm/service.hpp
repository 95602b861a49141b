#pragma once
// The language-model service: the one shared state of the model layer.
//
// Seven parts, each behind its own async read-write lock, so no operation waits on a lock it
// does not need:
//   models                the enabled models that passed their health check at the last
//                         initialisation, in settings order (empty at first)
//   disabled_models       the enabled models that failed it then, with the reason
//   current_model         a copy of one of them (none at first)
//   is_ok                 true exactly when `models` is not empty (false at first)
//   prompt_manager        loaded once at creation, then only read
//   request_timeout       seconds for one model request (60 until set; 0 is accepted and
//                         makes every request fail at once)
//   conversation_history  kept across initialisations; at most 3 pairs until set
//
// Every operation takes one lock at a time (the not-ok step of `initialize_with_models`
// holds is_ok, current_model and models together, in that order) and never holds one
// while a model answers, so readers may see a mix of two initialisations for a moment.
// Accessors return copies. All operations but `create` are coroutines on the worker pool;
// the service must outlive them (callers hold it through `LLMAppState`).
//
// Users: the model start-up (`initialize_with_models` and the two setters), result
// formatting (`format_result`), and the callers of `get_llm_context` (tool suggestions,
// tool analysis, application classification, script generation), which then talk to a
// provider themselves; script generation also appends to the history.
//
// Log target "velkin_lib::llm::service".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "async/rw_lock.hpp"
#include "async/runtime.hpp"
#include "llm/error.hpp"
#include "llm/prompts.hpp"
#include "llm/types.hpp"
#include "utils/json/decode.hpp"
#include "utils/path_utils.hpp"

namespace velkin::llm {

// An enabled model that the last initialisation left out, and why, as the page shows it.
struct DisabledModel {
  std::string id;        // the settings entry's id
  std::string name;      // the entry's name, as the model list shows it
  std::string provider;  // "openai", "azure", "ollama" or "wendrel"
  // The display text of the health check's error, cut as a page receives it
  // (utils::clip_for_page: an error may quote a whole reply body); the HTTP client that
  // made it has masked the credentials.
  std::string reason;

  // {"id", "name", "provider", "reason"}
  json::Json to_json() const;
  friend bool operator==(const DisabledModel&, const DisabledModel&) = default;
};

// One object per model, in order.
json::Json to_json(const std::vector<DisabledModel>& models);

class LLMService {
 public:
  static constexpr std::uint32_t kDefaultRequestTimeout = 60;
  static constexpr std::size_t kDefaultMaxHistory = 3;

  // A new, empty service whose prompts come from the folder "prompts" beside the
  // executable (created when missing; the relative "prompts" when even that fails). A
  // failed prompt load is logged and leaves the templates missing. Never fails.
  static std::shared_ptr<LLMService> create();
  // The same with the prompts folder given.
  static std::shared_ptr<LLMService> create(const tl::expected<std::filesystem::path, utils::PathError>& prompts_dir);

  async::Task<bool> is_ok() const;
  async::Task<std::vector<ModelConfig>> get_enabled_models() const;
  // The enabled models the last initialisation's health checks failed, in settings order.
  async::Task<std::vector<DisabledModel>> get_disabled_models() const;
  async::Task<std::optional<ModelConfig>> get_current_model() const;
  async::Task<std::uint32_t> get_request_timeout() const;
  async::Task<std::optional<std::string>> get_system_prompt() const;
  // The category's template joined to its response-format text (PromptManager).
  async::Task<std::optional<std::string>> get_user_prompt_template(PromptCategory category) const;

  // Copies of everything one model call needs, read in this order: ok flag, current
  // model, system prompt, template, request timeout, history. ConfigError texts:
  //   "LLM service not ok: no healthy models are enabled. Please enable at least one
  //    model in settings."
  //   "LLM service not initialized"
  //   "No system prompt available"
  //   "No <category> prompt template available"
  async::Task<tl::expected<LLMContext, LLMError>> get_llm_context(PromptCategory category) const;

  // Health-checks the enabled models one after another (disabled ones are dropped
  // silently), then replaces the disabled models (each failed check, with its reason, also
  // logged at warn), models, current model (the first healthy default, else the first
  // healthy) and ok flag. Holds no lock during the checks; never fails.
  async::Task<void> initialize_with_models(std::vector<ModelConfig> models);
  async::Task<void> set_request_timeout(std::uint32_t seconds);
  // Trims nothing now; the next append does.
  async::Task<void> set_max_conversation_history(std::size_t pairs);

  async::Task<void> add_user_message(std::string text);
  async::Task<void> add_assistant_message(std::string text);
  // Keeps only the "system" messages.
  async::Task<void> clear_conversation_history();

  // A readable account of a tool result by the current model (category result_analysis),
  // within the request timeout. Neither sends nor changes the history. ConfigError texts
  // besides the provider's: the ok and initialisation texts of `get_llm_context`, "No
  // system prompt available", "No result analysis prompt template available".
  async::Task<tl::expected<std::string, LLMError>> format_result(std::string tool_name, std::string user_query,
                                                                 std::string result_data,
                                                                 json::JsonMap parameters_used) const;

 private:
  template <class T>
  struct Part {
    Part() = default;
    explicit Part(T v) : value(std::move(v)) {}
    mutable async::RwLock lock;
    T value{};
  };

  struct Passkey {};

 public:
  LLMService(Passkey, PromptManager prompts);

 private:
  Part<std::vector<ModelConfig>> models_;
  Part<std::vector<DisabledModel>> disabled_models_;
  Part<std::optional<ModelConfig>> current_model_;
  Part<bool> is_ok_;
  Part<PromptManager> prompt_manager_;
  Part<std::uint32_t> request_timeout_;
  Part<ConversationHistory> conversation_history_;
};

}  // namespace velkin::llm
