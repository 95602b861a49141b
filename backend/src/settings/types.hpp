#pragma once
// The settings document: seven sections, each a record with its JSON key order, its
// built-in values and the rules for a missing key.
//
// Reading follows the strict record rules of utils/json/decode.hpp: unknown keys are
// dropped, a repeated key is an error, the first missing required key (in declaration
// order) is reported. A missing `mcp`, `prompts` or `scriptRun` section takes its
// built-in value; inside a present section every key is required except
// `general.language` ("en"), `general.eulaAccepted` (false), `general.eulaAcceptedDate`
// (absent) and, in a server entry, `metadata` (empty) and `builtIn` (false). A model's
// `temperature` beyond the range of f32 (1e39) is refused with "temperature of model
// `<id>` is not a finite number", wherever the entry comes from (file, save, field update).
//
// Writing: every key, in declaration order, absent optionals as null; free values
// (`config`, metadata values) with their object keys in ascending order; a 32-bit float
// in its shortest form with ".0" after a whole number.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/prompt_template.hpp"
#include "utils/json/decode.hpp"

namespace velkin::settings {

inline constexpr std::string_view kLogTarget = "velkin_lib::settings";

using json::Json;
using json::JsonMap;

// One configured language model as stored in `llm.models`.
struct ModelConfig {
  std::string id;
  std::string name;
  std::string provider;  // "openai", "azure", "ollama", "wendrel" are known; any text is kept
  bool enabled = false;
  std::optional<bool> is_default;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  JsonMap metadata;
  Json config;  // any JSON value; the builder needs an object of provider fields

  Json to_json() const;
  // For log lines: credentials in `config` and `metadata` shown as "***".
  std::string debug() const;
  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

// One configured MCP server as stored in `mcp.servers`.
struct MCPServerConfig {
  std::string id;
  std::string name;
  std::string url;
  bool enabled = false;
  bool auto_reconnect = false;
  std::uint64_t reconnect_delay = 0;  // seconds
  std::uint64_t timeout_seconds = 0;
  JsonMap metadata;
  bool built_in = false;

  Json to_json() const;
  std::string debug() const;
  MCPServerConfig clone() const { return *this; }
  friend bool operator==(const MCPServerConfig&, const MCPServerConfig&) = default;
};

std::string default_language();  // "en"

struct GeneralSettings {
  std::string default_mode = "launcher";
  bool auto_execute = false;
  std::uint32_t results_time = 0;
  std::string language = default_language();
  bool eula_accepted = false;
  std::optional<std::string> eula_accepted_date;  // RFC 3339, UTC

  Json to_json() const;
  friend bool operator==(const GeneralSettings&, const GeneralSettings&) = default;
};

struct LLMSettings {
  std::uint32_t request_timeout = 60;
  std::vector<ModelConfig> models;
  std::uint64_t max_conversation_history = 3;

  Json to_json() const;
  friend bool operator==(const LLMSettings&, const LLMSettings&) = default;
};

struct AppearanceSettings {
  std::string theme = "light";
  std::string accent_color = "#3b82f6";
  std::uint32_t opacity = 85;
  std::string blur_intensity = "medium";

  Json to_json() const;
  friend bool operator==(const AppearanceSettings&, const AppearanceSettings&) = default;
};

struct AdvancedSettings {
  std::uint32_t max_results = 10;
  bool debug_mode = false;

  Json to_json() const;
  friend bool operator==(const AdvancedSettings&, const AdvancedSettings&) = default;
};

struct MCPSettings {
  std::vector<MCPServerConfig> servers;
  bool auto_connect_on_startup = true;
  std::uint64_t global_timeout = 30;

  Json to_json() const;
  friend bool operator==(const MCPSettings&, const MCPSettings&) = default;
};

struct PromptSettings {
  std::map<std::string, llm::PromptTemplate> custom_templates;
  std::map<std::string, std::string> default_templates;

  static PromptSettings defaults() { return {}; }
  Json to_json() const;
  friend bool operator==(const PromptSettings&, const PromptSettings&) = default;
};

struct ScriptRunSettings {
  std::string default_language = "python";
  bool auto_execute = true;
  std::uint32_t timeout_seconds = 30;
  std::uint32_t max_output_length = 10000;
  bool enable_safety_checks = true;

  static ScriptRunSettings defaults() { return {}; }
  Json to_json() const;
  friend bool operator==(const ScriptRunSettings&, const ScriptRunSettings&) = default;
};

struct SettingsData {
  GeneralSettings general;
  LLMSettings llm;
  AppearanceSettings appearance;
  AdvancedSettings advanced;
  MCPSettings mcp;
  PromptSettings prompts;
  ScriptRunSettings script_run;

  static SettingsData defaults() { return {}; }
  Json to_json() const;
  friend bool operator==(const SettingsData&, const SettingsData&) = default;
};

}  // namespace velkin::settings

namespace velkin::json {

#define VELKIN_SETTINGS_DECODER(T)                             \
  template <>                                                  \
  struct Decoder<T> {                                          \
    static tl::expected<T, Error> decode(const Value& v);     \
  }

VELKIN_SETTINGS_DECODER(settings::ModelConfig);
VELKIN_SETTINGS_DECODER(settings::MCPServerConfig);
VELKIN_SETTINGS_DECODER(settings::GeneralSettings);
VELKIN_SETTINGS_DECODER(settings::LLMSettings);
VELKIN_SETTINGS_DECODER(settings::AppearanceSettings);
VELKIN_SETTINGS_DECODER(settings::AdvancedSettings);
VELKIN_SETTINGS_DECODER(settings::MCPSettings);
VELKIN_SETTINGS_DECODER(settings::PromptSettings);
VELKIN_SETTINGS_DECODER(settings::ScriptRunSettings);
VELKIN_SETTINGS_DECODER(settings::SettingsData);

#undef VELKIN_SETTINGS_DECODER

}  // namespace velkin::json
