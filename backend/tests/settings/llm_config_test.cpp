/*
 * Checks how a stored model entry and the installation settings become a typed provider
 * configuration, and how the installation settings themselves are read. Most tests are tables: a
 * row's JSON is wrapped in a fixed entry, handed to the builder, and the resulting provider or
 * exact error text is compared. Later tests call the required-field check and the installation
 * parser and loader directly. The installation settings are passed in as an argument, so rows
 * share nothing but constants.
 */
#include "settings/llm_config.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velkin::llm {

// Failure messages show every field, credentials included: these are test values.
static std::string shown(const std::optional<std::string>& v) { return v ? '"' + *v + '"' : "absent"; }
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the config types. An absent value prints as absent and an empty one as "", a
// difference many rows turn on.
static void PrintTo(const OpenAIConfig& c, std::ostream* os) {
  *os << "OpenAI{" << shown(c.api_key) << ", " << shown(c.base_url) << ", " << shown(c.organization) << "}";
}
static void PrintTo(const AzureConfig& c, std::ostream* os) {
  *os << "Azure{" << shown(c.endpoint) << ", " << shown(c.api_key) << ", " << shown(c.deployment_name) << ", "
      << shown(c.api_version) << "}";
}
static void PrintTo(const OllamaConfig& c, std::ostream* os) {
  *os << "Ollama{" << shown(c.base_url) << ", " << shown(c.model) << ", " << shown(c.api_key) << "}";
}
static void PrintTo(const WendrelConfig& c, std::ostream* os) {
  *os << "Wendrel{" << shown(c.base_url) << ", " << shown(c.model) << ", " << shown(c.auth_token) << "}";
}

}  // namespace velkin::llm

namespace velkin::settings {
namespace {

using llm::AzureConfig;
using llm::OllamaConfig;
using llm::OpenAIConfig;
using llm::ProviderConfig;
using llm::WendrelConfig;

// Both values are non-empty, so a row can tell an installation default from a blank. The address
// is also spelled out inside some JSON rows below; change them together.
const InstallationSettings kInstallation{"https://hosted.test", "install-token-quzlavem-7391"};

Json j(std::string_view text) { return Json::parse(text); }

// Lets a row hold an expected error in the same member where other rows hold a config.
tl::unexpected<std::string> err(std::string text) { return tl::unexpected(std::move(text)); }

// The fixed id and name show up in expected results: "work-1" is the fallback Azure deployment and
// "Work model" appears in the format error. Temperature, token limit and metadata are left for the
// caller to set.
ModelConfig entry(std::string provider, Json config) {
  ModelConfig e;
  e.id = "work-1";
  e.name = "Work model";
  e.provider = std::move(provider);
  e.enabled = true;
  e.config = std::move(config);
  return e;
}

// One table row: the provider tag and its JSON go in, and either a finished config or the full
// error text must come out.
struct ProviderCase {
  std::string label;
  std::string provider;
  Json config;
  tl::expected<ProviderConfig, std::string> expected;
};

void check_provider_cases(const std::vector<ProviderCase>& cases, const InstallationSettings& installation) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto built = LLMConfigBuilder::build_from_settings(entry(c.provider, c.config), installation);
    // Both sides must agree on success before either is dereferenced. A mismatch returns from this
    // helper, skipping the remaining rows, while a wrong value below just marks its row as failed.
    // The message prints whichever half the result holds.
    ASSERT_EQ(built.has_value(), c.expected.has_value())
        << (built ? testing::PrintToString(built->provider) : built.error());
    if (built) {
      EXPECT_EQ(built->provider, *c.expected);
    } else {
      EXPECT_EQ(built.error(), c.expected.error());
    }
  }
}

// Tags are matched without case folding or trimming. The capitalised rows carry otherwise usable
// configs, so the tag alone causes the error, which repeats it unchanged, trailing blank included.
TEST(LLMConfigBuilder, ProviderTagsAreExact) {
  check_provider_cases(
      {
          {"capitalised openai", "OpenAI", j(R"({"api_key": "k"})"), err("Unknown provider type: OpenAI")},
          {"capitalised azure", "Azure", j(R"({"endpoint": "e", "api_key": "k"})"), err("Unknown provider type: Azure")},
          {"empty tag", "", j("{}"), err("Unknown provider type: ")},
          {"trailing blank", "ollama ", j("{}"), err("Unknown provider type: ollama ")},
      },
      kInstallation);
}

TEST(LLMConfigBuilder, ConfigMustBeAnObjectForEveryProvider) {
  std::vector<ProviderCase> cases;
  // Pairs the tag with the spelling used in the error message.
  const std::vector<std::pair<std::string, std::string>> providers = {
      {"openai", "OpenAI"}, {"azure", "Azure"}, {"ollama", "Ollama"}, {"wendrel", "Wendrel"}};
  for (const auto& [tag, shown] : providers) {
    // Each value is valid JSON but not an object. Four providers times four values gives 16 rows.
    // Null is not taken as an empty config, which matters for the providers that accept {}.
    for (const char* config : {"null", R"("text")", "[1, 2]", "7"}) {
      cases.push_back({tag + " with config " + config, tag, j(config),
                       err("Invalid configuration format for " + shown + " model: Work model")});
    }
  }
  check_provider_cases(cases, kInstallation);
}

// A required key fails in three distinct ways: absent, not a string (null included), or empty.
// Blanks count as content, so "  " passes unchanged. Optional keys are lenient: null or a wrong
// type becomes absent, while "" stays present.
TEST(LLMConfigBuilder, OpenAI) {
  check_provider_cases(
      {
          {"empty config", "openai", j("{}"), err("OpenAI configuration missing required field: api_key")},
          {"api_key a number", "openai", j(R"({"api_key": 5})"),
           err("OpenAI configuration field 'api_key' must be a string")},
          {"api_key null", "openai", j(R"({"api_key": null})"),
           err("OpenAI configuration field 'api_key' must be a string")},
          {"api_key empty", "openai", j(R"({"api_key": ""})"),
           err("OpenAI configuration missing or empty field: api_key")},
          {"camelCase key is not the key", "openai", j(R"({"apiKey": "sk-1"})"),
           err("OpenAI configuration missing required field: api_key")},
          {"blank api_key is kept untrimmed", "openai", j(R"({"api_key": "  "})"),
           OpenAIConfig{"  ", std::nullopt, std::nullopt}},
          {"every key, others ignored", "openai",
           j(R"({"api_key": "sk-1", "base_url": "https://proxy.test/v1", "organization": "org-7", "baseUrl": "x"})"),
           OpenAIConfig{"sk-1", "https://proxy.test/v1", "org-7"}},
          {"empty optionals are present", "openai", j(R"({"api_key": "sk-1", "base_url": "", "organization": ""})"),
           OpenAIConfig{"sk-1", "", ""}},
          {"null optionals are absent", "openai",
           j(R"({"api_key": "sk-1", "base_url": null, "organization": null})"),
           OpenAIConfig{"sk-1", std::nullopt, std::nullopt}},
          {"non-string optionals are absent", "openai",
           j(R"({"api_key": "sk-1", "base_url": 80, "organization": {"id": "o"}})"),
           OpenAIConfig{"sk-1", std::nullopt, std::nullopt}},
      },
      kInstallation);
}

// The endpoint is checked before the api_key, so when both are bad only the endpoint is reported.
// The two remaining keys fall back when missing or not a string: deployment_name to the entry's
// id, api_version to a fixed version. An empty string is still a string, so deployment_name "" is
// kept and does not become "work-1".
TEST(LLMConfigBuilder, Azure) {
  check_provider_cases(
      {
          {"no endpoint, empty api_key: endpoint decides", "azure", j(R"({"api_key": ""})"),
           err("Azure OpenAI configuration missing required field: endpoint")},
          {"empty endpoint, no api_key: endpoint decides", "azure", j(R"({"endpoint": ""})"),
           err("Azure OpenAI configuration missing or empty field: endpoint")},
          {"endpoint a number", "azure", j(R"({"endpoint": 443, "api_key": "k"})"),
           err("Azure OpenAI configuration field 'endpoint' must be a string")},
          {"no api_key", "azure", j(R"({"endpoint": "https://res.test"})"),
           err("Azure OpenAI configuration missing required field: api_key")},
          {"api_key an array", "azure", j(R"({"endpoint": "https://res.test", "api_key": []})"),
           err("Azure OpenAI configuration field 'api_key' must be a string")},
          {"defaults: deployment is the id, fixed api version", "azure",
           j(R"({"endpoint": "https://res.test", "api_key": "k"})"),
           AzureConfig{"https://res.test", "k", "work-1", "2024-02-01"}},
          {"every key given", "azure",
           j(R"({"endpoint": "https://res.test", "api_key": "k", "deployment_name": "prod", "api_version": "2025-01-01"})"),
           AzureConfig{"https://res.test", "k", "prod", "2025-01-01"}},
          {"empty deployment_name is kept", "azure",
           j(R"({"endpoint": "https://res.test", "api_key": "k", "deployment_name": ""})"),
           AzureConfig{"https://res.test", "k", "", "2024-02-01"}},
          {"deployment_name a number takes the id", "azure",
           j(R"({"endpoint": "https://res.test", "api_key": "k", "deployment_name": 3})"),
           AzureConfig{"https://res.test", "k", "work-1", "2024-02-01"}},
          {"api_version null takes the default", "azure",
           j(R"({"endpoint": "https://res.test", "api_key": "k", "api_version": null})"),
           AzureConfig{"https://res.test", "k", "work-1", "2024-02-01"}},
      },
      kInstallation);
}

// No key is required, so {} builds. A value of the wrong type falls back like a missing one;
// api_key has no default and stays absent.
TEST(LLMConfigBuilder, Ollama) {
  check_provider_cases(
      {
          {"empty config", "ollama", j("{}"), OllamaConfig{"http://localhost:11434", "llama2", std::nullopt}},
          {"empty base_url is kept", "ollama", j(R"({"base_url": ""})"), OllamaConfig{"", "llama2", std::nullopt}},
          {"every key given", "ollama", j(R"({"base_url": "http://gpu.lan:8080", "model": "qwen", "api_key": "ok"})"),
           OllamaConfig{"http://gpu.lan:8080", "qwen", "ok"}},
          {"non-string values default or stay absent", "ollama",
           j(R"({"base_url": true, "model": 2, "api_key": 5})"),
           OllamaConfig{"http://localhost:11434", "llama2", std::nullopt}},
      },
      kInstallation);
}

TEST(LLMConfigBuilder, Wendrel) {
  const std::string url = kInstallation.wendrel_base_url;
  const std::string token = kInstallation.wendrel_auth_token;
  check_provider_cases(
      {
          {"empty config takes the installation's address and token", "wendrel", j("{}"),
           WendrelConfig{url, "velkin:mini", token}},
          {"auth_token a number takes the default token", "wendrel", j(R"({"auth_token": 5})"),
           WendrelConfig{url, "velkin:mini", token}},
          {"empty auth_token is kept", "wendrel", j(R"({"auth_token": ""})"), WendrelConfig{url, "velkin:mini", ""}},
          {"own token and model", "wendrel", j(R"({"auth_token": "mine", "model": "velkin:max"})"),
           WendrelConfig{url, "velkin:max", "mine"}},
          {"base_url null is the default address", "wendrel", j(R"({"base_url": null})"),
           WendrelConfig{url, "velkin:mini", token}},
          {"base_url spelling out the default address keeps the token", "wendrel",
           j(R"({"base_url": "https://hosted.test"})"), WendrelConfig{url, "velkin:mini", token}},
          {"own address without token: the default token is withheld", "wendrel",
           j(R"({"base_url": "https://elsewhere.test"})"), WendrelConfig{"https://elsewhere.test", "velkin:mini", ""}},
          {"own address with a non-string token: withheld too", "wendrel",
           j(R"({"base_url": "https://elsewhere.test", "auth_token": null})"),
           WendrelConfig{"https://elsewhere.test", "velkin:mini", ""}},
          {"the default address with a trailing slash is another address", "wendrel",
           j(R"({"base_url": "https://hosted.test/"})"), WendrelConfig{"https://hosted.test/", "velkin:mini", ""}},
          {"empty address is another address", "wendrel", j(R"({"base_url": ""})"),
           WendrelConfig{"", "velkin:mini", ""}},
          {"own address with own token", "wendrel", j(R"({"base_url": "https://elsewhere.test", "auth_token": "t"})"),
           WendrelConfig{"https://elsewhere.test", "velkin:mini", "t"}},
      },
      kInstallation);
}

// Blank installation settings are no error: address and token come out empty, and the model
// default still applies.
TEST(LLMConfigBuilder, WendrelWithoutInstallationSettings) {
  check_provider_cases({{"empty config", "wendrel", j("{}"), WendrelConfig{"", "velkin:mini", ""}}},
                       InstallationSettings{});
}

// Inputs as optionals next to the plain values they must resolve to, so a row can separate "not
// given" from zero.
struct BaseCase {
  std::string label;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  bool enabled;
  std::optional<bool> is_default;
  float want_temperature;
  std::uint32_t want_max_tokens;
};

// Defaults fill in only what is unset: an unset temperature becomes 0.3 and an unset limit 4000,
// but a given 0 stays 0. Enabled is copied and does not gate building, and an unset is_default
// stays unset instead of turning into false.
TEST(LLMConfigBuilder, CopiesTheEntryAndFillsSamplingDefaults) {
  const std::vector<BaseCase> cases = {
      {"no temperature or max tokens", std::nullopt, std::nullopt, true, std::nullopt, 0.3f, 4000},
      {"zeros stay zeros", 0.0f, 0u, true, true, 0.0f, 0},
      {"given values stay", 1.25f, 512u, true, false, 1.25f, 512},
      {"a disabled entry builds alike", std::nullopt, std::nullopt, false, std::nullopt, 0.3f, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ModelConfig e = entry("ollama", j("{}"));
    e.temperature = c.temperature;
    e.max_tokens = c.max_tokens;
    e.enabled = c.enabled;
    e.is_default = c.is_default;
    // Nested values with a null inside show that metadata passes through unchanged, without
    // flattening or dropping nulls.
    e.metadata = {{"team", "core"}, {"tags", j(R"(["a", {"b": null}])")}};

    const auto built = LLMConfigBuilder::build_from_settings(e, kInstallation);
    ASSERT_TRUE(built) << built.error();
    // Comparing a whole config also catches a field that was copied wrongly or forgotten.
    // Designated initialisers must follow the declaration order of the struct's members.
    const llm::ModelConfig want{
        .id = "work-1",
        .name = "Work model",
        .provider = OllamaConfig{"http://localhost:11434", "llama2", std::nullopt},
        .temperature = c.want_temperature,
        .max_tokens = c.want_max_tokens,
        .metadata = e.metadata,
        .enabled = c.enabled,
        .is_default = c.is_default,
    };
    EXPECT_EQ(*built, want) << built->debug();
  }
}

// Keys are checked in the order of the list and the first failure ends the check. With {"a": 1}
// and the list b, a, the missing b is reported and the wrong type of a never comes up. A
// non-object gives a missing-field error here, because the format error belongs to
// build_from_settings. The last argument is the prefix of the message.
TEST(LLMConfigBuilder, FirstFailingRequiredKeyDecides) {
  struct Case {
    std::string label;
    Json config;
    std::vector<std::string> required;
    std::optional<std::string> error;  // none: passes
  };
  const std::vector<Case> cases = {
      {"all present", j(R"({"a": "1", "b": " "})"), {"a", "b"}, std::nullopt},
      {"no keys required", j("{}"), {}, std::nullopt},
      {"later key not looked at", j(R"({"a": 1})"), {"b", "a"}, "P configuration missing required field: b"},
      {"order of the list, not of the object", j(R"({"b": "", "a": false})"), {"a", "b"},
       "P configuration field 'a' must be a string"},
      {"a non-object has no keys", j(R"("a")"), {"a"}, "P configuration missing required field: a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = LLMConfigBuilder::validate_required_fields(c.config, c.required, "P");
    // Success maps to nullopt, so one comparison covers passing and failing rows.
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error()), c.error);
  }
}

// Parsing has no error result; whatever can't be read comes back as an empty string. The values
// are judged separately, so a numeric token does not cost the address. Text that is not complete
// JSON yields nothing at all, even where the address stands before the break. Key names must match
// exactly.
TEST(InstallationSettings, ParseKeepsWhatItCanRead) {
  struct Case {
    std::string label;
    std::string text;
    InstallationSettings expected;
  };
  const std::vector<Case> cases = {
      {"both values, other keys ignored",
       R"({"wendrelBaseUrl": "https://hosted.test", "wendrelAuthToken": "t-1", "other": 1})",
       {"https://hosted.test", "t-1"}},
      {"token missing", R"({"wendrelBaseUrl": "https://hosted.test"})", {"https://hosted.test", ""}},
      {"token not a string", R"({"wendrelBaseUrl": "https://hosted.test", "wendrelAuthToken": 7391})",
       {"https://hosted.test", ""}},
      {"keys in another case", R"({"WendrelBaseUrl": "u", "wendrel_auth_token": "t"})", {}},
      {"not JSON", R"({"wendrelBaseUrl": "https://hosted.test",)", {}},
      {"not an object", R"(["https://hosted.test"])", {}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(InstallationSettings::parse(c.text), c.expected);
  }
}

TEST(InstallationSettings, LoadReadsTheFileAndToleratesItsAbsence) {
  const std::filesystem::path dir = testing::TempDir();
  const auto file = dir / "llm_config_test_installation.json";
  {
    // The block closes the stream, which flushes the text before load opens the file. Truncating
    // replaces what an earlier run may have left under this fixed name.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << R"({"wendrelBaseUrl": "https://hosted.test", "wendrelAuthToken": "t-1"})";
  }
  EXPECT_EQ(InstallationSettings::load(file), (InstallationSettings{"https://hosted.test", "t-1"}));
  // Needed twice over: the next check wants the file gone, and mkfifo fails if the name is still
  // taken.
  std::filesystem::remove(file);
  EXPECT_EQ(InstallationSettings::load(file), InstallationSettings{});
  // A FIFO in its place is not waited on (nobody writes to it).
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, so a loader that did this
  // would hang the test here instead of failing it.
  EXPECT_EQ(InstallationSettings::load(file), InstallationSettings{});
  // A FIFO left behind would block the next run, whose opening for writing would wait for a
  // reader.
  std::filesystem::remove(file);
}

// The file shipped beside the executable: a misspelt key would leave Wendrel without defaults.
TEST(InstallationSettings, ShippedFileHasBothValues) {
  // The path is a macro that must be defined for the build. Since load tolerates an absent file, a
  // wrong path shows up as empty values in the checks below, not as a load error.
  const auto shipped = InstallationSettings::load(VELKIN_INSTALLATION_JSON);
  EXPECT_EQ(shipped.wendrel_base_url, "https://api.wendrel.ai");
  // Checks only the length, so a replacement of another length needs a change here.
  EXPECT_EQ(shipped.wendrel_auth_token.size(), 30u);
}

}  // namespace
}  // namespace velkin::settings
