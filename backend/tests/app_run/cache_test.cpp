/*
 * Exercises the application cache on real files in a temporary folder, with a clock the tests
 * control. Opening a cache only prepares the folder; the file is read when the entries are first
 * used, and one that cannot be read is renamed with ".bad" instead of being lost. Discovered
 * applications are then merged against the entries, which splits them into known and fresh ones.
 * Saving replaces the file as a whole, and the last tests interrupt or block that step to show
 * that the old content survives.
 */
#include "app_run/cache.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app_run/app_info.hpp"
#include "app_run/app_run_support.hpp"
#include "support/command_harness.hpp"
#include "utils/files.hpp"

namespace velkin::app_run {
namespace {

namespace fs = std::filesystem;
using testing::app;
using testing::logged;
using testing::LogCapture;
using namespace std::chrono_literals;

constexpr std::string_view kCacheTarget = AppCache::kLogTarget;

void spit(const fs::path& path, std::string_view text) {
  // Binary mode keeps the bytes exactly as given, which the case with broken UTF-8 relies on. The
  // stream closes when the function returns, so the file is complete for the next reader.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A record that counts as already classified, since its tool type is neither absent nor Unknown.
// The version and description are fixed marks that let a merge show which side a value came from.
AppInfo classified(std::string id, std::string name, std::string path, std::string exe) {
  AppInfo a = app(std::move(id), std::move(name), std::move(path), std::move(exe));
  a.tool_type = llm::ToolType::Utility;
  a.description = "One sentence.";
  a.version = "1.0";
  return a;
}

class Cache : public ::testing::Test {
 protected:
  velkin::testing::TempDir dir_;
  // Fixed at 1000 seconds after the epoch, which is the `cached_at` the tests expect unless they
  // move the time.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(std::chrono::seconds(1000));

  fs::path folder() const { return dir_.path() / "cache"; }
  fs::path file() const { return folder() / "app_cache.json"; }

  // The clock reads now_ at each call, so a test can change the time after opening. It holds a
  // pointer to the fixture, so the cache must not outlive it. EXPECT is used because ASSERT cannot
  // return from a function that yields a value.
  AppCache open() {
    auto cache = AppCache::create_in(folder(), [this] { return now_; });
    EXPECT_TRUE(cache.has_value());
    return std::move(*cache);
  }

  void seed(std::string_view text) {
    fs::create_directories(folder());
    spit(file(), text);
  }
};

// The first call to entries() triggers the load that logs the line checked at the end. Reading a
// missing file creates the folder but no file; that is left to a save.
TEST_F(Cache, NoFileIsAnEmptyCacheAndCreatesTheFolder) {
  LogCapture logs;
  AppCache cache = open();
  EXPECT_TRUE(cache.entries().empty());
  EXPECT_EQ(cache.cache_path(), file());
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(logged(logs.text(), "DEBUG", kCacheTarget, "AppCache initialized with 0 apps"));
}

TEST_F(Cache, CreatingItReadsNothingUntilTheEntriesAreUsed) {
  seed(R"({"app_x":{"app_info":{"id":"app_x","name":"x","path":"/x","executable":"/x","defaultArgs":[]},"cached_at":5}})");
  LogCapture logs;
  AppCache cache = open();
  // Has to be checked before anything touches the entries, since entries() would load the file
  // itself. That is why a second cache is opened for the other half of the test.
  EXPECT_FALSE(cache.loaded());
  EXPECT_EQ(logs.text().find("AppCache initialized"), std::string::npos);
  AppCache again = open();
  EXPECT_EQ(again.entries().size(), 1u);
  EXPECT_TRUE(again.loaded());
  again.load();  // once only
  EXPECT_EQ(again.entries().at("app_x").cached_at, 5u);
}

TEST_F(Cache, TheFolderComesFromXdgCacheHome) {
  const char* saved = std::getenv("XDG_CACHE_HOME");
  // Copied, because the pointer from getenv may no longer be valid after setenv changes the
  // variable.
  const std::string restore = saved ? saved : "";
  setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1);
  auto cache = AppCache::create();
  // Restored before the first assertion, so a failure cannot leave the changed folder to later
  // tests. A variable that was not set is removed again instead of being set to an empty string.
  if (saved) setenv("XDG_CACHE_HOME", restore.c_str(), 1); else unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->cache_path(), dir_.path() / "wendrel" / "velkin" / "app_cache.json");
  ASSERT_TRUE(cache->save_cache().has_value());
  EXPECT_EQ(velkin::testing::read_file(cache->cache_path()), "{}");
}

// A regular file as the parent makes creating the folder fail for every user, root included, so
// the test does not depend on permissions.
TEST_F(Cache, AFolderThatCannotBeMadeIsAnError) {
  spit(dir_.path() / "plain", "a file where a folder should go");
  auto cache = AppCache::create_in(dir_.path() / "plain" / "cache");
  ASSERT_FALSE(cache.has_value());
  EXPECT_EQ(cache.error().kind, CacheError::Kind::CreateDir);
  EXPECT_FALSE(cache.error().message.empty());

  // The folder can also arrive as an error from the path lookup; its message is then passed on
  // unchanged.
  auto no_dir = AppCache::create_in(tl::unexpected(utils::PathError{"Could not determine cache directory"}));
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message, "Could not determine cache directory");
}

// The records are set in the order app_sample_notes, app_a but written sorted by id, so equal
// content gives an equal file whatever the order of the calls.
TEST_F(Cache, TheFileIsPrettyJsonOfTheRecordsInOrder) {
  AppCache cache = open();
  AppInfo notes = classified("app_sample_notes", "Sample Notes", "/Applications/Sample Notes.app",
                             "/Applications/Sample Notes.app/Contents/MacOS/Sample Notes");
  notes.icon = "data:image/png;base64,iVBO";
  cache.set(notes);
  AppInfo bare = app("app_a", "a", "/opt/a.app", "/opt/a.app");
  bare.tool_type.reset();
  cache.set(bare);
  {
    // The inner scope limits the capture to the save, so its line is not searched for among those
    // of the calls before.
    LogCapture logs;
    ASSERT_TRUE(cache.save_cache().has_value());
    EXPECT_TRUE(logged(logs.text(), "DEBUG", kCacheTarget, "Saved cache with 2 apps"));
  }
  EXPECT_EQ(velkin::testing::read_file(file()), R"({
  "app_a": {
    "app_info": {
      "id": "app_a",
      "name": "a",
      "path": "/opt/a.app",
      "executable": "/opt/a.app",
      "icon": null,
      "version": null,
      "toolType": null,
      "description": null,
      "defaultArgs": []
    },
    "cached_at": 1000
  },
  "app_sample_notes": {
    "app_info": {
      "id": "app_sample_notes",
      "name": "Sample Notes",
      "path": "/Applications/Sample Notes.app",
      "executable": "/Applications/Sample Notes.app/Contents/MacOS/Sample Notes",
      "icon": "data:image/png;base64,iVBO",
      "version": "1.0",
      "toolType": "utility",
      "description": "One sentence.",
      "defaultArgs": []
    },
    "cached_at": 1000
  }
})");
  // A second cache reads the file from disk; comparing the entries covers the time stamps as well
  // as the records.
  AppCache again = open();
  EXPECT_EQ(again.entries(), cache.entries());
}

// One bad entry makes the whole file unreadable: the good `app_ok` beside it is not rescued. The
// full content is still there in the renamed file, and the application starts over with an empty
// cache.
TEST_F(Cache, ACacheThatDoesNotReadIsKeptAsideWithAWarning) {
  const std::string good_entry =
      R"({"app_info":{"id":"app_x","name":"x","path":"/x","executable":"/x","defaultArgs":[]},"cached_at":5})";
  struct Case {
    std::string label;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"an entry without cached_at",
       R"({"app_x":{"app_info":{"id":"app_x","name":"x","path":"/x","executable":"/x","defaultArgs":[]}}})"},
      {"an entry without defaultArgs", R"({"app_x":{"app_info":{"id":"app_x","name":"x","path":"/x","executable":"/x"},"cached_at":5}})"},
      {"one bad entry among good ones", R"({"app_ok":)" + good_entry + R"(,"app_bad":{"cached_at":1}})"},
      {"a negative time", R"({"app_x":{"app_info":{"id":"app_x","name":"x","path":"/x","executable":"/x","defaultArgs":[]},"cached_at":-1}})"},
      {"not JSON", "{\"app_x\": "},
      {"not UTF-8", "{\"app_\xff\": " + good_entry + "}"},
      {"a list", "[]"},
      {"nested too deep", std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    seed(c.text);
    // Removes what the previous case kept aside, so the checks below can only see the file of this
    // case.
    fs::remove(fs::path(file()) += ".bad");
    LogCapture logs;
    AppCache cache = open();
    // This call does the reading and the renaming, so it has to come before the checks on the
    // files.
    EXPECT_TRUE(cache.entries().empty());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(velkin::testing::read_file(fs::path(file()) += ".bad"), c.text);
    const std::string out = logs.text();
    EXPECT_NE(out.find(" WARN velkin_lib::app_run::cache: "), std::string::npos) << out;
    EXPECT_NE(out.find("app_cache.json.bad"), std::string::npos) << out;
    // The next save writes the new content beside the kept one.
    ASSERT_TRUE(cache.save_cache().has_value());
    EXPECT_EQ(velkin::testing::read_file(file()), "{}");
  }
}

TEST_F(Cache, AFifoOrAFolderInPlaceOfTheFileIsMovedAsideWithoutWaiting) {
  fs::create_directories(folder());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none exists here. The load runs on
  // a thread of its own, so that the wait of 20 seconds can report a block.
  auto pending = std::async(std::launch::async, [this] {
    AppCache cache = open();
    cache.load();
    return cache;
  });
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "blocked on a FIFO";
  EXPECT_TRUE(pending.get().entries().empty());
  EXPECT_TRUE(fs::is_fifo(fs::path(file()) += ".bad"));

  // The name must be free again, since a folder cannot be renamed onto something that is not a
  // folder.
  fs::remove(fs::path(file()) += ".bad");
  fs::create_directory(file());
  AppCache cache = open();
  cache.load();
  EXPECT_TRUE(fs::is_directory(fs::path(file()) += ".bad"));
  // With the folder moved away, the file's name is available and a normal save works again.
  EXPECT_TRUE(cache.save_cache().has_value());
}

TEST_F(Cache, AFileOverTheCapIsNotRead) {
  seed("");
  // Sets the size without writing any data, one byte over the limit. The size found under ".bad"
  // shows that the file was renamed and not cut short.
  ASSERT_EQ(::truncate(file().c_str(), static_cast<off_t>(kMaxCacheBytes + 1)), 0);  // sparse
  AppCache cache = open();
  EXPECT_TRUE(cache.entries().empty());
  EXPECT_EQ(fs::file_size(fs::path(file()) += ".bad"), kMaxCacheBytes + 1);
}

// `app_a` has a null icon and no tool type, `app_b` has no icon and its members in another order.
// Unknown keys are tolerated in the entry and in the record, but a save writes from the records in
// memory, so they are gone afterwards.
TEST_F(Cache, EntriesReadWithOrWithoutOptionalMembersAndExtraKeysGoOnSave) {
  seed(R"({
  "app_a": {"app_info": {"id": "app_a", "name": "a", "path": "/a", "executable": "/a", "icon": null,
            "defaultArgs": [], "later": true}, "cached_at": 7, "note": "ignored"},
  "app_b": {"cached_at": 8, "app_info": {"defaultArgs": ["-x"], "executable": "/b", "path": "/b", "name": "b",
            "id": "app_b", "toolType": "code"}}
})");
  AppCache cache = open();
  ASSERT_EQ(cache.entries().size(), 2u);
  const CachedApp& a = cache.entries().at("app_a");
  EXPECT_EQ(a.cached_at, 7u);
  EXPECT_EQ(a.app_info.icon, std::nullopt);
  EXPECT_EQ(a.app_info.tool_type, std::nullopt);
  EXPECT_EQ(cache.entries().at("app_b").app_info.tool_type, llm::ToolType::Code);
  ASSERT_TRUE(cache.save_cache().has_value());
  const std::string saved = velkin::testing::read_file(file());
  EXPECT_EQ(saved.find("later"), std::string::npos);
  EXPECT_EQ(saved.find("note"), std::string::npos);
  // Missing optional members and extra keys do not count as damage, so nothing was put aside.
  EXPECT_FALSE(fs::exists(fs::path(file()) += ".bad"));
}

TEST_F(Cache, SetStampsTheTimeAndAClockBefore1970GivesZero) {
  AppCache cache = open();
  cache.set(app("app_a", "a", "/a", "/a"));
  EXPECT_EQ(cache.entries().at("app_a").cached_at, 1000u);
  // One day before the epoch. The stamp is unsigned, so a negative count of seconds has to become
  // 0 instead of wrapping to a huge number.
  now_ = std::chrono::system_clock::time_point(-std::chrono::seconds(86400));
  // Contains app_a again: a batch replaces existing entries together with their stamp, even if the
  // new stamp is lower, here 0 after 1000.
  cache.set_batch({app("app_b", "b", "/b", "/b"), app("app_a", "a2", "/a", "/a")});
  EXPECT_EQ(cache.entries().at("app_b").cached_at, 0u);
  EXPECT_EQ(cache.entries().at("app_a").cached_at, 0u);
  EXPECT_EQ(cache.entries().at("app_a").app_info.name, "a2");  // the later one of the batch
}

// Three cached records meet three discovered ones: one unchanged, one moved and one new. Known
// records come back in the order of discovery, so the moved one follows the unchanged one although
// a new one was found between them.
TEST_F(Cache, MergeKeepsWhatTheCacheKnowsAndTakesNewPlaces) {
  AppCache cache = open();
  AppInfo notes = classified("app_notes", "Notes", "/Applications/Notes.app", "/Applications/Notes.app/Contents/MacOS/Notes");
  notes.icon = "data:image/png;base64,OLD";
  notes.default_args = {};
  cache.set(notes);
  cache.set(classified("app_moved", "Moved", "/Applications/Moved.app", "/Applications/Moved.app/Contents/MacOS/Moved"));
  cache.set(classified("app_gone", "Gone", "/Applications/Gone.app", "/Applications/Gone.app"));
  // Moves the clock to 1060, which makes it visible in `cached_at` which entries the merge has
  // written again.
  now_ += 60s;

  // Found again unchanged, but with another version and icon: the cached record, untouched.
  AppInfo notes_again = app(notes.id, notes.name, notes.path, notes.executable);
  notes_again.version = "9.9";
  notes_again.icon = "data:image/png;base64,NEW";
  // Found in another folder: the cached classification with the new place and the fresh icon.
  AppInfo moved = app("app_moved", "Moved", "/opt/Moved.app", "/opt/Moved.app/Contents/MacOS/Moved");
  moved.icon = "data:image/png;base64,FRESH";
  moved.version = "2.0";
  AppInfo brand_new = app("app_new", "New", "/opt/New.app", "/opt/New.app");

  auto merged = cache.merge_with_discovered({notes_again, brand_new, moved});
  ASSERT_EQ(merged.known.size(), 2u);
  EXPECT_EQ(merged.known[0], notes);
  // The old stamp shows that an unchanged record is not set again.
  EXPECT_EQ(cache.entries().at("app_notes").cached_at, 1000u);

  // The mixture expected for a moved application: path, executable and icon from the discovery,
  // everything else from the cache, including the version "1.0" although the discovery reported
  // "2.0".
  AppInfo expected_moved = classified("app_moved", "Moved", "/opt/Moved.app", "/opt/Moved.app/Contents/MacOS/Moved");
  expected_moved.icon = "data:image/png;base64,FRESH";
  EXPECT_EQ(merged.known[1], expected_moved);  // version "1.0" and description stay
  EXPECT_EQ(cache.entries().at("app_moved").app_info, expected_moved);
  EXPECT_EQ(cache.entries().at("app_moved").cached_at, 1060u);

  EXPECT_EQ(merged.fresh, std::vector<AppInfo>{brand_new});
  EXPECT_FALSE(cache.entries().count("app_new"));  // new records are not cached by the merge
  EXPECT_TRUE(cache.entries().count("app_gone"));  // nor are vanished ones removed
}

TEST_F(Cache, AMovedAppWithoutAFreshIconKeepsItsCachedOne) {
  AppCache cache = open();
  AppInfo cached = classified("app_x", "X", "/a/X.app", "/a/X.app");
  cached.icon = "data:image/png;base64,KEEP";
  cache.set(cached);
  // The discovered record has no icon, and an absent value must not erase the one in the cache.
  auto merged = cache.merge_with_discovered({app("app_x", "X", "/b/X.app", "/b/X.app")});
  ASSERT_EQ(merged.known.size(), 1u);
  EXPECT_EQ(merged.known[0].icon, "data:image/png;base64,KEEP");
  EXPECT_EQ(merged.known[0].path, "/b/X.app");
}

TEST_F(Cache, ADesktopEntryWhoseCommandChangedTakesTheNewArguments) {
  AppCache cache = open();
  AppInfo cached = classified("app_editor", "Editor", "/usr/share/applications/editor.desktop", "/usr/bin/editor");
  cached.default_args = {"--old-flag"};
  cache.set(cached);
  // Path and executable are the same as before, so the arguments alone must be enough for the
  // cached record to be updated. The classification stays, and no new request to a model is
  // needed.
  AppInfo fresh = app("app_editor", "Editor", cached.path, cached.executable);
  fresh.default_args = {"--new-window"};
  auto merged = cache.merge_with_discovered({fresh});
  ASSERT_EQ(merged.known.size(), 1u);
  EXPECT_EQ(merged.known[0].default_args, std::vector<std::string>{"--new-window"});
  EXPECT_EQ(merged.known[0].description, "One sentence.");
}

// The merge does not remove duplicates. The first record matches the cached place and the second
// counts as moved, so both are returned while the cache, which has room for one record per id,
// ends up with /r2.
TEST_F(Cache, TwoFreshRecordsWithOneIdAreBothReturned) {
  AppCache cache = open();
  cache.set(classified("app_tool", "tool", "/r1/tool.app", "/r1/tool.app"));
  auto merged = cache.merge_with_discovered(
      {app("app_tool", "tool", "/r1/tool.app", "/r1/tool.app"), app("app_tool", "tool", "/r2/tool.app", "/r2/tool.app")});
  ASSERT_EQ(merged.known.size(), 2u);
  EXPECT_EQ(merged.known[0].path, "/r1/tool.app");
  EXPECT_EQ(merged.known[1].path, "/r2/tool.app");
  EXPECT_EQ(cache.entries().at("app_tool").app_info.path, "/r2/tool.app");  // the record set last

  // The same holds for ids the cache does not know: both records are fresh, and neither is entered
  // by the merge.
  auto both_new = cache.merge_with_discovered(
      {app("app_dup", "dup", "/r1/dup.app", "/r1/dup.app"), app("app_dup", "dup", "/r2/dup.app", "/r2/dup.app")});
  EXPECT_EQ(both_new.fresh.size(), 2u);
  EXPECT_TRUE(both_new.known.empty());
}

TEST_F(Cache, AnUnclassifiedCachedRecordIsOfferedAgainAsNew) {
  // Older runs cached records the model never saw; they must reach a model eventually.
  AppCache cache = open();
  AppInfo never = app("app_never", "Never", "/a/Never.app", "/a/Never.app");
  // A description does not make a record classified; only the tool type decides.
  never.description = "A desktop comment, but no category.";
  cache.set(never);
  AppInfo untyped = app("app_untyped", "Untyped", "/a/Untyped.app", "/a/Untyped.app");
  untyped.tool_type.reset();
  cache.set(untyped);
  const AppInfo fresh_never = app("app_never", "Never", "/a/Never.app", "/a/Never.app");
  auto merged = cache.merge_with_discovered({fresh_never, app("app_untyped", "Untyped", "/a/Untyped.app", "/a/Untyped.app")});
  EXPECT_TRUE(merged.known.empty());
  ASSERT_EQ(merged.fresh.size(), 2u);
  // The record returned is the discovered one, so the cached description is not carried over to
  // it.
  EXPECT_EQ(merged.fresh[0], fresh_never);
  EXPECT_TRUE(is_classified(classified("a", "a", "/a", "/a")));
  EXPECT_FALSE(is_classified(never));
  EXPECT_FALSE(is_classified(untyped));
}

// The second argument lists ids whose Unknown type is final. It has an effect only together with a
// cached record: app_unplaced has both and is known, app_other is cached but not listed, and
// app_absent is listed but not cached, so the last two are fresh.
TEST_F(Cache, AnUnclassifiedRecordTheModelHasSeenIsKnown) {
  // "unknown" as the model's own answer: the engine names such ids as settled.
  AppCache cache = open();
  AppInfo unplaced = app("app_unplaced", "Unplaced", "/a/Unplaced.app", "/a/Unplaced.app");
  unplaced.description = "The model's sentence.";
  cache.set(unplaced);
  cache.set(app("app_other", "Other", "/a/Other.app", "/a/Other.app"));
  auto merged = cache.merge_with_discovered(
      {app("app_unplaced", "Unplaced", "/b/Unplaced.app", "/b/Unplaced.app"),
       app("app_other", "Other", "/a/Other.app", "/a/Other.app"), app("app_absent", "Absent", "/a/Absent.app", "/a/Absent.app")},
      {"app_unplaced", "app_absent"});
  ASSERT_EQ(merged.known.size(), 1u);
  EXPECT_EQ(merged.known[0].description, "The model's sentence.");
  EXPECT_EQ(merged.known[0].path, "/b/Unplaced.app");  // moved: takes the new place as any known record
  ASSERT_EQ(merged.fresh.size(), 2u);
  EXPECT_EQ(merged.fresh[0].id, "app_other");
  EXPECT_EQ(merged.fresh[1].id, "app_absent");  // settled but never cached: new
}

TEST_F(Cache, ASaveThatFailsLeavesTheEntriesAndNoTemporaryFile) {
  AppCache cache = open();
  cache.set(app("app_a", "a", "/a", "/a"));
  // Turns the target into a folder that is not empty, which a file cannot replace whatever the
  // user's rights. It is made after the cache was opened and filled, so that the save is the step
  // that meets it.
  fs::create_directories(file() / "in-the-way");  // the rename over it cannot succeed
  auto saved = cache.save_cache();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, CacheError::Kind::Write);
  EXPECT_FALSE(saved.error().message.empty());
  EXPECT_EQ(cache.entries().size(), 1u);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(folder())) left.push_back(e.path());
  // The blocking folder is the only thing left, so the temporary file of the failed save has been
  // removed.
  EXPECT_EQ(left, std::vector<fs::path>{file()});
}

TEST_F(Cache, ASaveThatCannotWriteLeavesTheOldFile) {
  AppCache cache = open();
  cache.set(app("app_a", "a", "/a", "/a"));
  ASSERT_TRUE(cache.save_cache().has_value());
  const std::string before = velkin::testing::read_file(file());
  // Changes the entries after the first save; a second save that got through would therefore alter
  // the file and be noticed.
  cache.set(app("app_b", "b", "/b", "/b"));
  ::chmod(folder().c_str(), 0500);
  // Creating or renaming a file needs write permission on its folder, which mode 0500 takes away.
  // Root may write all the same, so the save would succeed and the test has nothing to show; the
  // mode is put back before skipping.
  if (::access(folder().c_str(), W_OK) == 0) {
    ::chmod(folder().c_str(), 0700);
    GTEST_SKIP() << "running with rights that ignore folder permissions";
  }
  // The mode is restored right after this call and before the assertions, so the folder is
  // writable again even if one of them fails.
  auto saved = cache.save_cache();
  ::chmod(folder().c_str(), 0700);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "Permission denied");
  EXPECT_EQ(velkin::testing::read_file(file()), before);
  EXPECT_EQ(cache.entries().size(), 2u);
}

// Kills a writing process at five different moments and reads the file after each. The file must
// hold the complete old or the complete new content, and never a mixture or a shortened text.
TEST_F(Cache, AProcessKilledWhileSavingLeavesAWholeFile) {
  AppCache cache = open();
  // Uses the same 300 ids each time, so the second call replaces the records and the count stays
  // at 300. With icons of 20000 letters the file has more than 6 MB, which makes a write long
  // enough for the kill to land inside it.
  auto fill = [&](char letter) {
    for (int i = 0; i < 300; ++i) {
      AppInfo a = classified("app_" + std::to_string(i), "A" + std::to_string(i), "/a", "/a");
      a.icon = "data:image/png;base64," + std::string(20000, letter);
      cache.set(std::move(a));
    }
  };
  fill('A');
  ASSERT_TRUE(cache.save_cache().has_value());
  const std::string first = velkin::testing::read_file(file());
  fill('B');
  // Rendered before the fork, so the child has nothing left to do but write. It is also the exact
  // text the parent compares with.
  const std::string second = render_cache(cache.entries());

  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop and so cannot return into the test framework, where it
    // would run the remaining tests a second time.
    if (child == 0) {
      // Until killed, somewhere inside a write (no logging here: this process was forked).
      for (;;) (void)utils::write_file_atomically(file(), second);
    }
    // Waits 20, 35, 50, 65 and 80 ms, so that the kills fall at different points of the writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    ::kill(child, SIGKILL);
    // The child has to be waited for before the file is read: once it is reaped, no writer can
    // change the file between the read and the checks.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = velkin::testing::read_file(file());
    // Either text is accepted in every round, since it depends on timing whether a write was
    // completed before the kill. After a completed write, the following rounds start from the
    // second text.
    EXPECT_TRUE(now == first || now == second) << "a torn file of " << now.size() << " bytes";
    auto parsed = parse_cache(now);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), 300u);
  }
}

}  // namespace
}  // namespace velkin::app_run
