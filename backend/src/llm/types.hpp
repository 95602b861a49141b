#pragma once
// The plain data of the language-model layer: one configured model with the connection
// settings of its provider, the per-call bundle (prompts, history, time limit) that
// callers get from the language-model service, and the categories of tools and
// applications.
//
// Models are built from settings entries by settings::LLMConfigBuilder, the only code
// that knows the settings keys. Every type owns its text and copies field by field.
// `debug()` forms are for log lines: credentials (API keys, authentication tokens and
// metadata members whose names look like credentials) show as "***".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "utils/json/decode.hpp"  // Json, JsonMap

namespace velkin::llm {

struct OpenAIConfig {
  std::string api_key;
  std::optional<std::string> base_url;  // absent: the provider's own address
  std::optional<std::string> organization;
  friend bool operator==(const OpenAIConfig&, const OpenAIConfig&) = default;
};

struct AzureConfig {
  std::string endpoint;
  std::string api_key;
  std::string deployment_name;  // also the model name
  std::string api_version;
  friend bool operator==(const AzureConfig&, const AzureConfig&) = default;
};

struct OllamaConfig {
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;  // a plain local Ollama needs none
  friend bool operator==(const OllamaConfig&, const OllamaConfig&) = default;
};

// The maker's hosted language-model service.
struct WendrelConfig {
  std::string base_url;  // scheme and host; the provider appends its own paths
  std::string model;
  std::string auth_token;  // sent unchanged as the credential; may be empty
  friend bool operator==(const WendrelConfig&, const WendrelConfig&) = default;
};

// Which provider serves a model and how to reach it. The alternatives' order is fixed.
using ProviderConfig = std::variant<OpenAIConfig, AzureConfig, OllamaConfig, WendrelConfig>;

// "openai", "azure", "ollama" or "wendrel".
std::string_view provider_type(const ProviderConfig& provider);
// E.g. `Wendrel { base_url: "https://h", model: "m", auth_token: "***" }`; an empty
// credential shows as "" (there is nothing to hide, and it tells a missing token apart).
std::string debug(const ProviderConfig& provider);

struct ModelConfig {
  std::string id;    // the settings entry's id
  std::string name;  // display name; for OpenAI also the model sent to the service
  ProviderConfig provider;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  json::JsonMap metadata;  // carried along unchanged
  bool enabled = false;    // only enabled models are health-checked and usable
  std::optional<bool> is_default;

  // The tag of `provider` (see the free function).
  std::string_view provider_type() const;
  // The model's name at the provider: `name` for OpenAI, `deployment_name` for Azure,
  // `model` for Ollama and Wendrel.
  std::string model_name() const;
  std::string debug() const;

  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

struct ConversationMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
  friend bool operator==(const ConversationMessage&, const ConversationMessage&) = default;
};

// The chat so far. Appending keeps every "system" message (moved to the front, in their
// order) and of the others only the last 2 x `max_history`; changing `max_history` alone
// trims nothing until the next append.
struct ConversationHistory {
  std::vector<ConversationMessage> messages;  // oldest first
  std::size_t max_history = 0;                // user/assistant pairs to keep

  // Append {"user" | "assistant", text}, then `trim_history`.
  void add_user_message(std::string text);
  void add_assistant_message(std::string text);
  // "system" (exactly, byte for byte) first, then the last 2 x `max_history` others.
  void trim_history();

  friend bool operator==(const ConversationHistory&, const ConversationHistory&) = default;
};

// Everything one model call needs. Built by the language-model service; the caller owns
// its copy and may change it.
struct LLMContext {
  ModelConfig model;
  std::string system_prompt;
  std::string user_prompt_template;  // placeholders still in it
  std::optional<ConversationHistory> conversation_history;
  std::uint32_t request_timeout = 0;  // seconds
  friend bool operator==(const LLMContext&, const LLMContext&) = default;
};

// The category of a tool or of an application. The order is fixed: a value's position is
// its number. `Other` is what an analysis falls back to; `Unknown` stands for "not (yet)
// classified" and comes from a model only when it says "unknown" itself.
enum class ToolType : std::uint8_t {
  File,
  Data,
  Communication,
  System,
  Search,
  Create,
  Modify,
  Monitor,
  Network,
  Database,
  Text,
  Media,
  Code,
  Security,
  Education,
  Utility,
  Automation,
  Other,
  Unknown,
};

inline constexpr std::size_t kToolTypeCount = 19;

// The JSON text ("file" ... "unknown") and the debug name ("File" ... "Unknown").
std::string_view to_string(ToolType type);
std::string_view debug_name(ToolType type);

// The kind of action a suggested tool performs; `Do` wherever nothing usable is given.
enum class ActionType : std::uint8_t { Do, Get };

std::string_view to_string(ActionType type);  // "do", "get"
std::string_view debug_name(ActionType type);  // "Do", "Get"

// Exactly "do" or "get"; anything else is
// "unknown variant `<text>`, expected `do` or `get`".
tl::expected<ActionType, std::string> parse_action_type(std::string_view text);

// --- Application classification -----------------------------------------------------
// What the model answers when the application catalogue asks it to describe and classify
// installed applications (app_run/analyzer.hpp). Only ever read.

// One application as the model classified it. `name` must equal an application's name
// byte for byte to have any effect; `description` is stored as it stands.
struct AppAnalysisResult {
  std::string name;
  std::string description;
  ToolType tool_type = ToolType::Unknown;
  friend bool operator==(const AppAnalysisResult&, const AppAnalysisResult&) = default;
};

// The whole answer: {"applications": [AppAnalysisResult, ...]}.
struct AppAnalysisResponse {
  std::vector<AppAnalysisResult> applications;
};

// `AppAnalysisResult { name: "Notes", description: "Keeps notes.", tool_type: Text }`,
// and a list of them as `[<item>, <item>]`.
std::string debug(const AppAnalysisResult& result);
std::string debug(const std::vector<AppAnalysisResult>& results);

// --- tool analysis ---------------------------------------------------------------------
// The records of one analysis of user input against MCP tools by the model. They are
// written as JSON with exactly these snake_case field names, in declaration order, and
// never read from JSON: suggestions come from the model's reply by the analysis's own
// rules (llm/providers/tool_analysis.hpp).

// One tool the model proposes.
struct ToolSuggestion {
  std::string tool_name;  // the `name` of one AvailableToolInfo of the request
  std::string server_id;  // always that AvailableToolInfo's server, never the model's word
  double confidence = 0.0;  // as the model gave it, never clamped
  std::string reasoning;    // may be empty
  json::JsonMap suggested_parameters;  // an object, {} when there are none
  ToolType tool_type = ToolType::Other;
  ActionType action_type = ActionType::Do;

  json::Json to_json() const;
  // `ToolSuggestion { tool_name: "t", server_id: "s", confidence: 0.9, reasoning: "",
  // suggested_parameters: {}, tool_type: Other, action_type: Do }`.
  std::string debug() const;
  friend bool operator==(const ToolSuggestion&, const ToolSuggestion&) = default;
};

// One callable MCP tool as the model is shown it.
struct AvailableToolInfo {
  std::string name;
  std::string description;  // "" when the server gave none
  std::string server_id;
  std::string server_name;
  json::Json input_schema = json::Json::object();
  std::optional<json::Json> output_schema;  // written as null when absent

  // Schemas with their object keys in ascending byte order, at every depth.
  json::Json to_json() const;
  friend bool operator==(const AvailableToolInfo&, const AvailableToolInfo&) = default;
};

// The input of one analysis; held in memory only.
struct ToolAnalysisRequest {
  std::string user_input;
  std::vector<AvailableToolInfo> available_tools;  // in the caller's order
  double min_confidence = 0.0;                     // lower confidences are dropped
  std::size_t max_suggestions = 0;
};

struct ToolAnalysisResponse {
  std::vector<ToolSuggestion> suggestions;  // highest confidence first
  std::string suggestion_summary;           // the model's whole reply, unchanged

  json::Json to_json() const;
  friend bool operator==(const ToolAnalysisResponse&, const ToolAnalysisResponse&) = default;
};

// A file the user attached to a request, whose content goes to the model. Read from
// {"path": ..., "name": ...} or from the two-element array [path, name].
struct AttachedFile {
  std::string path;  // on this machine
  std::string name;  // as shown to the user
  friend bool operator==(const AttachedFile&, const AttachedFile&) = default;
};

}  // namespace velkin::llm

namespace velkin::json {

// The strict reader of a ToolType: one of the 19 texts byte for byte, or an object whose
// only member is such a text with the value null. No fallback value:
//   "unknown variant `<text>`, expected one of `file`, `data`, ..., `unknown`"
//   "invalid type: <found>, expected enum ToolType"
//   "invalid type: <found>, expected unit variant" (the value of the object form)
template <>
struct Decoder<llm::ToolType> {
  static tl::expected<llm::ToolType, Error> decode(const Value& v);
};


// Records with the usual rules (utils/json/decode.hpp): every key required, other keys
// ignored, a key given twice an error, the array forms accepted; `tool_type` through the
// strict ToolType reader above.
template <>
struct Decoder<llm::AppAnalysisResult> {
  static tl::expected<llm::AppAnalysisResult, Error> decode(const Value& v);
};
template <>
struct Decoder<llm::AppAnalysisResponse> {
  static tl::expected<llm::AppAnalysisResponse, Error> decode(const Value& v);
};

}  // namespace velkin::json

namespace velkin::json {

template <>
struct Decoder<llm::AttachedFile> {
  static tl::expected<llm::AttachedFile, Error> decode(const Value& v);
};

}  // namespace velkin::json
