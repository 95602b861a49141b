#include "settings/manager.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/command_harness.hpp"
#include "utils/json/write.hpp"

namespace velkin::settings {
namespace {

namespace fs = std::filesystem;
using velkin::testing::read_file;
using velkin::testing::TempDir;
using velkin::testing::write_file;

constexpr std::string_view kOldFile = R"({
  "general": {"defaultMode": "agent", "autoExecute": false, "resultsTime": 3, "language": "zh"},
  "llm": {"requestTimeout": 60, "models": [], "maxConversationHistory": 3},
  "appearance": {"theme": "dark", "accentColor": "#3b82f6", "opacity": 85, "blurIntensity": "medium"},
  "advanced": {"maxResults": 10, "debugMode": true}
})";

class SettingsStore : public ::testing::Test {
 protected:
  SettingsManager store() {
    auto s = SettingsManager::create_in(dir_.path() / "wendrel" / "velkin");
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(*s);
  }
  fs::path file() const { return dir_.path() / "wendrel" / "velkin" / "settings.json"; }

  TempDir dir_;
};

TEST_F(SettingsStore, CreationMakesTheFolderButNotTheFile) {
  auto s = store();
  EXPECT_EQ(s.settings_path(), file());
  EXPECT_TRUE(fs::is_directory(file().parent_path()));
  EXPECT_FALSE(fs::exists(file()));

  auto failed = SettingsManager::create_in(tl::unexpected(utils::PathError{"Could not determine config directory"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Settings error: Failed to get settings directory: Could not determine config directory");
}

TEST_F(SettingsStore, AbsentFileLoadsDefaultsAndStaysAbsentUntilSaved) {
  auto s = store();
  auto loaded = s.load_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, SettingsData::defaults());
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(s.save_settings(*loaded));
  EXPECT_EQ(read_file(file()), json::dump_pretty(SettingsData::defaults().to_json()));
}

TEST_F(SettingsStore, SavedFileIsIndentedPrivateAndComplete) {
  auto s = store();
  auto doc = SettingsData::defaults();
  doc.general.default_mode = "vibe — 模式";
  ASSERT_TRUE(s.save_settings(doc));
  const auto text = read_file(file());
  EXPECT_EQ(text.substr(0, 30), "{\n  \"general\": {\n    \"defaultM");
  EXPECT_NE(text.find("\"servers\": []"), std::string::npos);
  EXPECT_NE(text.find("\"customTemplates\": {}"), std::string::npos);
  EXPECT_NE(text.find("vibe — 模式"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*s.load_settings(), doc);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsStore, AnOldFileIsUpgradedOnceOnLoad) {
  auto s = store();
  write_file(file(), kOldFile);
  auto loaded = s.load_settings();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->general.language, "zh");
  EXPECT_TRUE(loaded->advanced.debug_mode);
  EXPECT_EQ(loaded->script_run, ScriptRunSettings::defaults());
  const auto upgraded = read_file(file());
  EXPECT_EQ(upgraded, json::dump_pretty(loaded->to_json()));
  for (const char* section : {"\"mcp\": {", "\"prompts\": {", "\"scriptRun\": {"}) {
    EXPECT_NE(upgraded.find(section), std::string::npos) << section;
  }
  // The upgraded file has all three names: the next load does not write.
  const auto before = fs::last_write_time(file());
  ASSERT_TRUE(s.load_settings());
  EXPECT_EQ(fs::last_write_time(file()), before);
  EXPECT_EQ(read_file(file()), upgraded);
}

TEST_F(SettingsStore, TheUpgradeTestLooksAtTheRawText) {
  auto s = store();
  // A space before the colon hides the name: the file is rewritten.
  auto spaced = json::dump_pretty(SettingsData::defaults().to_json());
  spaced.replace(spaced.find("\"mcp\":"), 6, "\"mcp\" :");
  write_file(file(), spaced);
  ASSERT_TRUE(s.load_settings());
  EXPECT_NE(read_file(file()).find("\"mcp\": {"), std::string::npos);

  // A nested key of the same name counts: no rewrite, and the section takes its default.
  std::string nested(kOldFile);
  nested.replace(nested.find("\"models\": []"), 12,
                 R"("models": [{"id": "m", "name": "n", "provider": "openai", "enabled": true, "metadata": {"mcp": 1, "prompts": 2, "scriptRun": 3}, "config": {}}])");
  write_file(file(), nested);
  auto loaded = s.load_settings();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(read_file(file()), nested);
  EXPECT_EQ(loaded->script_run, ScriptRunSettings::defaults());
}

TEST_F(SettingsStore, ADamagedFileIsNeverReplacedOnLoad) {
  struct Case {
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "Settings error: Failed to parse settings JSON: EOF while parsing a value at line 1 column 0"},
      {"{}", "Settings error: Failed to parse settings JSON: missing field `general` at line 1 column 2"},
      {std::string(kOldFile) + " x", "Settings error: Failed to parse settings JSON: trailing characters at line 6 column 3"},
      {"\xff\xfe{}", "Settings error: Failed to read settings file: stream did not contain valid UTF-8"},
  };
  auto s = store();
  for (const auto& c : cases) {
    write_file(file(), c.content);
    auto loaded = s.load_settings();
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_EQ(loaded.error().to_string(), c.error);
    EXPECT_EQ(read_file(file()), c.content);
  }
}

TEST_F(SettingsStore, AnUnreadableFileIsAnErrorNotAbsence) {
  if (::geteuid() == 0) {
    // Root reads anything; a folder in the file's place fails the read the same way.
    auto s = store();
    fs::create_directory(file());
    auto loaded = s.load_settings();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), "Settings error: Failed to read settings file: Is a directory");
    EXPECT_TRUE(fs::is_directory(file()));
    return;
  }
  auto s = store();
  write_file(file(), kOldFile);
  fs::permissions(file(), fs::perms::none);
  auto loaded = s.load_settings();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "Settings error: Failed to read settings file: Permission denied");
}

TEST_F(SettingsStore, AFileWhereTheFolderShouldBe) {
  write_file(dir_.path() / "blocked", "x");
  auto s = SettingsManager::create_in(dir_.path() / "blocked");
  ASSERT_TRUE(s);
  auto loaded = s->load_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, SettingsData::defaults());
  auto saved = s->save_settings(*loaded);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "Settings error: Failed to write settings file: Not a directory");
  EXPECT_EQ(read_file(dir_.path() / "blocked"), "x");
}

TEST_F(SettingsStore, AFailedUpgradeSaveFailsTheLoad) {
  auto s = store();
  write_file(file(), kOldFile);
  // The folder cannot take the temporary file; the old file stays as it was.
  fs::permissions(file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto loaded = s.load_settings();
  fs::permissions(file().parent_path(), fs::perms::owner_all);
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "Settings error: Failed to write settings file: Permission denied");
  EXPECT_EQ(read_file(file()), kOldFile);
}

TEST_F(SettingsStore, ResetWritesAndReturnsTheDefaults) {
  auto s = store();
  write_file(file(), "{ damaged");
  auto reset = s.reset_to_defaults();
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, SettingsData::defaults());
  EXPECT_EQ(*s.load_settings(), *reset);
}

}  // namespace
}  // namespace velkin::settings
