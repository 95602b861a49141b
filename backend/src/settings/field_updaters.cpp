/*
 * Changes one settings field from a key and a JSON value sent by the page. Each section has a
 * table of fields, and `apply_fields` finds the key there and runs the entry, which decodes the
 * value to the field's type and stores it. The settings passed in are only changed in memory;
 * loading before and saving after are the caller's work. Decoding comes before storing, so a
 * failed update leaves the settings as they were.
 */
#include "settings/field_updaters.hpp"

#include <functional>
#include <vector>

#include <fmt/format.h>

#include "utils/json/write.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::settings {

namespace field_updaters {
inline constexpr std::string_view kLogTarget = "velkin_lib::settings::field_updaters";

// Renders a taken value for the "Updating ..." line.
std::string shown(const std::string& v) { return utils::clip_for_log(v); }
// Needed beside the integer forms: a bool converts equally well to either of them, so the call
// would be ambiguous.
std::string shown(bool v) { return v ? "true" : "false"; }
std::string shown(std::uint32_t v) { return std::to_string(v); }
std::string shown(std::uint64_t v) { return std::to_string(v); }

// One updatable field. `key` is matched exactly and must outlive the table, which string literals
// do.
struct Field {
  std::string_view key;
  // Decodes the value and stores it, or says why it cannot.
  std::function<UpdateResult(const json::Value&, SettingsData&)> apply;
};

// A field stored as T, logged as "Updating <label> = <value>".
template <class S, class T>
Field plain(std::string_view key, std::string label, S SettingsData::*section, T S::*member) {
  // `T` is deduced from the member pointer, so the member's declared type decides which JSON is
  // accepted. A type without a `shown` overload does not compile here. The captures are held by
  // value because the closure outlives this call in a static table.
  return {key, [label = std::move(label), section, member](const json::Value& v, SettingsData& s) -> UpdateResult {
            auto decoded = json::decode<T>(v);
            if (!decoded) return tl::unexpected(decoded.error().to_string());
            // Logged before the store below, because the move may leave `decoded` empty.
            LOG_DEBUG("Updating {} = {}", label, shown(*decoded));
            (s.*section).*member = std::move(*decoded);
            return {};
          }};
}

// The lookup behind every updater. The two errors read, for instance, "Unknown general setting:
// foo" and "Invalid value for general.language: " followed by the decoder's reason.
UpdateResult apply_fields(std::string_view section_label, std::string_view unknown_text, const std::vector<Field>& fields,
                          std::string_view key, const Json& value, SettingsData& settings) {
  for (const auto& f : fields) {
    if (f.key != key) continue;
    // The conversion is made only once the key is known, so an unknown key costs no work on its
    // value.
    auto result = f.apply(json::Value::from_json(value), settings);
    if (!result) return tl::unexpected(fmt::format("Invalid value for {}.{}: {}", section_label, key, result.error()));
    return {};
  }
  // This key came from outside and matched nothing, so it is clipped before it goes into the error
  // text.
  return tl::unexpected(std::string(unknown_text) + utils::clip_for_log(key));
}

UpdateResult update_general_field(std::string_view key, const Json& value, SettingsData& settings) {
  using G = GeneralSettings;
  // Built on the first call and shared by later ones. It is never changed afterwards, and C++
  // makes the first initialisation thread-safe.
  static const std::vector<Field> fields = {
      plain("language", "general.language", &SettingsData::general, &G::language),
      plain("defaultMode", "general.default_mode", &SettingsData::general, &G::default_mode),
      plain("autoExecute", "general.auto_execute", &SettingsData::general, &G::auto_execute),
      plain("resultsTime", "general.results_time", &SettingsData::general, &G::results_time),
      plain("eulaAccepted", "general.eula_accepted", &SettingsData::general, &G::eula_accepted),
      {"eulaAcceptedDate",
       [](const json::Value& v, SettingsData& s) -> UpdateResult {
         // Written out because `plain` needs a `shown` overload, and there is none for an optional
         // text.
         auto decoded = json::decode<std::optional<std::string>>(v);
         if (!decoded) return tl::unexpected(decoded.error().to_string());
         // "None" appears in the log line only; an absent date is stored as absent.
         LOG_DEBUG("Updating general.eulaAcceptedDate = {}", utils::clip_for_log(decoded->value_or("None")));
         s.general.eula_accepted_date = std::move(*decoded);
         return {};
       }},
  };
  return apply_fields("general", "Unknown general setting: ", fields, key, value, settings);
}

UpdateResult update_appearance_field(std::string_view key, const Json& value, SettingsData& settings) {
  using A = AppearanceSettings;
  // The first text is the key the page sends, the second only a label for the log. "accentColor"
  // is matched, while "accent_color" would be an unknown setting.
  static const std::vector<Field> fields = {
      plain("theme", "appearance.theme", &SettingsData::appearance, &A::theme),
      plain("opacity", "appearance.opacity", &SettingsData::appearance, &A::opacity),
      plain("accentColor", "appearance.accent_color", &SettingsData::appearance, &A::accent_color),
      plain("blurIntensity", "appearance.blur_intensity", &SettingsData::appearance, &A::blur_intensity),
  };
  return apply_fields("appearance", "Unknown appearance setting: ", fields, key, value, settings);
}

UpdateResult update_advanced_field(std::string_view key, const Json& value, SettingsData& settings) {
  using A = AdvancedSettings;
  static const std::vector<Field> fields = {
      plain("debugMode", "advanced.debug_mode", &SettingsData::advanced, &A::debug_mode),
      plain("maxResults", "advanced.max_results", &SettingsData::advanced, &A::max_results),
  };
  return apply_fields("advanced", "Unknown advanced setting: ", fields, key, value, settings);
}

UpdateResult update_script_run_field(std::string_view key, const Json& value, SettingsData& settings) {
  using R = ScriptRunSettings;
  static const std::vector<Field> fields = {
      plain("defaultLanguage", "script_run.default_language", &SettingsData::script_run, &R::default_language),
      plain("autoExecute", "script_run.auto_execute", &SettingsData::script_run, &R::auto_execute),
      plain("timeoutSeconds", "script_run.timeout_seconds", &SettingsData::script_run, &R::timeout_seconds),
      plain("maxOutputLength", "script_run.max_output_length", &SettingsData::script_run, &R::max_output_length),
      plain("enableSafetyChecks", "script_run.enable_safety_checks", &SettingsData::script_run,
            &R::enable_safety_checks),
  };
  // Errors say "scriptRun" even when the caller named the section "script_run": a bad timeout
  // reads "Invalid value for scriptRun.timeoutSeconds: ...".
  return apply_fields("scriptRun", "Unknown script_run setting: ", fields, key, value, settings);
}

UpdateResult update_llm_field(std::string_view key, const Json& value, SettingsData& settings) {
  using L = LLMSettings;
  static const std::vector<Field> fields = {
      {"models",
       [](const json::Value& v, SettingsData& s) -> UpdateResult {
         // The list is decoded as a whole, so one bad entry refuses the update and the old list
         // stays.
         auto decoded = json::decode<std::vector<ModelConfig>>(v);
         if (!decoded) return tl::unexpected(decoded.error().to_string());
         LOG_DEBUG("Updating LLM models");
         // Replaces the list, with no merging: a model left out of the value is gone. To change
         // one model the caller sends them all.
         s.llm.models = std::move(*decoded);
         return {};
       }},
      plain("requestTimeout", "llm.request_timeout", &SettingsData::llm, &L::request_timeout),
      plain("maxConversationHistory", "llm.max_conversation_history", &SettingsData::llm,
            &L::max_conversation_history),
  };
  return apply_fields("llm", "Unknown LLM setting: ", fields, key, value, settings);
}

UpdateResult update_mcp_field(std::string_view key, const Json& value, SettingsData& settings) {
  using M = MCPSettings;
  // As for the models, "servers" replaces the whole list and logs only that it happened, not the
  // entries.
  static const std::vector<Field> fields = {
      {"servers",
       [](const json::Value& v, SettingsData& s) -> UpdateResult {
         auto decoded = json::decode<std::vector<MCPServerConfig>>(v);
         if (!decoded) return tl::unexpected(decoded.error().to_string());
         LOG_DEBUG("Updating MCP servers");
         s.mcp.servers = std::move(*decoded);
         return {};
       }},
      plain("globalTimeout", "mcp.global_timeout", &SettingsData::mcp, &M::global_timeout),
      plain("autoConnectOnStartup", "mcp.auto_connect_on_startup", &SettingsData::mcp, &M::auto_connect_on_startup),
  };
  return apply_fields("mcp", "Unknown MCP setting: ", fields, key, value, settings);
}

// Gives the value's type name, a blank and its compact JSON, for the log line of an update. It is
// called before the section and key are checked, so it must take any key and any kind of value.
std::string describe_value(std::string_view key, const Json& value) {
  // Redacted as the member `key` would be: a credential hidden, a URL without its secrets.
  Json member = Json::object();
  // The object holds this one member, so `front()` below gives back exactly the redacted value,
  // without the key around it.
  member[std::string(key)] = value;
  // Redaction runs on the whole value before the text is clipped, so it never has to recognise a
  // secret that has been cut short.
  const auto shown = json::dump_compact(json::redact_secrets(member).front());
  return fmt::format("{} {}", value.type_name(), utils::clip_for_log(shown));
}

}  // namespace field_updaters
}  // namespace velkin::settings
