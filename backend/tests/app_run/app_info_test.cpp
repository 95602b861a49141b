/*
 * Pins down the JSON form of an application record and the rule that makes its id from a file
 * name's stem. Records are written in two ways, one for the cache and one for replies, and read
 * back through one strict decoder. The tests compare whole texts, so a changed key, key order or
 * null shows up at once. They share no state and can run in any order.
 */
#include "app_run/app_info.hpp"

#include <gtest/gtest.h>

#include "app_run/app_run_support.hpp"
#include "utils/json/write.hpp"

namespace velkin::app_run {
namespace {

// Decodes straight to the record, so errors of JSON syntax and errors of the record's shape arrive
// through the same result.
tl::expected<AppInfo, json::Error> read(std::string_view text) { return json::decode_text<AppInfo>(text); }

TEST(AppInfoJson, WritesTheNineKeysInOrderWithNullForAbsentValues) {
  AppInfo bare = testing::app("app_tool", "tool", "/opt/tool.app", "/opt/tool.app");
  // The builder sets ToolType::Unknown, which is a value of its own; it has to be removed to get
  // null.
  bare.tool_type.reset();
  EXPECT_EQ(json::dump_compact(to_json(bare)),
            R"({"id":"app_tool","name":"tool","path":"/opt/tool.app","executable":"/opt/tool.app","icon":null,)"
            R"("version":null,"toolType":null,"description":null,"defaultArgs":[]})");

  AppInfo full = testing::app("app_sample_notes", "Sample Notes", "/Applications/Sample Notes.app",
                              "/Applications/Sample Notes.app/Contents/MacOS/Sample Notes");
  full.icon = "data:image/png;base64,AAAA";
  full.version = "2.1";
  full.tool_type = llm::ToolType::Utility;
  full.description = "Takes notes.";
  full.default_args = {"--quiet", "a b"};
  EXPECT_EQ(json::dump_compact(to_json(full)),
            R"({"id":"app_sample_notes","name":"Sample Notes","path":"/Applications/Sample Notes.app",)"
            R"("executable":"/Applications/Sample Notes.app/Contents/MacOS/Sample Notes",)"
            R"("icon":"data:image/png;base64,AAAA","version":"2.1","toolType":"utility",)"
            R"("description":"Takes notes.","defaultArgs":["--quiet","a b"]})");
  // Written with indentation and read back, so the round trip does not depend on the compact
  // layout.
  auto back = read(json::dump_pretty(to_json(full)));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, full);
}

// In the reply the placeholder %U vanishes, as no file is passed, and the escaped %%U becomes a
// literal %U. The last argument is therefore the former fourth one and not the second one moved.
// The cache keeps the raw list, because a later launch with files still needs the placeholder.
TEST(AppInfoJson, RepliesShowWhatALaunchWithoutArgumentsPassesAndTheCacheKeepsTheRecord) {
  AppInfo entry = testing::app("app_editor", "Editor", "/usr/share/applications/editor.desktop", "/usr/bin/editor");
  entry.tool_type.reset();
  entry.default_args = {"--before", "%U", "--after", "%%U"};
  const std::string head = R"({"id":"app_editor","name":"Editor","path":"/usr/share/applications/editor.desktop",)"
                           R"("executable":"/usr/bin/editor","icon":null,"version":null,"toolType":null,)"
                           R"("description":null,)";
  EXPECT_EQ(json::dump_compact(to_reply_json(entry)), head + R"("defaultArgs":["--before","--after","%U"]})");
  EXPECT_EQ(json::dump_compact(to_json(entry)), head + R"("defaultArgs":["--before","%U","--after","%%U"]})");

  AppInfo tool = testing::app("app_tool", "tool", "/opt/tool", "/opt/tool");
  tool.default_args = {"%U"};  // only desktop entries have placeholders
  EXPECT_EQ(to_reply_json(tool), to_json(tool));
}

// A missing optional key and an explicit null both read as no value, and unknown keys are skipped
// together with whatever is nested in them. `defaultArgs` is required even when it is empty.
TEST(AppInfoJson, ReadingTakesAnyOrderAndRejectsWhatTheRecordCannotHold) {
  const std::string required = R"("id":"app_x","name":"x","path":"/x","executable":"/x","defaultArgs":[])";
  auto minimal = read("{" + required + R"(,"icon":null,"toolType":null,"extra":{"deep":[1]}})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().to_string();
  EXPECT_EQ(minimal->icon, std::nullopt);
  EXPECT_EQ(minimal->tool_type, std::nullopt);
  EXPECT_EQ(minimal->description, std::nullopt);

  auto reordered = read(R"({"defaultArgs":["-a"],"toolType":"media","executable":"/e","path":"/p","name":"n","id":"i"})");
  ASSERT_TRUE(reordered.has_value()) << reordered.error().to_string();
  EXPECT_EQ(reordered->tool_type, llm::ToolType::Media);
  EXPECT_EQ(reordered->default_args, std::vector<std::string>{"-a"});

  struct Case {
    std::string json;
    std::string error;
  };
  // A repeated key is refused instead of letting the last one win, and tool types are
  // case-sensitive here too. The expected texts are only the beginnings of the messages, so
  // anything the reader adds behind them is ignored.
  const std::vector<Case> cases = {
      {R"({"id":"app_x","name":"x","path":"/x","executable":"/x"})", "missing field `defaultArgs`"},
      {R"({"name":"x","path":"/x","executable":"/x","defaultArgs":[]})", "missing field `id`"},
      {"{" + required + R"(,"name":"y"})", "duplicate field `name`"},
      {"{" + required + R"(,"toolType":"Utility"})", "unknown variant `Utility`"},
      {"{" + required + R"(,"icon":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"app_x","name":"x","path":"/x","executable":"/x","defaultArgs":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"("app_x")", "invalid type: string \"app_x\", expected struct AppInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

// Dots, digits and tabs pass through unchanged, and an empty stem is accepted. Different stems can
// share an id: "Sample Notes" and "sample_notes" both give app_sample_notes, so an id alone does
// not identify one file.
TEST(AppId, BlanksBecomeUnderscoresAndTheStemIsLowerCasedFully) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Sample Notes", "app_sample_notes"},
      {"Tool 2", "app_tool_2"},
      {"already_lower", "app_already_lower"},
      {"Tab\tStays", "app_tab\tstays"},          // only U+0020 becomes "_"
      {"Ärger Über", "app_ärger_über"},          // beyond ASCII
      {"ΣΟΦΙΑ", "app_σοφια"},
      {"İstanbul", "app_i\xCC\x87stanbul"},      // the full mapping: one letter becomes two
      {"org.example.Editor", "app_org.example.editor"},
      {"", "app_"},
  };
  for (const auto& [stem, id] : cases) {
    SCOPED_TRACE(stem);
    EXPECT_EQ(app_id_from_stem(stem), id);
  }
}

}  // namespace
}  // namespace velkin::app_run
