#pragma once
// Turns a model entry of the settings document into the language-model service's model
// configuration. The only code that knows the provider tags ("openai", "azure",
// "ollama", "wendrel"), the snake_case keys of each provider's `config` object, which of
// them are required and what a missing one becomes.
//
// Value rules for the keys of `config` (matched exactly, case included; other keys are
// ignored; no value is trimmed or checked for form):
// - required: present, a JSON string, not empty; checked before anything is built.
// - defaulted: a JSON string is taken as it is, "" included; anything else (missing,
//   null, a number, ...) takes the default.
// - optional: a JSON string, "" included, gives the field; anything else leaves it absent.
//
//   openai  api_key (required), base_url, organization (optional)
//   azure   endpoint, api_key (required), deployment_name (defaulted: the entry's id),
//           api_version (defaulted: "2024-02-01")
//   ollama  base_url (defaulted: "http://localhost:11434"), model (defaulted: "llama2"),
//           api_key (optional)
//   wendrel base_url (defaulted: the installation's address), model (defaulted:
//           "velkin:mini"), auth_token (defaulted: see below)
//
// Wendrel's token: the installation's default token goes only to the installation's
// default address. An entry whose `base_url` is a string other than that address and
// whose `auth_token` is not a string gets the empty token, so the built-in credential
// never reaches an address the user typed.
//
// Stateless and lock-free: any number of builds may run at once, on any thread. The
// entry is only read. Only an unknown provider tag is logged as an error; callers log
// the other failures with the entry's name.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "llm/types.hpp"
#include "settings/installation.hpp"
#include "settings/types.hpp"

namespace velkin::settings {

class LLMConfigBuilder {
 public:
  static constexpr std::string_view kLogTarget = "velkin_lib::settings::llm_config";

  static constexpr float kDefaultTemperature = 0.3f;
  static constexpr std::uint32_t kDefaultMaxTokens = 4000;

  // The built model, or one of these texts:
  //   "Unknown provider type: <provider>"                (tags compare byte for byte)
  //   "Invalid configuration format for <P> model: <name>" (`config` not an object;
  //                                                      P: OpenAI, Azure, Ollama, Wendrel)
  //   the texts of `validate_required_fields`
  // Names and tags in these texts are cut to a readable length. Wendrel's defaults come
  // from `installation`, the shared state the set-up hook registers.
  static tl::expected<llm::ModelConfig, std::string> build_from_settings(const ModelConfig& entry,
                                                                         const InstallationSettings& installation);

  // Checks `required` in order; the first key that fails decides:
  //   "<provider_name> configuration missing required field: <key>"   (absent)
  //   "<provider_name> configuration field '<key>' must be a string"  (not a string)
  //   "<provider_name> configuration missing or empty field: <key>"   (the empty string)
  // A `config_object` that is not an object has no keys.
  static tl::expected<void, std::string> validate_required_fields(const json::Json& config_object,
                                                                  const std::vector<std::string>& required,
                                                                  std::string_view provider_name);

  // Copies id, name, metadata, enabled and is_default and attaches `provider`;
  // temperature and max_tokens are the entry's, or 0.3 and 4000 when it has none.
  static llm::ModelConfig create_base_model_config(const ModelConfig& entry, llm::ProviderConfig provider);
};

}  // namespace velkin::settings
