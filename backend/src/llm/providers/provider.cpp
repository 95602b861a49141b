/*
 * Turns a prompt pair and model settings into one chat request to a model service and gives back
 * the reply text or an error. ChatProvider::chat runs the same sequence for every service: it
 * orders the messages, lets the concrete provider shape body, address and headers, posts through
 * LLMHttpClient and has the provider pick the text out of the reply. complete and format_content
 * both end in chat, while the health checks go to LLMHttpClient through two small probe helpers.
 * create_provider chooses the concrete class from the configuration variant.
 */
#include "llm/providers/provider.hpp"

#include <cmath>

#include "llm/prompts.hpp"
#include "utils/overloaded.hpp"

namespace velkin::llm {
namespace {

using json::Json;

// Single precision widened, so 0.3f goes out as 0.30000001192092896; NaN and infinities as null.
Json temperature_json(std::optional<float> t, float fallback) {
  // The fallback stands in only for an absent temperature. A NaN that was set goes out as null,
  // since JSON cannot write it, and not as the fallback.
  const float v = t.value_or(fallback);
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

Json messages_json(const std::vector<ChatMessage>& messages) {
  // Made an array before the loop, so an empty list goes out as [] and not as null. The order of
  // the messages is kept.
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(m.to_json());
  return out;
}

// choices[0].message.content, when a string.
std::optional<std::string> openai_content(const Json& reply) {
  // The reply is whatever JSON the server sent, so each level's type is checked before the next is
  // entered. A miss at any level gives nullopt, which chat turns into its "No response text"
  // error.
  if (!reply.is_object()) return std::nullopt;
  const auto choices = reply.find("choices");
  // The order of these tests matters: the iterator may be dereferenced only once it is known not
  // to be end(), and front() below needs at least one element.
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json& first = choices->front();
  if (!first.is_object()) return std::nullopt;
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  const auto content = message->find("content");
  // A null content, as in a reply that holds only tool calls, counts as no text. An empty string
  // is still a string and is returned as a successful, empty answer.
  if (content == message->end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

// message.content, when a string.
std::optional<std::string> ollama_content(const Json& reply) {
  // There is no choices array in this form: {"message":{"content":"Hi"}} gives "Hi".
  if (!reply.is_object()) return std::nullopt;
  const auto message = reply.find("message");
  if (message == reply.end() || !message->is_object()) return std::nullopt;
  const auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

// Ollama and Wendrel speak the same chat body.
Json ollama_payload(const std::vector<ChatMessage>& messages, const std::string& model_name, const ModelConfig& model) {
  // Ollama reads sampling settings from this nested object, where num_predict is its cap on
  // generated tokens.
  Json options = Json::object();
  options["num_predict"] = model.max_tokens.value_or(4000);
  options["temperature"] = temperature_json(model.temperature, 0.7f);
  options["top_k"] = 40;
  options["top_p"] = 0.9;
  Json body = Json::object();
  body["messages"] = messages_json(messages);
  body["model"] = model_name;
  body["options"] = std::move(options);
  // Ollama streams by default, sending many JSON objects one after the other. post_json parses the
  // whole body as a single JSON value, so streaming has to be off.
  body["stream"] = false;
  return body;
}

Json hello_messages() { return messages_json({ChatMessage{"user", "Hello"}}); }

// A probe that fails says why (a refused connection, a certificate, a 401), so the user
// learns more than "disabled".
async::Task<LLMResult<void>> post_probe(std::string url, HeaderList headers, Json body,
                                        std::chrono::milliseconds limit) {
  // The parsed reply is dropped: success means a 2xx status and a body that is valid JSON, not
  // that the model produced text.
  auto reply = co_await LLMHttpClient::post_json(std::move(url), std::move(headers), std::move(body), limit);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return LLMResult<void>{};
}

// Lighter than post_probe: only the status decides, and the body is not read.
async::Task<LLMResult<void>> get_probe(std::string url, HeaderList headers, std::chrono::milliseconds limit) {
  auto status = co_await LLMHttpClient::get_status(std::move(url), std::move(headers), limit);
  if (!status) co_return tl::unexpected(std::move(status.error()));
  co_return LLMResult<void>{};
}

}  // namespace

Json ChatMessage::to_json() const {
  Json out = Json::object();
  out["content"] = content;
  out["role"] = role;
  return out;
}

// The system prompt comes first, then the history in its own order, then the new user prompt. With
// a history of system S, user A, assistant B the result is system_prompt, A, B, user_prompt. The
// history must not already hold the new prompt, or it is sent twice.
std::vector<ChatMessage> build_messages(std::string_view system_prompt, std::string_view user_prompt,
                                        const ConversationHistory* history) {
  std::vector<ChatMessage> out;
  out.push_back({"system", std::string(system_prompt)});
  if (history != nullptr) {
    for (const auto& m : history->messages) {
      // Keeps the caller's system prompt the only one. The role is compared exactly, so "System"
      // would pass.
      if (m.role != "system") out.push_back({m.role, m.content});
    }
  }
  out.push_back({"user", std::string(user_prompt)});
  return out;
}

std::string substitute_formatting_variables(std::string_view template_text, std::string_view tool_name,
                                            std::string_view user_query, std::string_view result_data) {
  // The names stand without braces because substitute_variables looks for "{name}". A placeholder
  // the template lacks is simply not filled in.
  const std::map<std::string, std::string> variables = {
      {"tool_name", std::string(tool_name)},
      {"user_query", std::string(user_query)},
      {"result_data", std::string(result_data)},
  };
  return PromptManager::substitute_variables(template_text, variables);
}

// --- the shared request sequence ---------------------------------------------------------

async::Task<LLMResult<std::string>> ChatProvider::chat(std::string system_prompt, std::string user_prompt,
                                                       std::optional<ConversationHistory> history, ModelConfig model,
                                                       std::uint32_t timeout_seconds) const {
  // The history is this coroutine's own parameter, so the pointer stays good, and build_messages
  // copies from it. The provider is reached through `this` and must therefore outlive the task.
  const auto messages = build_messages(system_prompt, user_prompt, history ? &*history : nullptr);
  auto body = build_chat_payload(messages, model);
  // The limit covers the whole exchange, body included: 30 becomes 30000 ms, and 0 fails at once.
  auto reply = co_await LLMHttpClient::post_json(chat_url(), get_headers(), std::move(body),
                                                 std::chrono::seconds(timeout_seconds));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // A 2xx reply without usable text is reported as ConfigError, the kind a non-2xx status also
  // gets. Transport and JSON errors arrive from post_json as HttpError.
  auto text = extract_content(*reply);
  if (!text) {
    co_return tl::unexpected(
        LLMError(LLMError::Kind::ConfigError, "No response text in " + std::string(provider_name()) + " response"));
  }
  co_return std::move(*text);
}

async::Task<LLMResult<std::string>> ChatProvider::complete(std::string system_prompt, std::string user_prompt,
                                                           ModelConfig model, std::uint32_t timeout_seconds,
                                                           std::optional<ConversationHistory> history) const {
  // chat takes the history third, while here it comes last.
  co_return co_await chat(std::move(system_prompt), std::move(user_prompt), std::move(history), std::move(model),
                          timeout_seconds);
}

async::Task<LLMResult<std::string>> ChatProvider::format_content(std::string tool_name, std::string user_query,
                                                                 std::string result_data, json::JsonMap,
                                                                 ModelConfig model, std::string system_prompt,
                                                                 std::string user_prompt_template,
                                                                 std::uint32_t timeout_seconds) const {
  // The template is filled before sending, and no history goes along, so each formatting request
  // stands alone.
  auto prompt = substitute_formatting_variables(user_prompt_template, tool_name, user_query, result_data);
  co_return co_await chat(std::move(system_prompt), std::move(prompt), std::nullopt, std::move(model),
                          timeout_seconds);
}

// --- OpenAI ------------------------------------------------------------------------------

std::string OpenAIProvider::base_url() const { return config_.base_url.value_or(std::string(kDefaultBaseUrl)); }

// The path is appended as is: a base ending in "/v1" gives "/v1/chat/completions", so the base
// should have no trailing slash.
std::string OpenAIProvider::chat_url() const { return base_url() + "/chat/completions"; }

HeaderList OpenAIProvider::get_headers() const {
  HeaderList out{{"Authorization", "Bearer " + config_.api_key}};
  // Sent whenever the optional is set, even to an empty string.
  if (config_.organization) out.emplace_back("OpenAI-Organization", *config_.organization);
  return out;
}

Json OpenAIProvider::build_chat_payload(const std::vector<ChatMessage>& messages, const ModelConfig& model) const {
  Json body = Json::object();
  body["frequency_penalty"] = 0.0;
  body["max_tokens"] = model.max_tokens.value_or(4000);
  body["messages"] = messages_json(messages);
  // The model name comes from the per-request settings here; the other providers take it from
  // their own configuration.
  body["model"] = model.model_name();
  body["presence_penalty"] = 0.0;
  body["temperature"] = temperature_json(model.temperature, 0.3f);
  body["top_p"] = 0.9;
  return body;
}

std::optional<std::string> OpenAIProvider::extract_content(const Json& reply) const { return openai_content(reply); }

async::Task<LLMResult<void>> OpenAIProvider::health_check() const {
  // Listing the models uses the same headers as a chat, so a refused key shows up without any text
  // being generated. The chosen model is not checked.
  co_return co_await get_probe(base_url() + "/models", get_headers(), health_check_limit());
}

// --- Azure OpenAI ------------------------------------------------------------------------

std::string AzureOpenAIProvider::chat_url() const {
  // Azure picks the model by the deployment in the path. The parts are inserted without
  // percent-encoding, so they must already be fit for a URL.
  return config_.endpoint + "/openai/deployments/" + config_.deployment_name +
         "/chat/completions?api-version=" + config_.api_version;
}

// Azure expects the bare key in this header, without a "Bearer " prefix.
HeaderList AzureOpenAIProvider::get_headers() const { return {{"api-key", config_.api_key}}; }

Json AzureOpenAIProvider::build_chat_payload(const std::vector<ChatMessage>& messages, const ModelConfig& model) const {
  Json body = Json::object();
  // This service's cap goes under a different name than the max_tokens of the OpenAI body.
  body["max_completion_tokens"] = model.max_tokens.value_or(4000);
  body["messages"] = messages_json(messages);
  body["model"] = config_.deployment_name;
  body["temperature"] = temperature_json(model.temperature, 1.0f);
  return body;
}

std::optional<std::string> AzureOpenAIProvider::extract_content(const Json& reply) const {
  return openai_content(reply);
}

async::Task<LLMResult<void>> AzureOpenAIProvider::health_check() const {
  Json body = Json::object();
  // The probe is a real chat request, so it tests endpoint, deployment, API version and key
  // together; the cap keeps the answer short.
  body["max_completion_tokens"] = 100;
  body["messages"] = hello_messages();
  body["model"] = config_.deployment_name;
  body["temperature"] = 1.0;
  co_return co_await post_probe(chat_url(), get_headers(), std::move(body), health_check_limit());
}

// --- Ollama ------------------------------------------------------------------------------

std::string OllamaProvider::chat_url() const { return config_.base_url + "/api/chat"; }

// With no credential among the headers, the plain-http warning does not fire. post_json still adds
// the Content-Type.
HeaderList OllamaProvider::get_headers() const { return {}; }

Json OllamaProvider::build_chat_payload(const std::vector<ChatMessage>& messages, const ModelConfig& model) const {
  // `model` supplies only the token cap and temperature; the name comes from the provider's
  // configuration.
  return ollama_payload(messages, config_.model, model);
}

std::optional<std::string> OllamaProvider::extract_content(const Json& reply) const { return ollama_content(reply); }

async::Task<LLMResult<void>> OllamaProvider::health_check() const {
  Json body = Json::object();
  body["messages"] = hello_messages();
  body["model"] = config_.model;
  // One generated token is enough to show that the model runs. Ollama may have to load the model
  // first, and that time counts against the limit.
  body["options"] = Json{{"num_predict", 1}};
  body["stream"] = false;
  co_return co_await post_probe(chat_url(), get_headers(), std::move(body), health_check_limit());
}

// --- Wendrel -----------------------------------------------------------------------------

std::string WendrelProvider::chat_url() const { return config_.base_url + "/api/chat"; }

HeaderList WendrelProvider::get_headers() const { return {{"Authorization", "Bearer " + config_.auth_token}}; }

Json WendrelProvider::build_chat_payload(const std::vector<ChatMessage>& messages, const ModelConfig& model) const {
  return ollama_payload(messages, config_.model, model);
}

std::optional<std::string> WendrelProvider::extract_content(const Json& reply) const { return ollama_content(reply); }

async::Task<LLMResult<void>> WendrelProvider::health_check() const {
  // Checks the service's own health address with the token attached, and does not touch the
  // configured model.
  co_return co_await get_probe(config_.base_url + "/health", get_headers(), health_check_limit());
}

// --- factory -----------------------------------------------------------------------------

std::unique_ptr<LLMProvider> create_provider(const ProviderConfig& config,
                                             std::chrono::milliseconds health_check_limit) {
  // std::visit needs a handler for every alternative, so a new configuration type fails to compile
  // until it is added here. The handlers spell out their return type because all of them must
  // return the same one.
  return std::visit(Overloaded{
                        [health_check_limit](const OpenAIConfig& c) -> std::unique_ptr<LLMProvider> {
                          return std::make_unique<OpenAIProvider>(c, health_check_limit);
                        },
                        [health_check_limit](const AzureConfig& c) -> std::unique_ptr<LLMProvider> {
                          return std::make_unique<AzureOpenAIProvider>(c, health_check_limit);
                        },
                        [health_check_limit](const OllamaConfig& c) -> std::unique_ptr<LLMProvider> {
                          return std::make_unique<OllamaProvider>(c, health_check_limit);
                        },
                        [health_check_limit](const WendrelConfig& c) -> std::unique_ptr<LLMProvider> {
                          return std::make_unique<WendrelProvider>(c, health_check_limit);
                        },
                    },
                    config);
}

}  // namespace velkin::llm
