/*
 * Gives the model layer's data types their text and JSON forms, reads some of them back from JSON,
 * and keeps the conversation history within its limit. One table of tool type names, indexed by
 * the enum's value, serves printing, parsing and the error text, so these cannot drift apart.
 * Debug texts are meant for reading and pass provider credentials through `secret`, while the
 * `to_json` methods write the lower-case names that the decoders and parsers accept. The decoders
 * at the end report errors as `json::Error`.
 */
#include "llm/types.hpp"

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "errors/debug.hpp"
#include "utils/json/write.hpp"
#include "utils/overloaded.hpp"

namespace velkin::llm {

namespace {

// Has the one-argument form that `errors::debug_optional` takes as its formatter, as `secret`
// below does.
std::string shown(std::string_view text) { return errors::debug_quote(text); }

// An empty credential hides nothing, and showing it tells "no token" apart from "some token".
std::string secret(std::string_view text) { return text.empty() ? shown(text) : shown("***"); }


}  // namespace

// The visitor has no catch-all, so a new provider kind does not compile until it is named here.
// The views point at literals and outlive `provider`.
std::string_view provider_type(const ProviderConfig& provider) {
  return std::visit(Overloaded{
                        [](const OpenAIConfig&) { return std::string_view("openai"); },
                        [](const AzureConfig&) { return std::string_view("azure"); },
                        [](const OllamaConfig&) { return std::string_view("ollama"); },
                        [](const WendrelConfig&) { return std::string_view("wendrel"); },
                    },
                    provider);
}

// A new credential field must go through `secret`; `shown` prints its text in full.
std::string debug(const ProviderConfig& provider) {
  return std::visit(
      Overloaded{
          [](const OpenAIConfig& c) {
            return fmt::format("OpenAI {{ api_key: {}, base_url: {}, organization: {} }}", secret(c.api_key),
                               errors::debug_optional(c.base_url, shown), errors::debug_optional(c.organization, shown));
          },
          [](const AzureConfig& c) {
            return fmt::format("Azure {{ endpoint: {}, api_key: {}, deployment_name: {}, api_version: {} }}",
                               shown(c.endpoint), secret(c.api_key), shown(c.deployment_name),
                               shown(c.api_version));
          },
          [](const OllamaConfig& c) {
            // The key is optional here, so `debug_optional` handles a missing one and `secret`
            // masks only a present one.
            return fmt::format("Ollama {{ base_url: {}, model: {}, api_key: {} }}", shown(c.base_url),
                               shown(c.model), errors::debug_optional(c.api_key, secret));
          },
          [](const WendrelConfig& c) {
            return fmt::format("Wendrel {{ base_url: {}, model: {}, auth_token: {} }}", shown(c.base_url),
                               shown(c.model), secret(c.auth_token));
          },
      },
      provider);
}

// The `llm::` is needed: inside the class the plain name finds this member, which takes no
// argument, and hides the free function.
std::string_view ModelConfig::provider_type() const { return llm::provider_type(provider); }

// What names the model depends on the provider. For OpenAI it is the entry's own `name`, so
// renaming such an entry also changes the model name that the status event and the logs give; the
// other kinds carry a field of their own.
std::string ModelConfig::model_name() const {
  return std::visit(Overloaded{
                        [this](const OpenAIConfig&) { return name; },
                        [](const AzureConfig& c) { return c.deployment_name; },
                        [](const OllamaConfig& c) { return c.model; },
                        [](const WendrelConfig& c) { return c.model; },
                    },
                    provider);
}

std::string ModelConfig::debug() const {
  // Metadata is gathered into one object so that its keys can be sorted, which keeps the text the
  // same whatever the map's order, and its secrets redacted before anything is dumped.
  json::Json meta = json::Json::object();
  for (const auto& [k, v] : metadata) meta[k] = v;
  return fmt::format(
      "ModelConfig {{ id: {}, name: {}, provider: {}, temperature: {}, max_tokens: {}, metadata: {}, enabled: {}, "
      "is_default: {} }}",
      shown(id), shown(name), llm::debug(provider), errors::debug_optional(temperature),
      errors::debug_optional(max_tokens),
      json::dump_compact(json::redact_secrets(json::with_sorted_keys(meta))), enabled,
      errors::debug_optional(is_default));
}

// Trimming follows the append, so the new message counts towards the limit. With a maximum of 0
// even this message is dropped at once.
void ConversationHistory::add_user_message(std::string text) {
  messages.push_back({"user", std::move(text)});
  trim_history();
}

void ConversationHistory::add_assistant_message(std::string text) {
  messages.push_back({"assistant", std::move(text)});
  trim_history();
}

// Splits the messages by role, keeps every "system" one, and of the rest keeps the newest. System
// messages end up in front; within each group the order stays as it was. The limit counts
// messages, two to a pair, without checking that roles alternate: with a maximum of 3 and 7
// others, the oldest one goes, so the kept part may begin with an assistant reply.
void ConversationHistory::trim_history() {
  std::vector<ConversationMessage> system, others;
  // Moves every message out, so `messages` holds only emptied entries until it is replaced below.
  for (auto& m : messages) (m.role == "system" ? system : others).push_back(std::move(m));
  // Pairs: a huge maximum must not overflow into keeping nothing.
  const std::size_t keep = max_history > others.size() / 2 ? others.size() : 2 * max_history;
  // With a maximum of 3 and 8 others, 3 > 4 is false and the last 6 are kept; with 5 others, 3 > 2
  // is true and all 5 stay.
  messages = std::move(system);
  messages.insert(messages.end(), std::make_move_iterator(others.end() - static_cast<std::ptrdiff_t>(keep)),
                  std::make_move_iterator(others.end()));
}

namespace {

// `text` is the spelling used in JSON, `debug` the one used in debug texts.
struct ToolTypeNames {
  std::string_view text;
  std::string_view debug;
};

// Rows must stand in the order of the enumerators of `ToolType`, because lookups use the enum's
// value as the index and the search casts the index back. A new type needs its row at the matching
// place.
constexpr std::array<ToolTypeNames, kToolTypeCount> kToolTypeNames = {{
    {"file", "File"},
    {"data", "Data"},
    {"communication", "Communication"},
    {"system", "System"},
    {"search", "Search"},
    {"create", "Create"},
    {"modify", "Modify"},
    {"monitor", "Monitor"},
    {"network", "Network"},
    {"database", "Database"},
    {"text", "Text"},
    {"media", "Media"},
    {"code", "Code"},
    {"security", "Security"},
    {"education", "Education"},
    {"utility", "Utility"},
    {"automation", "Automation"},
    {"other", "Other"},
    {"unknown", "Unknown"},
}};
// Ties the count to the last enumerator: `Unknown` has to stay last, and `kToolTypeCount` has to
// grow with the enum. The order of the rows is not checked here.
static_assert(static_cast<std::size_t>(ToolType::Unknown) + 1 == kToolTypeCount);

// Built from the table, so a new type appears in the message by itself: "expected one of `file`,
// `data`, ...".
std::string expected_tool_types() {
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < kToolTypeNames.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", kToolTypeNames[i].text);
  }
  return out;
}

// The match is exact and case-sensitive: "search" is found at index 4 and becomes that enum value,
// while "Search" is an error. "unknown" is a listed name like the others; a word outside the table
// is refused, not turned into `Unknown`. `at` is the position the error carries.
tl::expected<ToolType, json::Error> tool_type_from_text(std::string_view text, std::optional<json::Position> at) {
  for (std::size_t i = 0; i < kToolTypeNames.size(); ++i) {
    if (kToolTypeNames[i].text == text) return static_cast<ToolType>(i);
  }
  return tl::unexpected(json::Error(fmt::format("unknown variant `{}`, {}", text, expected_tool_types()), at));
}

}  // namespace

// `at` throws std::out_of_range for a value cast from outside the enum's range. The views refer to
// the constant table and stay valid for the whole run.
std::string_view to_string(ToolType type) { return kToolTypeNames.at(static_cast<std::size_t>(type)).text; }
std::string_view debug_name(ToolType type) { return kToolTypeNames.at(static_cast<std::size_t>(type)).debug; }

std::string_view to_string(ActionType type) { return type == ActionType::Get ? "get" : "do"; }
std::string_view debug_name(ActionType type) { return type == ActionType::Get ? "Get" : "Do"; }

// The inverse of `to_string` above, also exact in case. Its error is plain text without a
// position, unlike that of the tool types.
tl::expected<ActionType, std::string> parse_action_type(std::string_view text) {
  if (text == "do") return ActionType::Do;
  if (text == "get") return ActionType::Get;
  return tl::unexpected(fmt::format("unknown variant `{}`, expected `do` or `get`", text));
}

// --- Application classification -----------------------------------------------------

std::string debug(const AppAnalysisResult& result) {
  return fmt::format("AppAnalysisResult {{ name: {}, description: {}, tool_type: {} }}", shown(result.name),
                     shown(result.description), debug_name(result.tool_type));
}

std::string debug(const std::vector<AppAnalysisResult>& results) {
  std::string out = "[";
  for (const auto& result : results) {
    // The opening bracket is one character, so a longer text means that a result is already there
    // and a comma is due. An empty list gives "[]".
    if (out.size() > 1) out += ", ";
    out += debug(result);
  }
  return out + "]";
}

json::Json ToolSuggestion::to_json() const {
  // Starting from an explicit object makes a suggestion without parameters write {} and not null.
  json::Json params = json::Json::object();
  for (const auto& [k, v] : suggested_parameters) params[k] = v;
  json::Json out = json::Json::object();
  out["tool_name"] = tool_name;
  out["server_id"] = server_id;
  out["confidence"] = confidence;
  out["reasoning"] = reasoning;
  out["suggested_parameters"] = std::move(params);
  out["tool_type"] = std::string(to_string(tool_type));
  out["action_type"] = std::string(to_string(action_type));
  return out;
}

// Differs from `to_json` in quoting the texts and in using the capitalised names, such as Get for
// "get".
std::string ToolSuggestion::debug() const {
  json::Json params = json::Json::object();
  for (const auto& [k, v] : suggested_parameters) params[k] = v;
  return fmt::format(
      "ToolSuggestion {{ tool_name: {}, server_id: {}, confidence: {}, reasoning: {}, suggested_parameters: {}, "
      "tool_type: {}, action_type: {} }}",
      shown(tool_name), shown(server_id), confidence, shown(reasoning), json::dump_compact(params),
      debug_name(tool_type), debug_name(action_type));
}

json::Json AvailableToolInfo::to_json() const {
  json::Json out = json::Json::object();
  out["name"] = name;
  out["description"] = description;
  out["server_id"] = server_id;
  out["server_name"] = server_name;
  // Sorting makes the same schema give the same JSON, whatever key order the server sent.
  out["input_schema"] = json::with_sorted_keys(input_schema);
  // The key is written even without a schema, with null as its value, so a reader can rely on its
  // presence.
  out["output_schema"] = output_schema ? json::with_sorted_keys(*output_schema) : json::Json(nullptr);
  return out;
}

// Suggestions keep their order, and an empty list is written as [].
json::Json ToolAnalysisResponse::to_json() const {
  json::Json list = json::Json::array();
  for (const auto& s : suggestions) list.push_back(s.to_json());
  json::Json out = json::Json::object();
  out["suggestions"] = std::move(list);
  out["suggestion_summary"] = suggestion_summary;
  return out;
}

}  // namespace velkin::llm

namespace velkin::json {

tl::expected<llm::AttachedFile, Error> Decoder<llm::AttachedFile>::decode(const Value& v) {
  using T = llm::AttachedFile;
  // The record is built on the first call and then shared; initialising a local static is
  // thread-safe, and being const it can serve concurrent calls.
  static const auto record = Record<T>("struct AttachedFile").required("path", &T::path).required("name", &T::name);
  return record.read(v);
}

// Accepts two spellings of a value: the plain string "file", and an object with that name as its
// only key and null as its value, {"file": null}. An empty object, one with two members, or any
// other kind of value is a type error.
tl::expected<llm::ToolType, Error> Decoder<llm::ToolType>::decode(const Value& v) {
  if (v.kind() == Value::Kind::String) return llm::tool_type_from_text(v.as_string(), v.end());
  if (v.kind() == Value::Kind::Object && v.members().size() == 1) {
    const auto& member = v.members().front();
    // The name is checked before the value, so {"bogus": 1} reports the unknown name, placed at
    // the end of the key, and {"file": 1} reports the wrong value.
    auto type = llm::tool_type_from_text(member.key, member.key_end);
    if (!type) return type;
    if (!member.value.is_null()) return tl::unexpected(invalid_type(member.value, "unit variant"));
    return type;
  }
  return tl::unexpected(invalid_type(v, "enum ToolType"));
}

tl::expected<llm::AppAnalysisResult, Error> Decoder<llm::AppAnalysisResult>::decode(const Value& v) {
  using llm::AppAnalysisResult;
  // Each key is tied to its field by a member pointer, so a renamed JSON key is changed here and
  // the struct stays as it is.
  static const Record<AppAnalysisResult> record = Record<AppAnalysisResult>("struct AppAnalysisResult")
                                                      .required("name", &AppAnalysisResult::name)
                                                      .required("description", &AppAnalysisResult::description)
                                                      .required("tool_type", &AppAnalysisResult::tool_type);
  return record.read(v);
}

tl::expected<llm::AppAnalysisResponse, Error> Decoder<llm::AppAnalysisResponse>::decode(const Value& v) {
  using llm::AppAnalysisResponse;
  // The list is expected under the key "applications", not as a bare array at the top.
  static const Record<AppAnalysisResponse> record = Record<AppAnalysisResponse>("struct AppAnalysisResponse")
                                                        .required("applications", &AppAnalysisResponse::applications);
  return record.read(v);
}

}  // namespace velkin::json
