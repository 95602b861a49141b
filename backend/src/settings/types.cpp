/*
 * Converts the settings records to JSON and back. Writing nests: SettingsData::to_json calls each
 * section, and the sections call their models, servers and templates. Reading mirrors this with
 * one static Record table per type, which ties each JSON key to a member and says what a missing
 * key means. Each key is therefore spelled twice, once in to_json and once in the decoder, and the
 * two spellings must agree or a saved document will not read back. A new member needs a line in
 * both places, and a rule for older documents that lack its key.
 */
#include "settings/types.hpp"

#include <cmath>

#include <fmt/format.h>

#include "utils/json/write.hpp"
#include "utils/redact.hpp"

namespace velkin::settings {

namespace {

// Sorts the object keys inside each value; the map's own keys go out in the order the map yields
// them.
Json map_json(const JsonMap& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = json::with_sorted_keys(v);
  return out;
}

// Keeps the key in the output when the value is absent, by writing null instead of leaving it out.
// Both branches name Json so that the conditional has a single type.
template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// The member initialiser of GeneralSettings and its decoder both call this, so fresh settings and
// a document without the language key end up with the same value.
std::string default_language() { return "en"; }

Json ModelConfig::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["provider"] = provider;
  out["enabled"] = enabled;
  out["isDefault"] = optional_json(is_default);
  // Does not go through optional_json because a float widened to double shows its rounding: 0.7
  // would come out as 0.699999988079071.
  out["temperature"] = temperature ? json::f32_to_json(*temperature) : Json(nullptr);
  out["maxTokens"] = optional_json(max_tokens);
  out["metadata"] = map_json(metadata);
  out["config"] = json::with_sorted_keys(config);
  return out;
}

// Secrets are masked in the JSON tree before it becomes text. Dumping to_json directly into a log
// would print config and metadata as stored.
std::string ModelConfig::debug() const { return json::dump_compact(json::redact_secrets(to_json())); }

// Writes metadata and builtIn even when they hold their defaults, although the decoder could do
// without them, so a saved entry shows its full state.
Json MCPServerConfig::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["url"] = url;
  out["enabled"] = enabled;
  out["autoReconnect"] = auto_reconnect;
  out["reconnectDelay"] = reconnect_delay;
  out["timeoutSeconds"] = timeout_seconds;
  out["metadata"] = map_json(metadata);
  out["builtIn"] = built_in;
  return out;
}

std::string MCPServerConfig::debug() const { return json::dump_compact(json::redact_secrets(to_json())); }

Json GeneralSettings::to_json() const {
  Json out = Json::object();
  out["defaultMode"] = default_mode;
  out["autoExecute"] = auto_execute;
  out["resultsTime"] = results_time;
  out["language"] = language;
  out["eulaAccepted"] = eula_accepted;
  out["eulaAcceptedDate"] = optional_json(eula_accepted_date);
  return out;
}

// The list starts as an array and not as an empty value, so having no models is written as [] and
// the required "models" key is still there on the next read.
Json LLMSettings::to_json() const {
  Json out = Json::object();
  out["requestTimeout"] = request_timeout;
  Json models_json = Json::array();
  for (const auto& m : models) models_json.push_back(m.to_json());
  out["models"] = std::move(models_json);
  out["maxConversationHistory"] = max_conversation_history;
  return out;
}

Json AppearanceSettings::to_json() const {
  Json out = Json::object();
  out["theme"] = theme;
  out["accentColor"] = accent_color;
  out["opacity"] = opacity;
  out["blurIntensity"] = blur_intensity;
  return out;
}

Json AdvancedSettings::to_json() const {
  Json out = Json::object();
  out["maxResults"] = max_results;
  out["debugMode"] = debug_mode;
  return out;
}

// As with the models, the servers keep their order in the vector, and an empty list is written as
// [].
Json MCPSettings::to_json() const {
  Json out = Json::object();
  Json servers_json = Json::array();
  for (const auto& s : servers) servers_json.push_back(s.to_json());
  out["servers"] = std::move(servers_json);
  out["autoConnectOnStartup"] = auto_connect_on_startup;
  out["globalTimeout"] = global_timeout;
  return out;
}

// Also supplies the payload of the "settings-prompts-changed" event, so a change of shape here
// reaches the listeners as well as the settings file. The maps are ordered, so entries are added
// by ascending key, and an empty map gives {}.
Json PromptSettings::to_json() const {
  Json out = Json::object();
  Json custom = Json::object();
  for (const auto& [k, t] : custom_templates) custom[k] = t.to_json();
  out["customTemplates"] = std::move(custom);
  Json defaults_json = Json::object();
  for (const auto& [k, v] : default_templates) defaults_json[k] = v;
  out["defaultTemplates"] = std::move(defaults_json);
  return out;
}

Json ScriptRunSettings::to_json() const {
  Json out = Json::object();
  // Inside this struct the name means the member, which hides the free function
  // default_language(). The script language "python" and the interface language "en" are unrelated
  // values.
  out["defaultLanguage"] = default_language;
  out["autoExecute"] = auto_execute;
  out["timeoutSeconds"] = timeout_seconds;
  out["maxOutputLength"] = max_output_length;
  out["enableSafetyChecks"] = enable_safety_checks;
  return out;
}

// The section keys are added in the order of the struct's members.
Json SettingsData::to_json() const {
  Json out = Json::object();
  out["general"] = general.to_json();
  out["llm"] = llm.to_json();
  out["appearance"] = appearance.to_json();
  out["advanced"] = advanced.to_json();
  out["mcp"] = mcp.to_json();
  out["prompts"] = prompts.to_json();
  out["scriptRun"] = script_run.to_json();
  return out;
}

}  // namespace velkin::settings

namespace velkin::json {

using namespace settings;

// The record table is built on the first call and reused afterwards; the language makes that first
// initialisation thread-safe. A temperature that reads without error is checked once more, because
// narrowing to float can turn a valid JSON number into infinity: the largest float is about
// 3.4e38.
tl::expected<ModelConfig, Error> Decoder<ModelConfig>::decode(const Value& v) {
  using T = ModelConfig;
  static const auto record = Record<T>("struct ModelConfig")
                                 .required("id", &T::id)
                                 .required("name", &T::name)
                                 .required("provider", &T::provider)
                                 .required("enabled", &T::enabled)
                                 .optional("isDefault", &T::is_default)
                                 .optional("temperature", &T::temperature)
                                 .optional("maxTokens", &T::max_tokens)
                                 .required("metadata", &T::metadata)
                                 .required("config", &T::config);
  auto read = record.read(v);
  // 1e39 is a JSON number but no f32: kept, it would be written back as null.
  if (read && read->temperature && !std::isfinite(*read->temperature)) {
    // Looks the value up again only to place the error at the end of the offending number. An
    // entry that is not a JSON object has no key to find, so the error then points to the end of
    // the whole entry.
    const Value* at = v.kind() == Value::Kind::Object ? v.find("temperature") : nullptr;
    return tl::unexpected(Error(fmt::format("temperature of model `{}` is not a finite number", utils::clip_for_log(read->id)),
                                at != nullptr ? at->end() : v.end()));
  }
  return read;
}

// Only metadata and builtIn may be missing. Adding another key as required would make documents
// already saved without it unreadable.
tl::expected<MCPServerConfig, Error> Decoder<MCPServerConfig>::decode(const Value& v) {
  using T = MCPServerConfig;
  static const auto record = Record<T>("struct MCPServerConfig")
                                 .required("id", &T::id)
                                 .required("name", &T::name)
                                 .required("url", &T::url)
                                 .required("enabled", &T::enabled)
                                 .required("autoReconnect", &T::auto_reconnect)
                                 .required("reconnectDelay", &T::reconnect_delay)
                                 .required("timeoutSeconds", &T::timeout_seconds)
                                 .with_default("metadata", &T::metadata, JsonMap{})
                                 .with_default("builtIn", &T::built_in, false);
  return record.read(v);
}

// For example, {"defaultMode":"launcher","autoExecute":false,"resultsTime":0} is accepted and gets
// the language "en", an agreement that is not accepted and no date. Without resultsTime the
// section is refused.
tl::expected<GeneralSettings, Error> Decoder<GeneralSettings>::decode(const Value& v) {
  using T = GeneralSettings;
  static const auto record = Record<T>("struct GeneralSettings")
                                 .required("defaultMode", &T::default_mode)
                                 .required("autoExecute", &T::auto_execute)
                                 .required("resultsTime", &T::results_time)
                                 .with_default("language", &T::language, default_language())
                                 .with_default("eulaAccepted", &T::eula_accepted, false)
                                 .optional("eulaAcceptedDate", &T::eula_accepted_date);
  return record.read(v);
}

// The struct's initial values, such as 60 for the request timeout, serve newly built settings
// only; a section that lacks the key is an error. Each model goes through Decoder<ModelConfig>, so
// one refused model fails the section.
tl::expected<LLMSettings, Error> Decoder<LLMSettings>::decode(const Value& v) {
  using T = LLMSettings;
  static const auto record = Record<T>("struct LLMSettings")
                                 .required("requestTimeout", &T::request_timeout)
                                 .required("models", &T::models)
                                 .required("maxConversationHistory", &T::max_conversation_history);
  return record.read(v);
}

// Theme and blur intensity are taken as plain text and not compared with a list of names.
tl::expected<AppearanceSettings, Error> Decoder<AppearanceSettings>::decode(const Value& v) {
  using T = AppearanceSettings;
  static const auto record = Record<T>("struct AppearanceSettings")
                                 .required("theme", &T::theme)
                                 .required("accentColor", &T::accent_color)
                                 .required("opacity", &T::opacity)
                                 .required("blurIntensity", &T::blur_intensity);
  return record.read(v);
}

tl::expected<AdvancedSettings, Error> Decoder<AdvancedSettings>::decode(const Value& v) {
  using T = AdvancedSettings;
  static const auto record =
      Record<T>("struct AdvancedSettings").required("maxResults", &T::max_results).required("debugMode", &T::debug_mode);
  return record.read(v);
}

tl::expected<MCPSettings, Error> Decoder<MCPSettings>::decode(const Value& v) {
  using T = MCPSettings;
  static const auto record = Record<T>("struct MCPSettings")
                                 .required("servers", &T::servers)
                                 .required("autoConnectOnStartup", &T::auto_connect_on_startup)
                                 .required("globalTimeout", &T::global_timeout);
  return record.read(v);
}

// The two maps are read independently of each other: a mapping is accepted even if no custom
// template carries its id.
tl::expected<PromptSettings, Error> Decoder<PromptSettings>::decode(const Value& v) {
  using T = PromptSettings;
  static const auto record = Record<T>("struct PromptSettings")
                                 .required("customTemplates", &T::custom_templates)
                                 .required("defaultTemplates", &T::default_templates);
  return record.read(v);
}

tl::expected<ScriptRunSettings, Error> Decoder<ScriptRunSettings>::decode(const Value& v) {
  using T = ScriptRunSettings;
  static const auto record = Record<T>("struct ScriptRunSettings")
                                 .required("defaultLanguage", &T::default_language)
                                 .required("autoExecute", &T::auto_execute)
                                 .required("timeoutSeconds", &T::timeout_seconds)
                                 .required("maxOutputLength", &T::max_output_length)
                                 .required("enableSafetyChecks", &T::enable_safety_checks);
  return record.read(v);
}

// A missing section and an empty one differ. Without "scriptRun" the document takes the struct's
// values (python, 30 seconds, 10000 characters of output), while "scriptRun": {} goes to that
// section's decoder and fails on its first required key. The four sections marked required have no
// such fallback.
tl::expected<SettingsData, Error> Decoder<SettingsData>::decode(const Value& v) {
  using T = SettingsData;
  static const auto record = Record<T>("struct SettingsData")
                                 .required("general", &T::general)
                                 .required("llm", &T::llm)
                                 .required("appearance", &T::appearance)
                                 .required("advanced", &T::advanced)
                                 .with_default("mcp", &T::mcp, MCPSettings{})
                                 .with_default("prompts", &T::prompts, PromptSettings::defaults())
                                 .with_default("scriptRun", &T::script_run, ScriptRunSettings::defaults());
  return record.read(v);
}

}  // namespace velkin::json
