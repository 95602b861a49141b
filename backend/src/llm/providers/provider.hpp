#pragma once
// The four model providers (OpenAI chat completions, Azure OpenAI deployments, Ollama chat,
// the hosted Wendrel chat service) behind one interface, and their wire formats.
//
// A provider is made by `create_provider` from a model's `ProviderConfig`, holds copies of
// its texts, is immutable, and lives for one operation of its caller (it must outlive the
// calls it makes). Every call is one non-streaming JSON POST through
// `LLMHttpClient::post_json` (two health checks are GETs), so any number may run at once,
// on any worker thread; none holds a lock.
//
// Request shaping (`ProviderAdapter`), per provider:
//   chat address  OpenAI  base_url + "/chat/completions" (base_url defaults to
//                         "https://api.openai.com/v1")
//                 Azure   endpoint + "/openai/deployments/" + deployment_name +
//                         "/chat/completions?api-version=" + api_version
//                 Ollama, Wendrel  base_url + "/api/chat"
//                 Joined as plain text: no slash added or removed, nothing escaped.
//   headers       OpenAI "Authorization: Bearer <api_key>" (+ "OpenAI-Organization" when
//                 set); Azure "api-key"; Ollama none (its api_key is never sent);
//                 Wendrel "Authorization: Bearer <auth_token>"
//   body          compact JSON, keys in byte order at every level. Temperatures are
//                 single precision widened to double (0.3 is 0.30000001192092896), null
//                 when not finite. Defaults apply only to a field the model lacks:
//                 OpenAI  frequency_penalty 0.0, max_tokens (4000), messages, model,
//                         presence_penalty 0.0, temperature (0.3), top_p 0.9
//                 Azure   max_completion_tokens (4000), messages, model (deployment),
//                         temperature (1.0)
//                 Ollama, Wendrel  messages, model, options {num_predict (4000),
//                         temperature (0.7), top_k 40, top_p 0.9}, stream false
//   answer text   OpenAI, Azure: choices[0].message.content; Ollama, Wendrel:
//                 message.content; only a JSON string counts.
//
// Log target "velkin_lib::llm::providers".

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "llm/error.hpp"
#include "llm/providers/http_client.hpp"
#include "llm/types.hpp"
#include "utils/json/decode.hpp"

namespace velkin::llm {

template <class T>
using LLMResult = tl::expected<T, LLMError>;

// One chat message as sent: {"content": ..., "role": ...}.
struct ChatMessage {
  std::string role;
  std::string content;
  json::Json to_json() const;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// [system prompt as "system"] + the history's messages whose role is not exactly "system",
// in stored order, roles unchanged + [user prompt as "user"].
std::vector<ChatMessage> build_messages(std::string_view system_prompt, std::string_view user_prompt,
                                        const ConversationHistory* history);

// The result-analysis template with "{tool_name}", "{user_query}" and "{result_data}"
// filled (PromptManager::substitute_variables).
std::string substitute_formatting_variables(std::string_view template_text, std::string_view tool_name,
                                            std::string_view user_query, std::string_view result_data);

// How one provider shapes its chat request and finds the answer.
class ProviderAdapter {
 public:
  virtual ~ProviderAdapter() = default;
  virtual std::string chat_url() const = 0;
  virtual HeaderList get_headers() const = 0;
  virtual json::Json build_chat_payload(const std::vector<ChatMessage>& messages, const ModelConfig& model) const = 0;
  virtual std::optional<std::string> extract_content(const json::Json& reply) const = 0;
};

class LLMProvider {
 public:
  // Health checks use this limit, never the service's request timeout.
  static constexpr std::chrono::seconds kHealthCheckTimeout{10};

  // `health_check_limit` bounds `health_check`; only tests give another than the default.
  explicit LLMProvider(std::chrono::milliseconds health_check_limit = kHealthCheckTimeout)
      : health_check_limit_(health_check_limit) {}
  virtual ~LLMProvider() = default;

  // Which of `request.available_tools` fit `request.user_input`: the tool-suggestion
  // template filled by `substitute_suggestion_variables` is the user message after the
  // system prompt and the history's non-"system" messages; the reply is read by
  // `parse_response` (providers/tool_analysis.hpp) and kept whole as the summary. One
  // request, bounded by `timeout_seconds`. Without answer text: ConfigError "No response
  // text in <provider_name> response"; the request's errors come back unchanged.
  virtual async::Task<LLMResult<ToolAnalysisResponse>> analyze_tools(ToolAnalysisRequest request, ModelConfig model,
                                                                     std::string system_prompt,
                                                                     std::string user_prompt_template,
                                                                     std::uint32_t timeout_seconds,
                                                                     std::optional<ConversationHistory> history) const = 0;
  // A readable account of a tool result: the template filled by
  // `substitute_formatting_variables` is the user message after the system prompt; no
  // history is sent and `parameters_used` reaches no request.
  virtual async::Task<LLMResult<std::string>> format_content(std::string tool_name, std::string user_query,
                                                             std::string result_data, json::JsonMap parameters_used,
                                                             ModelConfig model, std::string system_prompt,
                                                             std::string user_prompt_template,
                                                             std::uint32_t timeout_seconds) const = 0;
  // One chat turn: system prompt, the history's non-"system" messages, the user prompt.
  // The answer text comes back unchanged (white space included); without one the call
  // fails with ConfigError "No response text in <provider_name> response".
  virtual async::Task<LLMResult<std::string>> complete(std::string system_prompt, std::string user_prompt,
                                                       ModelConfig model, std::uint32_t timeout_seconds,
                                                       std::optional<ConversationHistory> history) const = 0;
  // One cheap request, bounded by `health_check_limit()`: success when usable, else why
  // not (the HTTP client's error, a status outside 2xx, an unreadable reply).
  virtual async::Task<LLMResult<void>> health_check() const = 0;
  // "OpenAI", "Azure OpenAI", "Ollama" or "Wendrel".
  virtual std::string_view provider_name() const = 0;

  std::chrono::milliseconds health_check_limit() const { return health_check_limit_; }

 private:
  std::chrono::milliseconds health_check_limit_;
};

// The shared request sequence of the four providers: messages, body, address and headers
// from the adapter, one `post_json`, then the answer text.
class ChatProvider : public LLMProvider, public ProviderAdapter {
 public:
  using LLMProvider::LLMProvider;

  async::Task<LLMResult<ToolAnalysisResponse>> analyze_tools(ToolAnalysisRequest request, ModelConfig model,
                                                             std::string system_prompt, std::string user_prompt_template,
                                                             std::uint32_t timeout_seconds,
                                                             std::optional<ConversationHistory> history) const override;
  async::Task<LLMResult<std::string>> format_content(std::string tool_name, std::string user_query,
                                                     std::string result_data, json::JsonMap parameters_used,
                                                     ModelConfig model, std::string system_prompt,
                                                     std::string user_prompt_template,
                                                     std::uint32_t timeout_seconds) const override;
  async::Task<LLMResult<std::string>> complete(std::string system_prompt, std::string user_prompt, ModelConfig model,
                                               std::uint32_t timeout_seconds,
                                               std::optional<ConversationHistory> history) const override;

 protected:
  async::Task<LLMResult<std::string>> chat(std::string system_prompt, std::string user_prompt,
                                           std::optional<ConversationHistory> history, ModelConfig model,
                                           std::uint32_t timeout_seconds) const;
  // The analysis of every provider (providers/tool_analysis.cpp): this provider's name,
  // chat request and answer rule around the shared steps.
  async::Task<LLMResult<ToolAnalysisResponse>> analyze_tools_impl(ToolAnalysisRequest request, ModelConfig model,
                                                                  std::string system_prompt,
                                                                  std::string user_prompt_template,
                                                                  std::uint32_t timeout_seconds,
                                                                  std::optional<ConversationHistory> history) const;
};

class OpenAIProvider final : public ChatProvider {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
  explicit OpenAIProvider(OpenAIConfig config, std::chrono::milliseconds health_check_limit = kHealthCheckTimeout)
      : ChatProvider(health_check_limit), config_(std::move(config)) {}

  std::string chat_url() const override;
  HeaderList get_headers() const override;
  json::Json build_chat_payload(const std::vector<ChatMessage>& messages, const ModelConfig& model) const override;
  std::optional<std::string> extract_content(const json::Json& reply) const override;
  // GET <base>/models; healthy on 2xx.
  async::Task<LLMResult<void>> health_check() const override;
  std::string_view provider_name() const override { return "OpenAI"; }

 private:
  std::string base_url() const;
  OpenAIConfig config_;
};

class AzureOpenAIProvider final : public ChatProvider {
 public:
  explicit AzureOpenAIProvider(AzureConfig config, std::chrono::milliseconds health_check_limit = kHealthCheckTimeout)
      : ChatProvider(health_check_limit), config_(std::move(config)) {}

  std::string chat_url() const override;
  HeaderList get_headers() const override;
  json::Json build_chat_payload(const std::vector<ChatMessage>& messages, const ModelConfig& model) const override;
  std::optional<std::string> extract_content(const json::Json& reply) const override;
  // POST to the chat address: one "Hello" from the user, temperature 1.0, 100 tokens;
  // healthy when any JSON comes back with a 2xx.
  async::Task<LLMResult<void>> health_check() const override;
  std::string_view provider_name() const override { return "Azure OpenAI"; }

 private:
  AzureConfig config_;
};

class OllamaProvider final : public ChatProvider {
 public:
  explicit OllamaProvider(OllamaConfig config, std::chrono::milliseconds health_check_limit = kHealthCheckTimeout)
      : ChatProvider(health_check_limit), config_(std::move(config)) {}

  std::string chat_url() const override;
  HeaderList get_headers() const override;
  json::Json build_chat_payload(const std::vector<ChatMessage>& messages, const ModelConfig& model) const override;
  std::optional<std::string> extract_content(const json::Json& reply) const override;
  // POST to /api/chat: one "Hello", num_predict 1, no temperature; healthy on any JSON 2xx.
  async::Task<LLMResult<void>> health_check() const override;
  std::string_view provider_name() const override { return "Ollama"; }

 private:
  OllamaConfig config_;
};

class WendrelProvider final : public ChatProvider {
 public:
  explicit WendrelProvider(WendrelConfig config, std::chrono::milliseconds health_check_limit = kHealthCheckTimeout)
      : ChatProvider(health_check_limit), config_(std::move(config)) {}

  std::string chat_url() const override;
  HeaderList get_headers() const override;
  json::Json build_chat_payload(const std::vector<ChatMessage>& messages, const ModelConfig& model) const override;
  std::optional<std::string> extract_content(const json::Json& reply) const override;
  // GET <base>/health; healthy on 2xx.
  async::Task<LLMResult<void>> health_check() const override;
  std::string_view provider_name() const override { return "Wendrel"; }

 private:
  WendrelConfig config_;
};

// A provider for `config`'s variant, holding copies of its fields, its health check bounded
// by `health_check_limit`. Cannot fail.
std::unique_ptr<LLMProvider> create_provider(
    const ProviderConfig& config, std::chrono::milliseconds health_check_limit = LLMProvider::kHealthCheckTimeout);

}  // namespace velkin::llm
