/*
 * Converts one model entry of the settings into the configuration the language-model service
 * takes. The provider tag is looked up in a table, then the entry's `config` object is read
 * through one of three small readers, according to whether a key is required, defaulted or
 * optional. Required keys are validated before the provider's struct is built, because their
 * reader has no error result of its own. A common function then adds the fields that do not depend
 * on the provider.
 */
#include "settings/llm_config.hpp"

#include <optional>

#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::settings {

namespace {

namespace key {
constexpr const char* kApiKey = "api_key";
constexpr const char* kBaseUrl = "base_url";
constexpr const char* kOrganization = "organization";
constexpr const char* kEndpoint = "endpoint";
constexpr const char* kDeploymentName = "deployment_name";
constexpr const char* kApiVersion = "api_version";
constexpr const char* kModel = "model";
constexpr const char* kAuthToken = "auth_token";
}  // namespace key

constexpr const char* kDefaultAzureApiVersion = "2024-02-01";
constexpr const char* kDefaultOllamaBaseUrl = "http://localhost:11434";
constexpr const char* kDefaultOllamaModel = "llama2";
constexpr const char* kDefaultWendrelModel = "velkin:mini";

enum class Provider { OpenAI, Azure, Ollama, Wendrel };

// Two display names are kept because Azure is "Azure OpenAI" in the log line but "Azure" in the
// format error; for the other rows both are the same.
struct ProviderNames {
  std::string_view tag;
  Provider provider;
  std::string_view in_log;     // "Creating <in_log> config for model: ..."
  std::string_view in_format;  // "Invalid configuration format for <in_format> model: ..."
};

// A new provider needs an enumerator, a row here and a case in the switch of build_from_settings.
constexpr ProviderNames kProviders[] = {
    {"openai", Provider::OpenAI, "OpenAI", "OpenAI"},
    {"azure", Provider::Azure, "Azure OpenAI", "Azure"},
    {"ollama", Provider::Ollama, "Ollama", "Ollama"},
    {"wendrel", Provider::Wendrel, "Wendrel", "Wendrel"},
};

// Optional key: a string, "" included, or nothing.
std::optional<std::string> optional_string(const json::Json& config, const char* name) {
  const auto it = config.find(name);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Defaulted key: a string as it is, anything else the fallback.
std::string string_or(const json::Json& config, const char* name, std::string fallback) {
  // Only an absent result is replaced: `"model": ""` stays "", while `"model": null` becomes the
  // fallback.
  return optional_string(config, name).value_or(std::move(fallback));
}

// Checked by validate_required_fields beforehand.
std::string required_string(const json::Json& config, const char* name) { return config.at(name).get<std::string>(); }

}  // namespace

tl::expected<llm::ModelConfig, std::string> LLMConfigBuilder::build_from_settings(
    const ModelConfig& entry, const InstallationSettings& installation) {
  LOG_DEBUG("Building LLM config for model: {} ({})", utils::clip_for_log(entry.name), utils::clip_for_log(entry.provider));

  const ProviderNames* names = nullptr;
  for (const auto& p : kProviders) {
    // The tags in the table are distinct, so running on after a match cannot change the result.
    if (p.tag == entry.provider) names = &p;
  }
  if (!names) {
    std::string error = "Unknown provider type: " + utils::clip_for_log(entry.provider);
    LOG_ERROR("{}", error);
    return tl::unexpected(std::move(error));
  }

  LOG_DEBUG("Creating {} config for model: {}", names->in_log, utils::clip_for_log(entry.name));
  const json::Json& config = entry.config;
  // This has to be tested before the switch: the Ollama and Wendrel cases validate no keys, so a
  // null or an array would otherwise pass there as a config with all defaults.
  if (!config.is_object()) {
    return tl::unexpected(
        std::string("Invalid configuration format for ").append(names->in_format).append(" model: ").append(utils::clip_for_log(entry.name)));
  }

  switch (names->provider) {
    case Provider::OpenAI: {
      // Must come before the struct is built, since required_string assumes a key that is present
      // and holds a string.
      if (auto ok = validate_required_fields(config, {key::kApiKey}, "OpenAI"); !ok) return tl::unexpected(ok.error());
      return create_base_model_config(entry, llm::OpenAIConfig{
                                                 required_string(config, key::kApiKey),
                                                 optional_string(config, key::kBaseUrl),
                                                 optional_string(config, key::kOrganization),
                                             });
    }
    case Provider::Azure: {
      // The list order decides the message: with both keys absent the error names "endpoint", not
      // "api_key".
      if (auto ok = validate_required_fields(config, {key::kEndpoint, key::kApiKey}, "Azure OpenAI"); !ok) {
        return tl::unexpected(ok.error());
      }
      return create_base_model_config(entry, llm::AzureConfig{
                                                 required_string(config, key::kEndpoint),
                                                 required_string(config, key::kApiKey),
                                                 string_or(config, key::kDeploymentName, entry.id),
                                                 string_or(config, key::kApiVersion, kDefaultAzureApiVersion),
                                             });
    }
    // Nothing is required here, so an empty `config` object builds a model with the local address,
    // "llama2" and no API key.
    case Provider::Ollama:
      return create_base_model_config(entry, llm::OllamaConfig{
                                                 string_or(config, key::kBaseUrl, kDefaultOllamaBaseUrl),
                                                 string_or(config, key::kModel, kDefaultOllamaModel),
                                                 optional_string(config, key::kApiKey),
                                             });
    case Provider::Wendrel: {
      std::string base_url = string_or(config, key::kBaseUrl, installation.wendrel_base_url);
      std::optional<std::string> token = optional_string(config, key::kAuthToken);
      // An `auth_token` of "" counts as given and stays empty, even at the installation's address;
      // only a missing or non-string one gets here.
      if (!token) {
        // An entry without its own `base_url` has just taken the installation's, so it matches.
        // The comparison is exact: the same address with a trailing slash counts as a different
        // one and gets no token.
        if (base_url == installation.wendrel_base_url) {
          token = installation.wendrel_auth_token;
        } else {
          LOG_DEBUG("Model {} has its own Wendrel address; the installation's token is not sent there",
                    utils::clip_for_log(entry.name));
          // Makes the optional hold an empty string, because `*token` is read below on every path.
          token.emplace();
        }
      }
      return create_base_model_config(entry, llm::WendrelConfig{
                                                 std::move(base_url),
                                                 string_or(config, key::kModel, kDefaultWendrelModel),
                                                 std::move(*token),
                                             });
    }
  }
  // Reached only if an enumerator has no case above; the cases listed all return.
  return tl::unexpected("Unknown provider type: " + utils::clip_for_log(entry.provider));
}

tl::expected<void, std::string> LLMConfigBuilder::validate_required_fields(const json::Json& config_object,
                                                                           const std::vector<std::string>& required,
                                                                           std::string_view provider_name) {
  const std::string provider(provider_name);
  for (const auto& name : required) {
    const auto it = config_object.find(name);
    if (it == config_object.end()) return tl::unexpected(provider + " configuration missing required field: " + name);
    if (!it->is_string()) return tl::unexpected(provider + " configuration field '" + name + "' must be a string");
    // Reading the value by reference is valid only after the string check above. Only the empty
    // string is refused; a value of one space passes.
    if (it->get_ref<const std::string&>().empty()) {
      return tl::unexpected(provider + " configuration missing or empty field: " + name);
    }
  }
  return {};
}

llm::ModelConfig LLMConfigBuilder::create_base_model_config(const ModelConfig& entry, llm::ProviderConfig provider) {
  // The fallbacks apply only where the entry has no value, so a temperature of 0 stays 0 and does
  // not become 0.3.
  return llm::ModelConfig{
      .id = entry.id,
      .name = entry.name,
      .provider = std::move(provider),
      .temperature = entry.temperature.value_or(kDefaultTemperature),
      .max_tokens = entry.max_tokens.value_or(kDefaultMaxTokens),
      .metadata = entry.metadata,
      .enabled = entry.enabled,
      .is_default = entry.is_default,
  };
}

}  // namespace velkin::settings
