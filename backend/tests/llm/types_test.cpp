/*
 * These tests fix the text forms of the LLM data types: what is written to JSON, what is accepted
 * back, and what the debug form shows. Tables of cases go through small helpers that decode a text
 * and hand back either the value or the error, and the error texts are compared word for word.
 * Enum reading is strict, while records accept both an object and a positional array. Debug forms
 * replace credentials with "***". The cases share no mutable state, so the tests can run in any
 * order.
 */
#include "llm/types.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <utility>

#include "utils/json/write.hpp"

namespace velkin::llm {
namespace {

// Leaves temperature, max_tokens, metadata, enabled and is_default at their defaults, so a test
// sets only the fields it is about.
ModelConfig model(ProviderConfig provider) {
  ModelConfig m;
  m.id = "m1";
  m.name = "gpt-4o";
  m.provider = std::move(provider);
  return m;
}

// `type` is a view, which is fine here because the rows fill it from string literals that live as
// long as the program.
struct ProviderCase {
  std::string label;
  ProviderConfig provider;
  std::string_view type;
  std::string model_name;
};

TEST(ModelConfig, ProviderTypeAndModelNameFollowTheVariant) {
  // Only OpenAI takes the model from the entry's own name, "gpt-4o" in each row. The other rows
  // have the same entry name but expect the value from their provider configuration, so a lookup
  // that fell back to the entry name would fail them.
  const std::vector<ProviderCase> cases = {
      {"openai names the model by the entry's name, whatever else it holds",
       OpenAIConfig{"sk-1", "https://proxy.test/v1", "org-7"}, "openai", "gpt-4o"},
      {"openai without base_url or organization", OpenAIConfig{"sk-1", std::nullopt, std::nullopt}, "openai",
       "gpt-4o"},
      {"azure names the deployment, not the endpoint",
       AzureConfig{"https://res.openai.azure.com", "k", "prod-deploy", "2024-02-01"}, "azure", "prod-deploy"},
      {"ollama without api_key", OllamaConfig{"http://localhost:11434", "llama3", std::nullopt}, "ollama", "llama3"},
      {"wendrel", WendrelConfig{"https://hosted.test", "velkin:mini", "tok"}, "wendrel", "velkin:mini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ModelConfig m = model(c.provider);
    // The member and the free function must agree, because code holding only a ProviderConfig uses
    // the latter.
    EXPECT_EQ(m.provider_type(), c.type);
    EXPECT_EQ(provider_type(c.provider), c.type);
    EXPECT_EQ(m.model_name(), c.model_name);
  }
}

struct DebugCase {
  std::string label;
  ProviderConfig provider;
  std::string expected;
};

// A credential is hidden by its value but not by its presence: an optional key shows Some("***")
// or None, and an empty token stays "". A log reader can thus tell a missing key from a configured
// one.
TEST(ModelConfig, DebugFormHidesCredentials) {
  // Each secret is a non-empty text that would be visible if its field were printed plainly. URLs,
  // deployment names and versions are expected in full.
  const std::vector<DebugCase> cases = {
      {"openai", OpenAIConfig{"sk-secret", "https://proxy.test", std::nullopt},
       R"(OpenAI { api_key: "***", base_url: Some("https://proxy.test"), organization: None })"},
      {"azure", AzureConfig{"https://res.test", "az-secret", "dep", "2024-02-01"},
       R"(Azure { endpoint: "https://res.test", api_key: "***", deployment_name: "dep", api_version: "2024-02-01" })"},
      {"ollama with a key", OllamaConfig{"http://localhost:11434", "llama2", "ol-secret"},
       R"(Ollama { base_url: "http://localhost:11434", model: "llama2", api_key: Some("***") })"},
      {"ollama without a key", OllamaConfig{"http://h", "m", std::nullopt},
       R"(Ollama { base_url: "http://h", model: "m", api_key: None })"},
      {"wendrel", WendrelConfig{"https://hosted.test", "velkin:mini", "quzlavem-pi-pi-brov-gimel-7391"},
       R"(Wendrel { base_url: "https://hosted.test", model: "velkin:mini", auth_token: "***" })"},
      {"an empty token has nothing to hide", WendrelConfig{"https://mine.test", "m", ""},
       R"(Wendrel { base_url: "https://mine.test", model: "m", auth_token: "" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(debug(c.provider), c.expected);
  }
}

TEST(ModelConfig, DebugFormShowsEveryFieldButSecretMetadata) {
  ModelConfig m = model(OpenAIConfig{"sk-secret", std::nullopt, std::nullopt});
  // The field is a float. Widened to double, 0.3f would print as 0.30000001192..., so the expected
  // Some(0.3) also checks that it is formatted at float precision.
  m.temperature = 0.3f;
  m.max_tokens = 4000;
  // The secret is recognised by its key, since nothing in the value marks it: proxyToken is masked
  // and team is shown. The keys are given in one order and expected sorted, with proxyToken first.
  m.metadata = {{"team", "core"}, {"proxyToken", "meta-secret"}};
  m.enabled = true;
  // is_default was never set and still appears, as None. Unset fields are written out, not
  // skipped.
  EXPECT_EQ(m.debug(),
            R"(ModelConfig { id: "m1", name: "gpt-4o", provider: OpenAI { api_key: "***", base_url: None, )"
            R"(organization: None }, temperature: Some(0.3), max_tokens: Some(4000), )"
            R"(metadata: {"proxyToken":"***","team":"core"}, enabled: true, is_default: None })");
}

// Rows must follow the numbering of the enum, because the test below compares each position with
// the value's number. The array's length is tied to kToolTypeCount: a surplus row does not
// compile, and a missing one leaves an empty entry at the end that fails the test.
constexpr std::array<std::pair<ToolType, std::string_view>, kToolTypeCount> kToolTypes = {{
    {ToolType::File, "file"},         {ToolType::Data, "data"},       {ToolType::Communication, "communication"},
    {ToolType::System, "system"},     {ToolType::Search, "search"},   {ToolType::Create, "create"},
    {ToolType::Modify, "modify"},     {ToolType::Monitor, "monitor"}, {ToolType::Network, "network"},
    {ToolType::Database, "database"}, {ToolType::Text, "text"},       {ToolType::Media, "media"},
    {ToolType::Code, "code"},         {ToolType::Security, "security"}, {ToolType::Education, "education"},
    {ToolType::Utility, "utility"},   {ToolType::Automation, "automation"}, {ToolType::Other, "other"},
    {ToolType::Unknown, "unknown"},
}};

// Parsing and decoding are kept apart so that the returned error always concerns the enum. Callers
// must pass valid JSON.
tl::expected<ToolType, json::Error> read_tool_type(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return json::decode<ToolType>(*value);
}

TEST(ToolType, EveryValueWritesItsTextAndReadsBack) {
  for (std::size_t i = 0; i < kToolTypes.size(); ++i) {
    const auto [type, text] = kToolTypes[i];
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(static_cast<std::size_t>(type), i);  // the position is the value's number
    EXPECT_EQ(to_string(type), text);
    const std::string debug(debug_name(type));
    // The debug name is the JSON text with a capital first letter. The loop compares only length
    // and first letter; the full spelling is checked for one value after the loop.
    EXPECT_EQ(debug.size(), text.size());
    // `std::toupper` is defined only for values an unsigned char can hold and for EOF, which is
    // why the character is cast first.
    EXPECT_EQ(debug[0], std::toupper(static_cast<unsigned char>(text[0])));
    // Comparing the result with a plain value is true only if it holds a value and that value is
    // equal, so a failed read fails here too.
    EXPECT_EQ(read_tool_type("\"" + std::string(text) + "\""), type);
  }
  EXPECT_EQ(debug_name(ToolType::Communication), "Communication");
}

// An unknown text is an error, not `Other` or `Unknown`; those two are read only from their own
// names. Letter case and surrounding spaces count.
TEST(ToolType, ReadingIsStrictAndHasNoFallback) {
  // The message lists the names in the order of the enum, so a new value changes this text as well
  // as the table above.
  const std::string all =
      "expected one of `file`, `data`, `communication`, `system`, `search`, `create`, `modify`, `monitor`, "
      "`network`, `database`, `text`, `media`, `code`, `security`, `education`, `utility`, `automation`, "
      "`other`, `unknown`";
  struct Case {
    std::string json;
    std::string error;
  };
  // Besides a plain string, a variant may be written as an object with one key and a null payload.
  // The last rows mark the limits of that form: the key is matched as strictly as the string, two
  // keys are rejected as a map, and a payload of 1 is rejected as not being a unit.
  const std::vector<Case> cases = {
      {R"("File")", "unknown variant `File`, " + all},
      {R"("MEDIA")", "unknown variant `MEDIA`, " + all},
      {R"(" file")", "unknown variant ` file`, " + all},
      {R"("")", "unknown variant ``, " + all},
      {R"("browser")", "unknown variant `browser`, " + all},
      {R"({"Media": null})", "unknown variant `Media`, " + all},
      {"3", "invalid type: integer `3`, expected enum ToolType"},
      {"null", "invalid type: null, expected enum ToolType"},
      {R"(["media"])", "invalid type: sequence, expected enum ToolType"},
      {R"({"media": null, "text": null})", "invalid type: map, expected enum ToolType"},
      {R"({"media": 1})", "invalid type: integer `1`, expected unit variant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_tool_type(c.json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.error);
  }
  // The accepted object form, as the counterpart to the rejected ones.
  EXPECT_EQ(read_tool_type(R"({"media": null})"), ToolType::Media);
}

TEST(ActionType, ReadsExactlyDoAndGet) {
  EXPECT_EQ(parse_action_type("do"), ActionType::Do);
  EXPECT_EQ(parse_action_type("get"), ActionType::Get);
  // Covers wrong letter case for both names, an empty text and an unrelated word. The error here
  // is a plain string, so it is compared without going through `message()`.
  for (std::string_view bad : {"Do", "GET", "", "run"}) {
    auto read = parse_action_type(bad);
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_EQ(read.error(), "unknown variant `" + std::string(bad) + "`, expected `do` or `get`");
  }
  EXPECT_EQ(to_string(ActionType::Get), "get");
  EXPECT_EQ(debug_name(ActionType::Do), "Do");
}

// --- Application classification -----------------------------------------------------

tl::expected<AppAnalysisResponse, std::string> read_app_analysis(std::string_view text) {
  // Decodes straight from text and reduces the error to its message, which carries no position.
  // The AttachedFile test below uses `to_string()` on the same kind of error to check line and
  // column.
  auto read = json::decode_text<AppAnalysisResponse>(text);
  if (!read) return tl::unexpected(read.error().message());
  return std::move(*read);
}

TEST(AppAnalysisResponse, ReadsTheObjectAndTheArrayForms) {
  const AppAnalysisResult notes{"Notes", "Keeps notes.", ToolType::Text};
  // The spaces and the line break around the description must survive. In the JSON rows below the
  // break is written as the escape \n, since they are raw strings, and decoding turns it into the
  // character expected here.
  const AppAnalysisResult mail{"Mail", " Sends mail \n", ToolType::Communication};
  // Records may also be arrays with the fields in declaration order. In the last row the outer
  // array is the response, the next one its applications field, and the innermost one a single
  // result with name, description and type.
  const std::vector<std::pair<std::string, std::vector<AppAnalysisResult>>> cases = {
      {R"({"applications": [{"name": "Notes", "description": "Keeps notes.", "tool_type": "text"}]})", {notes}},
      {R"({"applications": []})", {}},
      // Keys in any order, unknown ones ignored (at both levels); descriptions untouched.
      {R"({"note": 1, "applications": [{"tool_type": "communication", "extra": [1], "description": " Sends mail \n",
           "name": "Mail"}]})",
       {mail}},
      {R"({"applications": [["Notes", "Keeps notes.", "text"], ["Mail", " Sends mail \n", "communication"]]})",
       {notes, mail}},
      {R"([[["Notes", "Keeps notes.", "text"]]])", {notes}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto read = read_app_analysis(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->applications, expected);
  }
}

TEST(AppAnalysisResponse, AnythingElseDoesNotRead) {
  // Strictness differs by kind of mistake. Unknown keys were ignored in the test above, but a
  // repeated known key, a missing one, or a null where text belongs stops the read. In the array
  // form a missing field shows up as a wrong length: two elements where three are expected.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "missing field `applications`"},
      {R"({"applications": [], "applications": []})", "duplicate field `applications`"},
      {R"({"applications": {}})", "invalid type: map, expected a sequence"},
      {R"("applications")", R"(invalid type: string "applications", expected struct AppAnalysisResponse)"},
      {R"({"applications": [{"name": "Notes", "description": "d"}]})", "missing field `tool_type`"},
      {R"({"applications": [{"name": "N", "name": "N", "description": "d", "tool_type": "text"}]})",
       "duplicate field `name`"},
      {R"({"applications": [{"name": 7, "description": "d", "tool_type": "text"}]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"applications": [{"name": "N", "description": null, "tool_type": "text"}]})",
       "invalid type: null, expected a string"},
      {R"({"applications": [{"name": "N", "description": "d", "tool_type": "Text"}]})",
       "unknown variant `Text`, expected one of `file`, `data`, `communication`, `system`, `search`, `create`, "
       "`modify`, `monitor`, `network`, `database`, `text`, `media`, `code`, `security`, `education`, `utility`, "
       "`automation`, `other`, `unknown`"},
      {R"({"applications": [["N", "d"]]})", "invalid length 2, expected struct AppAnalysisResult with 3 elements"},
  };
  // One bad element fails the whole response; there is no partial list to inspect, only the first
  // error.
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto read = read_app_analysis(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), error);
  }
}

TEST(AppAnalysisResult, DebugFormNamesTheRecordAndQuotesItsTexts) {
  // The quotes in one text and the line break in the other must come out escaped, which keeps the
  // debug form on a single line.
  const std::vector<AppAnalysisResult> results = {{"Notes", "Keeps \"notes\".", ToolType::File},
                                                  {"Mail\n", "", ToolType::Unknown}};
  EXPECT_EQ(debug(results.front()),
            R"(AppAnalysisResult { name: "Notes", description: "Keeps \"notes\".", tool_type: File })");
  // A list is the single forms joined by a comma and a space inside brackets, so an empty list is
  // just "[]".
  EXPECT_EQ(debug(results),
            R"([AppAnalysisResult { name: "Notes", description: "Keeps \"notes\".", tool_type: File }, )"
            R"(AppAnalysisResult { name: "Mail\n", description: "", tool_type: Unknown }])");
  EXPECT_EQ(debug(std::vector<AppAnalysisResult>{}), "[]");
}


// --- tool analysis records --------------------------------------------------------------

TEST(ToolAnalysisRecords, WriteTheirSnakeCaseKeysInDeclarationOrder) {
  // Only the three fields without a useful default are set. The expected JSON shows the rest:
  // empty reasoning, an empty parameter object, type other and action do.
  ToolSuggestion bare;
  bare.tool_name = "echo";
  bare.server_id = "s1";
  bare.confidence = 0.85;
  EXPECT_EQ(json::dump_compact(bare.to_json()),
            R"({"tool_name":"echo","server_id":"s1","confidence":0.85,"reasoning":"","suggested_parameters":{},)"
            R"("tool_type":"other","action_type":"do"})");
  // A copy, so that `bare` keeps its defaults and can be used again for the response at the end.
  ToolSuggestion full = bare;
  // Inserted as text, n and printed as n, text: parameters are sorted by key, whereas the record's
  // own fields keep their declared order.
  full.suggested_parameters = {{"text", "hi"}, {"n", 2}};
  full.tool_type = ToolType::Media;
  full.action_type = ActionType::Get;
  full.reasoning = "says \"hi\"";
  EXPECT_EQ(full.debug(),
            R"(ToolSuggestion { tool_name: "echo", server_id: "s1", confidence: 0.85, reasoning: "says \"hi\"", )"
            R"(suggested_parameters: {"n":2,"text":"hi"}, tool_type: Media, action_type: Get })");

  AvailableToolInfo info;
  info.name = "t";
  info.server_id = "s1";
  info.server_name = "Server 1";
  // Keys are sorted at each level inside a schema, so in the output properties precedes type, and
  // the nested a precedes its type.
  info.input_schema = json::Json::parse(R"({"type":"object","properties":{"z":{"type":"string","a":1}}})");
  // No description and no output schema: both keys are still written.
  EXPECT_EQ(json::dump_compact(info.to_json()),
            R"({"name":"t","description":"","server_id":"s1","server_name":"Server 1",)"
            R"("input_schema":{"properties":{"z":{"a":1,"type":"string"}},"type":"object"},"output_schema":null})");
  info.output_schema = json::Json::parse(R"({"type":"object","required":["b"]})");
  EXPECT_EQ(info.to_json()["output_schema"].dump(), R"({"required":["b"],"type":"object"})");

  // An empty result is still written as a list, and the summary then holds the only explanation
  // the reader gets.
  ToolAnalysisResponse none{{}, "no tool fits"};
  EXPECT_EQ(json::dump_compact(none.to_json()), R"({"suggestions":[],"suggestion_summary":"no tool fits"})");
  ToolAnalysisResponse one{{bare}, "x"};
  EXPECT_EQ(one.to_json()["suggestions"][0]["tool_name"], "echo");
}

TEST(AttachedFile, ReadsAnObjectOrAPairAndNothingElse) {
  const AttachedFile expected{"/tmp/a.txt", "a.txt"};
  // The extra size key is ignored in the object form. The pair form has no such tolerance, as the
  // row with three elements shows.
  EXPECT_EQ(json::decode_text<AttachedFile>(R"({"path":"/tmp/a.txt","name":"a.txt","size":3})"), expected);
  EXPECT_EQ(json::decode_text<AttachedFile>(R"(["/tmp/a.txt","a.txt"])"), expected);
  struct Case {
    std::string json;
    std::string error;
  };
  // The column is that of the last character read when the error was found. In the first row that
  // is the closing brace, character 21, because only there is it certain that name will not come.
  // A repeated key is noticed at the end of the key itself, character 30, before its value is
  // read.
  const std::vector<Case> cases = {
      {R"({"path":"/tmp/a.txt"})", "missing field `name` at line 1 column 21"},
      {R"({"path":"/a","name":"a","path":"/b"})", "duplicate field `path` at line 1 column 30"},
      {R"({"path":7,"name":"a"})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"(["/tmp/a.txt"])", "invalid length 1, expected struct AttachedFile with 2 elements at line 1 column 14"},
      {R"(["/a","a","x"])", "invalid length 3, expected fewer elements in array at line 1 column 14"},
      {R"("a.txt")", "invalid type: string \"a.txt\", expected struct AttachedFile at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto read = json::decode_text<AttachedFile>(c.json);
    ASSERT_FALSE(read.has_value()) << c.json;
    // `to_string()` adds the position to the message, which matters for text typed or stored by
    // hand.
    EXPECT_EQ(read.error().to_string(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace velkin::llm
