/*
 * Runs the settings store against a real folder in a temporary directory and judges it by the
 * bytes, permissions and names it leaves on disk. The fixture hands out a store whose folder
 * exists but whose document does not. A test then plants content directly at the document's path,
 * calls load, save or reset, and compares the document before and after. Errors are compared as
 * text, so their wording is part of what is checked. The last test also needs a separate saver
 * program, named by VELKIN_SAVE_LOOP, that it can kill.
 */
#include "settings/manager.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <thread>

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

// gtest builds a new fixture object for each test, so no document is carried from one test to the
// next.
class SettingsStore : public ::testing::Test {
 protected:
  // Creating the store also creates both nested folders, so a test that writes to file() directly
  // has to call this first. The check is an EXPECT because gtest's ASSERT macros cannot be used in
  // a function that returns a value.
  SettingsManager store() {
    auto s = SettingsManager::create_in(dir_.path() / "wendrel" / "velkin");
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(*s);
  }
  // Spelled out separately from the store, so that comparing it with settings_path() is a real
  // check.
  fs::path file() const { return dir_.path() / "wendrel" / "velkin" / "settings.json"; }

  TempDir dir_;
};

TEST_F(SettingsStore, CreationMakesTheFolderButNotTheFile) {
  auto s = store();
  EXPECT_EQ(s.settings_path(), file());
  EXPECT_TRUE(fs::is_directory(file().parent_path()));
  EXPECT_FALSE(fs::exists(file()));

  // create_in also takes a failed path lookup. It passes the cause on behind its own prefix
  // instead of making the caller test the path first.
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

  // Saving is what brings the document into being. Its bytes must equal the pretty dump exactly,
  // which later tests use as their expected content.
  ASSERT_TRUE(s.save_settings(*loaded));
  EXPECT_EQ(read_file(file()), json::dump_pretty(SettingsData::defaults().to_json()));
}

TEST_F(SettingsStore, SavedFileIsIndentedPrivateAndComplete) {
  auto s = store();
  auto doc = SettingsData::defaults();
  doc.general.default_mode = "vibe — 模式";
  ASSERT_TRUE(s.save_settings(doc));
  const auto text = read_file(file());
  // These 30 characters fix the two-space indent and the order of the first keys: 2 for the brace
  // and newline, 15 for the "general" line with its newline, 13 for the indent and the start of
  // "defaultMode".
  EXPECT_EQ(text.substr(0, 30), "{\n  \"general\": {\n    \"defaultM");
  // Empty lists and maps are written out rather than dropped, so a saved document names its
  // sections even when they hold nothing.
  EXPECT_NE(text.find("\"servers\": []"), std::string::npos);
  EXPECT_NE(text.find("\"customTemplates\": {}"), std::string::npos);
  EXPECT_NE(text.find("vibe — 模式"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permission bits. Owner-only access matters
  // because model entries can hold API keys.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*s.load_settings(), doc);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsStore, AnOldFileIsUpgradedOnceOnLoad) {
  auto s = store();
  write_file(file(), kOldFile);
  // The three absent sections take their defaults, and the load itself then saves the completed
  // document; values that were present, such as the language, survive.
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
  // Equal content alone would not show that nothing was written, since a rewrite could produce the
  // same bytes. The unchanged modification time does.
  EXPECT_EQ(fs::last_write_time(file()), before);
  EXPECT_EQ(read_file(file()), upgraded);
}

TEST_F(SettingsStore, TheUpgradeTestLooksAtTheRawText) {
  auto s = store();
  // A space before the colon hides the name: the file is rewritten.
  auto spaced = json::dump_pretty(SettingsData::defaults().to_json());
  // The 6 is the length of "mcp": with its quotes and colon. The edited text is the same JSON, so
  // a test on parsed keys would see nothing missing; a search of the raw text does.
  spaced.replace(spaced.find("\"mcp\":"), 6, "\"mcp\" :");
  write_file(file(), spaced);
  ASSERT_TRUE(s.load_settings());
  EXPECT_NE(read_file(file()).find("\"mcp\": {"), std::string::npos);

  // A nested key of the same name counts: no rewrite, and the section takes its default.
  std::string nested(kOldFile);
  // The 12 is the length of "models": [] in the old document. All three section names now occur in
  // the text, but inside one model's metadata and not at the top level.
  nested.replace(nested.find("\"models\": []"), 12,
                 R"("models": [{"id": "m", "name": "n", "provider": "openai", "enabled": true, "metadata": {"mcp": 1, "prompts": 2, "scriptRun": 3}, "config": {}}])");
  write_file(file(), nested);
  auto loaded = s.load_settings();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // The parsed result still has its default scriptRun section, yet that default exists in memory
  // only: the raw text looked complete, so no save took place.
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
    // Even "{}", which lacks the three upgrade names, is left alone: parsing has to succeed before
    // an upgrade may save. The user's text stays available for repair by hand.
    EXPECT_EQ(read_file(file()), c.content);
  }
}

TEST_F(SettingsStore, AFileHoldingATemperatureBeyondF32FailsToLoad) {
  auto s = store();
  std::string text(kOldFile);
  // 1e39 is an ordinary double but lies above the largest 32-bit float, about 3.4e38, so it is
  // valid JSON that overflows on conversion. The load reports the model by its id instead of
  // storing infinity.
  text.replace(text.find(R"("models": [])"), 12,
               R"("models": [{"id": "m", "name": "n", "provider": "openai", "enabled": true, "temperature": 1e39, "metadata": {}, "config": {}}])");
  write_file(file(), text);
  auto loaded = s.load_settings();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().to_string().starts_with(
      "Settings error: Failed to parse settings JSON: temperature of model `m` is not a finite number at line 3 column "))
      << loaded.error().to_string();
  EXPECT_EQ(read_file(file()), text);
}

TEST_F(SettingsStore, AnUnreadableFileIsAnErrorNotAbsence) {
  if (::geteuid() == 0) {
    // Root reads anything; a folder in the file's place fails the read the same way.
    auto s = store();
    // A folder can be opened for reading, but reading from it fails, so root meets an error here
    // where permission bits would not stop it.
    fs::create_directory(file());
    auto loaded = s.load_settings();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), "Settings error: Failed to read settings file: Is a directory");
    EXPECT_TRUE(fs::is_directory(file()));
    return;
  }
  auto s = store();
  write_file(file(), kOldFile);
  // The name still exists with no permission bits set. Treating this failure as absence would
  // return defaults, and a later save could then replace the user's document.
  fs::permissions(file(), fs::perms::none);
  auto loaded = s.load_settings();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "Settings error: Failed to read settings file: Permission denied");
}

TEST_F(SettingsStore, AFileWhereTheFolderShouldBe) {
  write_file(dir_.path() / "blocked", "x");
  // A plain file stands where the settings folder should be. Creation and loading still succeed,
  // with the missing document read as defaults; the problem surfaces at the first save, and the
  // blocking file keeps its content.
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
  // Permissions come back before any assertion or skip can leave the test, as the temporary
  // directory could otherwise not be emptied by an ordinary user.
  fs::permissions(file().parent_path(), fs::perms::owner_all);
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ASSERT_FALSE(loaded);
  // The old document was parsed without trouble, but the caller gets the write error and not the
  // parsed settings.
  EXPECT_EQ(loaded.error().to_string(), "Settings error: Failed to write settings file: Permission denied");
  EXPECT_EQ(read_file(file()), kOldFile);
}

TEST_F(SettingsStore, ResetWritesAndReturnsTheDefaults) {
  auto s = store();
  write_file(file(), "{ damaged");
  // Reset does not depend on reading the old content, so it also works as the way out of a
  // document that no longer parses.
  auto reset = s.reset_to_defaults();
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, SettingsData::defaults());
  EXPECT_EQ(*s.load_settings(), *reset);
}

// The names in the settings folder that a save's temporary file has.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    // The final dot keeps settings.json itself out of the list. Any suffix counts here, which is
    // wider than the set of names a load removes.
    if (name.starts_with("settings.json.")) out.push_back(name);
  }
  return out;
}

// The file's inode number, 0 when there is none.
ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs `load` on a thread of its own; a read that waits forever fails the test instead of
// hanging it (and is then released by opening the FIFO's other end).
tl::expected<SettingsData, errors::BackendError> load_without_hanging(const SettingsManager& s, const fs::path& fifo) {
  // Capturing the store by reference is sound because the thread is joined before this function
  // returns.
  std::packaged_task<tl::expected<SettingsData, errors::BackendError>()> task([&s] { return s.load_settings(); });
  auto result = task.get_future();
  std::thread reader(std::move(task));
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the load waits on " << fifo;
    // Opening the write end releases a reader that is blocked in its own open, and closing it
    // gives that reader end of file. With O_NONBLOCK the open fails at once if nobody is reading,
    // so this rescue cannot hang in turn. It must come before the join.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  reader.join();
  return result.get();
}

TEST_F(SettingsStore, AFifoOrADeviceInThePlaceOfTheFileIsAReadErrorNotAWait) {
  auto s = store();
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto loaded = load_without_hanging(s, file());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "Settings error: Failed to read settings file: not a regular file");
  fs::remove(file());

  // The device would deliver zero bytes without end. It is reached through a link, so the store
  // has to judge the type of what the link leads to, not of the link.
  fs::create_symlink("/dev/zero", file());
  loaded = load_without_hanging(s, file());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "Settings error: Failed to read settings file: not a regular file");
}

TEST_F(SettingsStore, AFileOverTheCapIsRefusedAndSoIsADocumentThatWouldBe) {
  auto s = store();
  write_file(file(), "");
  // One byte over the limit: 33554432 + 1 = 33554433, the number in the expected message.
  fs::resize_file(file(), kMaxSettingsBytes + 1);  // sparse: nothing is really written
  auto loaded = s.load_settings();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "Settings error: Failed to read settings file: file of 33554433 bytes exceeds "
                                        "the limit of 33554432 bytes");

  write_file(file(), kOldFile);
  auto doc = SettingsData::defaults();
  llm::PromptTemplate huge;
  // This one string is already as long as the whole limit, so the JSON around it pushes the
  // document over. The save must refuse before it touches the old content.
  huge.template_text = std::string(kMaxSettingsBytes, 'x');
  doc.prompts.custom_templates["script_run"] = huge;
  auto saved = s.save_settings(doc);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().to_string().starts_with("Settings error: Failed to write settings file: a document of "))
      << saved.error().to_string();
  EXPECT_EQ(read_file(file()), kOldFile);
}

TEST_F(SettingsStore, ASymbolicLinkIsSavedThroughAndStaysALink) {
  struct Case {
    std::string name;
    fs::path link_to;  // relative to the settings folder when relative
    fs::path target;   // where the document must land
  };
  const auto elsewhere = dir_.path() / "dotfiles";
  // The relative link starts from the settings folder, so its two steps up lead to the temporary
  // root and from there into dotfiles. The dangling case has no target yet, and the save must
  // create it. The chain goes through hop.json, which must remain a link as well.
  const std::vector<Case> cases = {
      {"relative", "../../dotfiles/velkin.json", elsewhere / "velkin.json"},
      {"absolute", elsewhere / "velkin.json", elsewhere / "velkin.json"},
      {"dangling", elsewhere / "new.json", elsewhere / "new.json"},
      {"a chain", elsewhere / "hop.json", elsewhere / "velkin.json"},
  };
  auto s = store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    write_file(elsewhere / "velkin.json", kOldFile);
    fs::create_symlink("velkin.json", elsewhere / "hop.json");
    // Removing a path that is a link deletes the link and not its target, which clears the name
    // for the next case.
    fs::remove(file());
    fs::create_symlink(c.link_to, file());

    auto doc = SettingsData::defaults();
    doc.general.language = "zh";
    ASSERT_TRUE(s.save_settings(doc));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
    EXPECT_EQ(fs::read_symlink(file()), c.link_to);
    EXPECT_EQ(read_file(c.target), json::dump_pretty(doc.to_json()));
    EXPECT_EQ(*s.load_settings(), doc);
    EXPECT_TRUE(temporaries(file().parent_path()).empty());
    for (const auto& e : fs::directory_iterator(elsewhere)) {
      // A temporary file would carry a further suffix after ".json.", so both the link's folder
      // and the target's folder are searched for leftovers.
      EXPECT_EQ(e.path().filename().string().find(".json."), std::string::npos) << e.path();
    }
  }
}

TEST_F(SettingsStore, ALoadRemovesTheTemporaryFilesOfDeadSavesOnly) {
  auto s = store();
  write_file(file(), kOldFile);
  const auto folder = file().parent_path();
  // Left by saves that died: a whole document with its API key, and a truncated one.
  write_file(folder / "settings.json.Ab12Cd", R"({"llm": {"models": [{"config": {"api_key": "sk-left"}}]}})");
  write_file(folder / "settings.json.zz9900", "{\"gen");
  // Not ours, or not a temporary file.
  for (const char* other : {"settings.json.bak", "settings.json.abcdefg", "settings.json.ab-12c", "other.json.Ab12Cd"}) {
    // Each name misses the removable pattern in one way: a suffix of three characters, one of
    // seven, one of six with a hyphen, and a different base name. The two removable names above
    // have six letters or digits.
    write_file(folder / other, "keep");
  }
  // A save in flight in another process holds its temporary file locked.
  write_file(folder / "settings.json.Live01", "in flight");
  const int live = ::open((folder / "settings.json.Live01").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  // An flock belongs to the open file description, so the load's own open of this name conflicts
  // with it even within one process. That lets the test stand in for another process; the
  // descriptor must stay open until the load has returned.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  ASSERT_TRUE(s.load_settings());
  ::close(live);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. Sorting is by byte value, which puts the capital L of
  // Live01 before the lower-case suffixes.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other.json.Ab12Cd", "settings.json", "settings.json.Live01",
                                            "settings.json.ab-12c", "settings.json.abcdefg", "settings.json.bak"}));
}

// A real kill during saves: a child process saves in a loop and is killed with SIGKILL at a
// random moment; the next load leaves no temporary file and finds a whole document.
TEST_F(SettingsStore, ASaveKilledMidwayLeavesNothingTheNextLoadKeeps) {
  auto s = store();
  const auto folder = file().parent_path();
  std::mt19937 random(std::random_device{}());
  int kills_mid_save = 0;
  // Where a kill lands is chance, so rounds repeat until five have hit a save in progress, with 40
  // as the upper bound.
  for (int round = 0; round < 40 && kills_mid_save < 5; ++round) {
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string dir = folder.string();
    char* argv[] = {const_cast<char*>(VELKIN_SAVE_LOOP), const_cast<char*>(dir.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, VELKIN_SAVE_LOOP, &quiet, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&quiet);
    // Each save renames a new file into place: wait for the child's first one.
    const auto before = inode(file());
    // A changed inode shows that a save has completed. The wait is bounded at 1000 times 10 ms,
    // about 10 seconds.
    for (int i = 0; i < 1000 && inode(file()) == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A delay of 0 to 29999 microseconds spreads the kills over different points of the save loop.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child's end matters for the load below: once the process is gone its locks
    // are released, and its temporary file counts as dead.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << status;
    // Counted before the load, because the load clears away the evidence.
    if (!temporaries(folder).empty()) ++kills_mid_save;

    auto loaded = s.load_settings();
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().to_string();
    ASSERT_EQ(loaded->llm.models.size(), 1u);
    EXPECT_EQ(loaded->llm.models[0].config, (json::Json{{"api_key", "sk-killed-mid-save"}}));
    EXPECT_TRUE(temporaries(folder).empty()) << "round " << round;
  }
  // Without one kill inside a save, the rounds above would have passed without testing the
  // cleanup.
  EXPECT_GT(kills_mid_save, 0) << "no kill landed inside a save";
}

}  // namespace
}  // namespace velkin::settings
