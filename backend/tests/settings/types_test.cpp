/*
 * Pins the JSON form of the settings types in both directions: what reading accepts, which
 * defaults fill gaps, the exact wording of errors, and the exact text written back. Most tests run
 * a table of inputs through decoding and compare either the re-encoded result or the error. Input
 * decoded from text gives errors carrying a line and column, while input decoded from an already
 * parsed value gives the bare message, so the expected strings differ between the two paths. The
 * last test covers the debug rendering, which must hide credentials.
 */
#include "settings/types.hpp"

#include <gtest/gtest.h>

#include "utils/json/write.hpp"

namespace velkin::settings {
namespace {

// The four sections a document must have, complete.
constexpr std::string_view kRequired = R"("general": {"defaultMode": "launcher", "autoExecute": false, "resultsTime": 0},
  "llm": {"requestTimeout": 60, "models": [], "maxConversationHistory": 3},
  "appearance": {"theme": "light", "accentColor": "#3b82f6", "opacity": 85, "blurIntensity": "medium"},
  "advanced": {"maxResults": 10, "debugMode": false})";

std::string doc(std::string_view extra = "") { return "{" + std::string(kRequired) + std::string(extra) + "}"; }

// The comparison is on the whole text, so adding, renaming or reordering a key fails here. An
// unset date is written as null rather than left out.
TEST(SettingsDocument, BuiltInDocumentIsWrittenWithEveryKeyInOrder) {
  EXPECT_EQ(json::dump_compact(SettingsData::defaults().to_json()),
            R"({"general":{"defaultMode":"launcher","autoExecute":false,"resultsTime":0,"language":"en",)"
            R"("eulaAccepted":false,"eulaAcceptedDate":null},"llm":{"requestTimeout":60,"models":[],)"
            R"("maxConversationHistory":3},"appearance":{"theme":"light","accentColor":"#3b82f6","opacity":85,)"
            R"("blurIntensity":"medium"},"advanced":{"maxResults":10,"debugMode":false},"mcp":{"servers":[],)"
            R"("autoConnectOnStartup":true,"globalTimeout":30},"prompts":{"customTemplates":{},"defaultTemplates":{}},)"
            R"("scriptRun":{"defaultLanguage":"python","autoExecute":true,"timeoutSeconds":30,"maxOutputLength":10000,)"
            R"("enableSafetyChecks":true}})");
}

// Sections and keys absent from kRequired must come out equal to the built-in ones. The values
// that kRequired does spell out must match the defaults too, so changing such a default means
// changing both.
TEST(SettingsDocument, MissingLaterSectionsAndOptionalKeysTakeTheirDefaults) {
  auto read = json::decode_text<SettingsData>(doc());
  // The streamed message is evaluated only when the assertion fails, so error() is not asked of a
  // successful read.
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, SettingsData::defaults());

  // The new `general` section takes the place of the one in kRequired, whose text is cut at the
  // `llm` key; keeping both would be a duplicate field. The unknown key holds a nested array and
  // object to show that a whole value is skipped, not just a scalar.
  auto with_date = json::decode_text<SettingsData>(
      R"({"general": {"defaultMode": "agent", "autoExecute": true, "resultsTime": 5, "eulaAcceptedDate": null,
      "unknown": [1, {"x": 2}]},)" +
      std::string(kRequired.substr(kRequired.find("\"llm\""))) + "}");
  ASSERT_TRUE(with_date) << with_date.error().to_string();
  EXPECT_EQ(with_date->general.default_mode, "agent");
  EXPECT_EQ(with_date->general.language, "en");
  // Null is a legal value for the date and means none, unlike `language`, where the table below
  // expects null to be refused although the key may be missing.
  EXPECT_FALSE(with_date->general.eula_accepted_date);
}

TEST(SettingsDocument, ReadingErrorsNameWhatFailedAndWhere) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Positions point at the last character read when the error is found. A missing field is known
  // only at the closing brace of its object: column 34 is the inner brace in the `autoExecute`
  // case, while column 2 closes `{}`. The duplicate is reported at the end of the repeated key: 52
  // columns, a comma, a space and the ten characters of the quoted key give 64. A section that is
  // present must be complete, even one that could have been left out altogether, as `mcp` and
  // `scriptRun` show.
  const std::vector<Case> cases = {
      {"{}", "missing field `general` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"x\"", "invalid type: string \"x\", expected struct SettingsData at line 1 column 3"},
      {doc(R"(, "advanced": {"maxResults": 1, "debugMode": true})"), "duplicate field `advanced` at line 4 column 64"},
      {R"({"general": {"autoExecute": false}})", "missing field `defaultMode` at line 1 column 34"},
      {R"({"general": {"defaultMode": "l", "autoExecute": false, "resultsTime": 0, "language": null}})",
       "invalid type: null, expected a string at line 1 column 89"},
      {R"({"general": {"defaultMode": "l", "autoExecute": "yes", "resultsTime": 0}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 53"},
      {doc(R"(, "mcp": {"servers": [], "autoConnectOnStartup": true})"), "missing field `globalTimeout` at line 4 column 106"},
      {doc(R"(, "scriptRun": {"defaultLanguage": "python"})"), "missing field `autoExecute` at line 4 column 96"},
      // A key differing only in case is unknown, and the real one is then missing.
      {R"({"General": {}})", "missing field `general` at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto read = json::decode_text<SettingsData>(c.text);
    // This has to be an ASSERT, because the next line reads error(), which has meaning only for a
    // failed read.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().to_string(), c.error) << c.text;
  }
}

// The type sets the only limit tested here: 500 passes as an opacity, and so does 4294967295, the
// largest 32-bit value, while one more is refused. A number written with a fraction is refused
// even when it is whole, as with 85.0.
TEST(SettingsDocument, UnsignedFieldsAreWholeNumbersWithinTheirWidth) {
  struct Case {
    std::string opacity;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"500", ""},
      {"85.0", "invalid type: floating point `85.0`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"4294967295", ""},
  };
  for (const auto& c : cases) {
    auto section = json::decode_text<AppearanceSettings>(
        R"({"theme": "t", "accentColor": "a", "opacity": )" + c.opacity + R"(, "blurIntensity": "b"})");
    if (c.error.empty()) {
      ASSERT_TRUE(section) << c.opacity;
      // Comparing the written text with the input also catches a value that was wrapped or came
      // back as floating point.
      EXPECT_EQ(section->to_json()["opacity"].dump(), c.opacity);
    } else {
      ASSERT_FALSE(section) << c.opacity;
      EXPECT_EQ(section.error().message(), c.error);
    }
  }
  // The history length is 64 bits wide, so 4294967296, refused above as an opacity, must be kept
  // here without truncation.
  auto wide = json::decode_text<LLMSettings>(R"({"requestTimeout": 1, "models": [], "maxConversationHistory": 4294967296})");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->max_conversation_history, 4294967296ULL);
}

// A wrong type for a whole section names the struct that was expected. The message leaves the
// position out, so its presence is checked separately.
TEST(SettingsDocument, AdvancedGivenAsTextIsATypeError) {
  auto read = json::decode_text<SettingsData>(
      R"({"general": {"defaultMode": "l", "autoExecute": false, "resultsTime": 0}, "llm": {"requestTimeout": 1, "models": [], "maxConversationHistory": 1}, "appearance": {"theme": "t", "accentColor": "a", "opacity": 1, "blurIntensity": "b"}, "advanced": "x"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "invalid type: string \"x\", expected struct AdvancedSettings");
  EXPECT_TRUE(read.error().position());
}

TEST(ModelEntry, ReadsAndWritesAsStored) {
  struct Case {
    std::string text;
    std::string written_or_error;
  };
  // Struct keys are written in a fixed order, while keys inside `metadata` and `config` come out
  // sorted, also at depth. Missing optional fields are written as null, and unknown keys such as
  // `extra` are dropped. Temperature is held as a 32-bit float: 1 comes back as 1.0 and
  // 0.123456789 as 0.12345679. `config` may be null or a list, but `metadata` must be a map. When
  // both are missing, `metadata` is the one reported.
  const std::vector<Case> cases = {
      {R"({"id": "m", "name": "n", "provider": "openai", "enabled": true, "metadata": {}, "config": {"b": 1, "a": 2}})",
       R"({"id":"m","name":"n","provider":"openai","enabled":true,"isDefault":null,"temperature":null,"maxTokens":null,"metadata":{},"config":{"a":2,"b":1}})"},
      {R"({"id": "m", "name": "n", "provider": "x", "enabled": false, "isDefault": true, "temperature": 1, "maxTokens": 4000, "metadata": {"k": {"z": 1, "y": 2}}, "config": null, "extra": 1})",
       R"({"id":"m","name":"n","provider":"x","enabled":false,"isDefault":true,"temperature":1.0,"maxTokens":4000,"metadata":{"k":{"y":2,"z":1}},"config":null})"},
      {R"({"id": "m", "name": "n", "provider": "x", "enabled": true, "temperature": 0.123456789, "maxTokens": null, "metadata": {}, "config": []})",
       R"({"id":"m","name":"n","provider":"x","enabled":true,"isDefault":null,"temperature":0.12345679,"maxTokens":null,"metadata":{},"config":[]})"},
      {R"({"id": "m", "provider": "x", "enabled": true})", "missing field `name`"},
      {R"({"id": "m", "name": "n", "provider": "x", "enabled": true})", "missing field `metadata`"},
      {R"({"id": "m", "name": "n", "provider": "x", "enabled": null, "metadata": {}, "config": {}})",
       "invalid type: null, expected a boolean"},
      {R"({"id": "m", "name": "n", "provider": "x", "enabled": true, "maxTokens": 4000.0, "metadata": {}, "config": {}})",
       "invalid type: floating point `4000.0`, expected u32"},
      {R"({"id": "m", "name": "n", "provider": "x", "enabled": true, "maxTokens": -1, "metadata": {}, "config": {}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id": "m", "name": "n", "provider": "x", "enabled": true, "metadata": null, "config": {}})",
       "invalid type: null, expected a map"},
      {R"("m")", "invalid type: string \"m\", expected struct ModelConfig"},
  };
  for (const auto& c : cases) {
    // Decoding goes through a parsed value, which has no text positions, so the errors in the
    // table end without a line and column.
    auto read = json::decode<ModelConfig>(json::Value::from_json(json::Json::parse(c.text)));
    // No flag says which outcome a case expects. A wrong one still fails, since written JSON never
    // equals an error message or the reverse.
    if (read) {
      EXPECT_EQ(json::dump_compact(read->to_json()), c.written_or_error) << c.text;
    } else {
      EXPECT_EQ(read.error().to_string(), c.written_or_error) << c.text;
    }
  }
}

TEST(ServerEntry, MetadataAndBuiltInMayBeMissingButNotNull) {
  struct Case {
    std::string text;
    std::string written_or_error;
  };
  // A server without `metadata` gets an empty map, where a model without it is refused. The
  // 4294967296 in the first case shows that the timeout is wider than 32 bits, and null for a
  // number is an error rather than a default.
  const std::vector<Case> cases = {
      {R"({"id": "s", "name": "n", "url": "http://127.0.0.1:1/sse", "enabled": true, "autoReconnect": false, "reconnectDelay": 5, "timeoutSeconds": 4294967296})",
       R"({"id":"s","name":"n","url":"http://127.0.0.1:1/sse","enabled":true,"autoReconnect":false,"reconnectDelay":5,"timeoutSeconds":4294967296,"metadata":{},"builtIn":false})"},
      {R"({"id": "s", "name": "n", "url": "u", "enabled": true, "autoReconnect": true, "reconnectDelay": 5, "timeoutSeconds": 30, "builtIn": true})",
       R"({"id":"s","name":"n","url":"u","enabled":true,"autoReconnect":true,"reconnectDelay":5,"timeoutSeconds":30,"metadata":{},"builtIn":true})"},
      {R"({"id": "s", "name": "n", "url": "u", "enabled": true, "autoReconnect": true, "reconnectDelay": null, "timeoutSeconds": 30})",
       "invalid type: null, expected u64"},
      {R"({"id": "s", "name": "n", "url": "u", "enabled": true, "autoReconnect": true, "reconnectDelay": 1, "timeoutSeconds": 30, "metadata": null})",
       "invalid type: null, expected a map"},
      {R"({"id": "s", "name": "n", "enabled": true})", "missing field `url`"},
  };
  for (const auto& c : cases) {
    auto read = json::decode<MCPServerConfig>(json::Value::from_json(json::Json::parse(c.text)));
    if (read) {
      EXPECT_EQ(json::dump_compact(read->to_json()), c.written_or_error) << c.text;
    } else {
      EXPECT_EQ(read.error().to_string(), c.written_or_error) << c.text;
    }
  }
}

// Two good entries come before the bad one, to show that they are not returned as a partial list.
// The message names the missing field but not which entry lacked it.
TEST(ServerEntry, AListFailsWholeOnItsFirstBadEntry) {
  auto read = json::decode_text<MCPSettings>(R"({"servers": [
    {"id": "a", "name": "a", "url": "u", "enabled": true, "autoReconnect": true, "reconnectDelay": 1, "timeoutSeconds": 1},
    {"id": "b", "name": "b", "url": "u", "enabled": true, "autoReconnect": true, "reconnectDelay": 1, "timeoutSeconds": 1},
    {"id": "c", "name": "c", "enabled": true, "autoReconnect": true, "reconnectDelay": 1, "timeoutSeconds": 1}
  ], "autoConnectOnStartup": true, "globalTimeout": 30})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "missing field `url`");
}

// A number beyond f32 would be kept as infinity and written back as null.
TEST(ModelEntry, ATemperatureBeyondF32IsRefusedWhereverItComesFrom) {
  // 1e39 fits a double, so parsing alone accepts it; the refusal has to come from the check
  // against the 32-bit range, whose limit is about 3.4e38. Column 85 is the last character of that
  // number.
  const std::string entry =
      R"({"id": "hot", "name": "n", "provider": "openai", "enabled": true, "temperature": 1e39, "metadata": {}, "config": {}})";
  auto from_text = json::decode_text<ModelConfig>(entry);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error().to_string(), "temperature of model `hot` is not a finite number at line 1 column 85");
  auto from_value = json::decode<ModelConfig>(json::Value::from_json(json::Json::parse(entry)));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().to_string(), "temperature of model `hot` is not a finite number");
  // The largest f32 and what rounds to it are still numbers.
  for (const char* t : {"3.4028234e38", "-3.4028235e38", "1e-50"}) {
    // 1e-50 is too small for a 32-bit float and rounds to zero, which is finite and so accepted.
    auto read = json::decode_text<ModelConfig>(std::string(R"({"id": "m", "name": "n", "provider": "x", "enabled": true,
        "temperature": )") + t + R"(, "metadata": {}, "config": {}})");
    EXPECT_TRUE(read) << t << ": " << read.error().to_string();
  }
}

// Values are hidden by the name of their key, in `config` and `metadata` alike. The checks for
// text that must remain matter as much: `maxTokens` contains the word token, yet its number has to
// stay readable.
TEST(ModelEntry, DebugRenderingHidesCredentials) {
  ModelConfig m;
  m.id = "m";
  m.config = json::Json{{"api_key", "sk-secret"}, {"base_url", "https://x"}, {"auth_token", "t0k"}};
  m.metadata["password"] = "hunter2";
  m.max_tokens = 4000;
  const auto shown = m.debug();
  EXPECT_EQ(shown.find("sk-secret"), std::string::npos);
  EXPECT_EQ(shown.find("t0k"), std::string::npos);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);
  EXPECT_NE(shown.find("https://x"), std::string::npos);
  EXPECT_NE(shown.find("\"maxTokens\":4000"), std::string::npos) << shown;

  // An address under a harmless key can carry credentials itself. Only the user part and the value
  // of the key parameter are masked, so host and path still show.
  m.config = json::Json{{"base_url", "https://user:pw@x/v1?api_key=sk-in-url"}};
  EXPECT_NE(m.debug().find("https://***@x/v1?api_key=***"), std::string::npos) << m.debug();
  MCPServerConfig server;
  server.url = "http://h/sse?token=t-in-url";
  EXPECT_NE(server.debug().find("\"url\":\"http://h/sse?token=***\""), std::string::npos) << server.debug();
}

}  // namespace
}  // namespace velkin::settings
