/*
 * Runs application discovery end to end on real files in temporary folders and checks the records,
 * their order, the log lines and the cache file it leaves. The first fixture builds bundles and
 * desktop entries with no model configured, so its tests cover scanning, parsing, time limits and
 * caching. The second fixture uses plain desktop entries and a fake model provider to check how
 * new records are batched, sent, matched with answers and remembered. In both, an engine opens the
 * cache in the test's folder, so building a second engine over the same folder plays the part of a
 * restart. Replies must be queued on the fake before the run that needs them, and a log capture
 * must exist before the run whose lines are checked.
 */
#include "app_run/discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "app_run/analyzer.hpp"
#include "app_run/app_info.hpp"
#include "app_run/app_run_support.hpp"
#include "llm/llm_support.hpp"
#include "llm/service.hpp"
#include "support/command_harness.hpp"
#include "system/os/bundle_fixtures.hpp"
#include "system/os/linux/desktop_entries.hpp"

namespace velkin::app_run {
namespace {

namespace fs = std::filesystem;
namespace fx = system::os::macos::fixtures;
using testing::logged;
using testing::LogCapture;
using testing::run;
using velkin::testing::FakeProvider;
using velkin::testing::FakeReply;
using namespace std::chrono_literals;

constexpr std::string_view kDiscoveryTarget = AppDiscovery::kLogTarget;

// Sets the owner's execute bit explicitly, because a file that is merely written normally lacks it
// and these files stand for programs that can be started.
void executable_file(const fs::path& path, std::string_view content = "#!/bin/sh\nexit 0\n") {
  fx::put_file(path, content);
  fs::permissions(path, fs::perms::owner_all);
}

// Gives the bundle an executable named after its stem unless exe_name says otherwise. The
// difference shows in the records: "Binary" yields Contents/MacOS/Binary as its executable, while
// "Other", holding "Different", yields the bundle path itself.
fs::path bundle(const fs::path& root, const std::string& name, std::optional<std::string> exe_name = std::nullopt) {
  const fs::path b = fx::make_bundle(root, name + ".app");
  executable_file(b / "Contents" / "MacOS" / exe_name.value_or(name));
  return b;
}

void plist(const fs::path& b, fx::PlistForm form, std::vector<fx::PlistEntry> entries) {
  fx::put_file(b / "Contents" / "Info.plist", fx::write_plist(form, entries));
}

// The file name is fixed. Just one bundle names it in its plist; "Binary" and "Masked" do not and
// are still expected to have an icon, so the lookup has to find AppIcon.icns without the key.
void icon(const fs::path& b, const std::vector<std::string>& elements) {
  fx::put_file(b / "Contents" / "Resources" / "AppIcon.icns", fx::icns_family(elements));
}

// Keeps three outcomes apart in one comparison: nullopt for a record without an icon, 0 for an
// icon URL that does not decode, and otherwise the width in pixels. A broken icon therefore cannot
// pass as an absent one.
std::optional<std::uint32_t> icon_side(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  auto png = fx::decode_icon_url(*url);
  if (!png) return 0;
  return png->width;
}

// Returns apps.size() when no record has the path, so callers that index with the result check it
// against the size first. Paths are used because ids can repeat: both "Sample Notes" bundles have
// the id app_sample_notes.
std::size_t index_of(const std::vector<AppInfo>& apps, std::string_view path) {
  const auto it = std::find_if(apps.begin(), apps.end(), [&](const AppInfo& a) { return a.path == path; });
  return static_cast<std::size_t>(it - apps.begin());
}

// Two bundle roots and two desktop-entry folders with every kind of candidate the scan meets.
class Discovery : public ::testing::Test {
 protected:
  // The expected table and the counts 14, 1 and 17 in the tests below depend on this exact set of
  // files. A candidate added here changes them all.
  void SetUp() override {
    const fs::path r1 = root1(), r2 = root2();
    fs::create_directories(r1);
    fs::create_directories(r2);

    // Carries both version keys with different values. The record is expected to show 2.1 and not
    // 210, so the short version string wins.
    const fs::path notes = bundle(r1, "Sample Notes");
    plist(notes, fx::PlistForm::Xml,
          {{"CFBundleShortVersionString", fx::str("2.1")}, {"CFBundleVersion", fx::str("210")},
           {"CFBundleIconFile", fx::str("AppIcon")}});
    icon(notes, {fx::icns_element("ic07", fx::make_png(128, 128, 4))});

    // Has just CFBundleVersion, which must then serve as the version, and a binary plist in place
    // of XML. The icon is 256 pixels wide so that it cannot be confused with the 128 of the
    // others.
    const fs::path binary = bundle(r1, "Binary");
    plist(binary, fx::PlistForm::Binary, {{"CFBundleVersion", fx::str("3.0")}});
    icon(binary, {fx::icns_element("ic13", fx::make_png(256, 256, 4))});

    // The icon comes as colour data and a separate mask, which have to be combined into one
    // 128-pixel image. The plist is in the third form, plain text.
    const fs::path masked = bundle(r1, "Masked");
    plist(masked, fx::PlistForm::Text, {{"CFBundleShortVersionString", fx::str("7")}});
    icon(masked, {fx::icns_element("it32", fx::it32_data()), fx::icns_element("t8mk", fx::t8mk_data(200))});

    // Colour data without its mask gives no icon, and neither does the JPEG 2000 element in the
    // next line. Both bundles must still produce a record.
    icon(bundle(r1, "Unmasked"), {fx::icns_element("it32", fx::it32_data())});
    icon(bundle(r1, "Jpeg2000"), {fx::icns_element("ic10", fx::jpeg2000_data())});
    bundle(r1, "Other", "Different");
    // The dot in the stem separates name from id: the record keeps the name "Tool 2.5", but its id
    // is app_tool_2, without the part after the dot.
    bundle(r1, "Tool 2.5");

    // The upper-case suffix still makes it a candidate, but the record's executable is the bundle
    // path, although Contents/MacOS/Sample exists.
    fs::create_directories(r1 / "Sample.APP" / "Contents" / "MacOS");
    executable_file(r1 / "Sample.APP" / "Contents" / "MacOS" / "Sample");
    // Candidates are chosen by name, so this plain file gets a record too, with its own path as
    // the executable.
    fx::put_file(r1 / "tool.app", "a plain file named like a bundle");
    fx::put_file(r1 / "readme.txt", "no candidate");
    // The link gets a record of its own. Version and icon are read through it, but the executable
    // stays the link's path, as the target holds no Contents/MacOS/Link.
    fs::create_directory_symlink(notes, r1 / "Link.app");

    // Depth is counted from the root: Outer.app is 1, Contents is 2 and Inner.app is 3, the
    // deepest level still scanned. The extra folder Deep pushes TooDeep.app to 4.
    const fs::path outer = bundle(r1, "Outer");
    bundle(outer / "Contents", "Inner");                 // depth 3: found
    bundle(outer / "Contents" / "Deep", "TooDeep");      // depth 4: not
    bundle(notes / "Contents", "InsideNotes");           // reached through the bundle, never the link

    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The scan must pass over both and still return the record, without version or icon and
    // without counting an error.
    const fs::path fifo = bundle(r1, "Fifo");
    ASSERT_EQ(::mkfifo((fifo / "Contents" / "Info.plist").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((fifo / "Contents" / "Resources" / "AppIcon.icns").c_str(), 0600), 0);

    bundle(r2, "Sample Notes");  // the same stem in another root: the same id

    // Exercises the splitting of the command line. Single and double quotes group words and are
    // removed, the double quotes inside the single-quoted part stay, and %U is kept as it is. That
    // gives /bin/sh and five arguments.
    const std::string exec = "Exec=/bin/sh -c 'exec \"$0\" \"$@\"' %U --flag \"two words\"\n";
    fx::put_file(apps1() / "viewer.desktop",
                 "[Desktop Entry]\nType=Application\nName=Image Viewer\nComment=Shows images\n" + exec);
    // An entry marked hidden gives no record and also suppresses the file of the same name in the
    // second folder, so "Also hidden" must not appear.
    fx::put_file(apps1() / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=Hidden\nHidden=true\n" + exec);
    // The group header is not closed. The entry is expected to drop out without ending the run.
    fx::put_file(apps1() / "broken.desktop", "[Desktop Entry\nName=Broken");
    // The first folder wins for a given file name, so the record for viewer.desktop is "Image
    // Viewer" and not "Shadowed".
    fx::put_file(apps2() / "viewer.desktop", "[Desktop Entry]\nType=Application\nName=Shadowed\n" + exec);
    fx::put_file(apps2() / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=Also hidden\n" + exec);
    // Shows where the two texts come from: the id app_text_editor is made from the file's stem,
    // the name "Editor" from the Name key.
    fx::put_file(apps2() / "Text Editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\n" + exec);
  }

  fs::path root1() const { return dir_.path() / "root1"; }
  fs::path root2() const { return dir_.path() / "root2"; }
  fs::path apps1() const { return dir_.path() / "share1" / "applications"; }
  fs::path apps2() const { return dir_.path() / "share2" / "applications"; }
  fs::path cache_dir() const { return dir_.path() / "cache"; }

  // The folder "missing" is never created and stands between the two real roots, so finding
  // root2's bundle proves that an absent root does not stop the scan.
  DiscoverySources sources() const {
    return {{root1(), dir_.path() / "missing", root2()}, {apps1(), apps2()}, std::vector<fs::path>{}};
  }

  // The limit applies to a single record and not to the whole run. Calls within one test share the
  // cache folder, so a later engine starts from what an earlier one saved.
  AppDiscovery engine(DiscoverySources s, std::chrono::milliseconds limit = kRecordTimeLimit) {
    auto cache = AppCache::create_in(cache_dir());
    EXPECT_TRUE(cache.has_value());
    return AppDiscovery(runtime_.blocking_executor(), std::move(*cache), std::move(s), service_, limit);
  }

  // The order of these members matters. The service is created from prompts_, which must exist by
  // then, and destruction runs backwards: the service handle goes first, then the runtime, and the
  // folders last.
  velkin::testing::TempDir dir_;
  llm::testing::PromptFolder prompts_;
  async::Runtime runtime_{2, 2};
  // No model configured: nothing is classified.
  std::shared_ptr<llm::LLMService> service_ = llm::LLMService::create(prompts_.dir());
};

// The decision rests on the extension alone, in either letter case. "x.App" does not exist on disk
// and still counts, while ".app" does not, since a leading dot starts a file name and not an
// extension.
TEST_F(Discovery, CandidatesAreAppFoldersAndFilesNamedLikeThem) {
  AppDiscovery d = engine(sources());
  struct Case {
    fs::path path;
    bool candidate;
  };
  const std::vector<Case> cases = {
      {root1() / "Sample Notes.app", true}, {root1() / "Sample.APP", true},  {root1() / "tool.app", true},
      {root1() / "Link.app", true},         {root1() / "readme.txt", false}, {root1(), false},
      {dir_.path() / "x.App", true},        {dir_.path() / ".app", false},   {dir_.path() / "app", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(d.is_application(c.path), c.candidate);
  }
  EXPECT_EQ(d.extensions(), std::vector<std::string>{"app"});
}

TEST_F(Discovery, ARunYieldsTheRecordsOfBundlesAndDesktopEntriesInOrder) {
  LogCapture logs;
  AppDiscovery d = engine(sources());
  const DiscoveryResult result = run(runtime_, d.discover_applications());
  const std::string out = logs.text();

  // The defaults on the last two fields let the bundle rows leave them out, as just the desktop
  // entries have arguments or a description.
  struct Expected {
    std::string id;
    std::string name;
    fs::path path;
    std::string executable;
    std::optional<std::string> version;
    std::optional<std::uint32_t> icon;
    std::vector<std::string> default_args = {};
    std::optional<std::string> description = std::nullopt;
  };
  const auto r1 = root1();
  const std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\"", "%U", "--flag", "two words"};
  // Seventeen rows: 14 from root1, 1 from root2 and 2 desktop entries. Rows are matched by path,
  // so their order in the table says nothing about the order in the result.
  const std::vector<Expected> expected = {
      {"app_sample_notes", "Sample Notes", r1 / "Sample Notes.app",
       (r1 / "Sample Notes.app/Contents/MacOS/Sample Notes").string(), "2.1", 128},
      {"app_binary", "Binary", r1 / "Binary.app", (r1 / "Binary.app/Contents/MacOS/Binary").string(), "3.0", 256},
      {"app_masked", "Masked", r1 / "Masked.app", (r1 / "Masked.app/Contents/MacOS/Masked").string(), "7", 128},
      {"app_unmasked", "Unmasked", r1 / "Unmasked.app", (r1 / "Unmasked.app/Contents/MacOS/Unmasked").string(),
       std::nullopt, std::nullopt},
      {"app_jpeg2000", "Jpeg2000", r1 / "Jpeg2000.app", (r1 / "Jpeg2000.app/Contents/MacOS/Jpeg2000").string(),
       std::nullopt, std::nullopt},
      {"app_other", "Other", r1 / "Other.app", (r1 / "Other.app").string(), std::nullopt, std::nullopt},
      {"app_tool_2", "Tool 2.5", r1 / "Tool 2.5.app", (r1 / "Tool 2.5.app/Contents/MacOS/Tool 2.5").string(),
       std::nullopt, std::nullopt},
      {"app_sample", "Sample", r1 / "Sample.APP", (r1 / "Sample.APP").string(), std::nullopt, std::nullopt},
      {"app_tool", "tool", r1 / "tool.app", (r1 / "tool.app").string(), std::nullopt, std::nullopt},
      {"app_link", "Link", r1 / "Link.app", (r1 / "Link.app").string(), "2.1", 128},
      {"app_outer", "Outer", r1 / "Outer.app", (r1 / "Outer.app/Contents/MacOS/Outer").string(), std::nullopt,
       std::nullopt},
      {"app_inner", "Inner", r1 / "Outer.app/Contents/Inner.app",
       (r1 / "Outer.app/Contents/Inner.app/Contents/MacOS/Inner").string(), std::nullopt, std::nullopt},
      {"app_insidenotes", "InsideNotes", r1 / "Sample Notes.app/Contents/InsideNotes.app",
       (r1 / "Sample Notes.app/Contents/InsideNotes.app/Contents/MacOS/InsideNotes").string(), std::nullopt,
       std::nullopt},
      {"app_fifo", "Fifo", r1 / "Fifo.app", (r1 / "Fifo.app/Contents/MacOS/Fifo").string(), std::nullopt,
       std::nullopt},
      {"app_sample_notes", "Sample Notes", root2() / "Sample Notes.app",
       (root2() / "Sample Notes.app/Contents/MacOS/Sample Notes").string(), std::nullopt, std::nullopt},
      {"app_viewer", "Image Viewer", apps1() / "viewer.desktop", "/bin/sh", std::nullopt, std::nullopt, sh_args,
       "Shows images"},
      {"app_text_editor", "Editor", apps2() / "Text Editor.desktop", "/bin/sh", std::nullopt, std::nullopt, sh_args},
  };

  EXPECT_EQ(result.total_apps, result.apps.size());
  // Equal sizes, together with each distinct path being found below, prove that nothing else
  // slipped in, such as TooDeep, readme.txt or the hidden and broken entries.
  ASSERT_EQ(result.apps.size(), expected.size());
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path.string());
    const std::size_t at = index_of(result.apps, e.path.string());
    ASSERT_LT(at, result.apps.size()) << "no record";
    const AppInfo& a = result.apps[at];
    EXPECT_EQ(a.id, e.id);
    EXPECT_EQ(a.name, e.name);
    EXPECT_EQ(a.executable, e.executable);
    EXPECT_EQ(a.version, e.version);
    EXPECT_EQ(icon_side(a.icon), e.icon);
    EXPECT_EQ(a.default_args, e.default_args);
    EXPECT_EQ(a.description, e.description);
    EXPECT_EQ(a.tool_type, llm::ToolType::Unknown);
  }
  // The order: roots in order, a folder before what it holds, desktop entries last in theirs.
  const auto pos = [&](const fs::path& p) { return index_of(result.apps, p.string()); };
  // Root1's records must all come before root2's one. The order among siblings within a root is
  // left open; just parent before child is checked below.
  for (const auto& a : result.apps) {
    if (a.path.starts_with(r1.string())) {
      EXPECT_LT(pos(a.path), pos(root2() / "Sample Notes.app")) << a.path;
    }
  }
  EXPECT_LT(pos(r1 / "Outer.app"), pos(r1 / "Outer.app/Contents/Inner.app"));
  EXPECT_LT(pos(r1 / "Sample Notes.app"), pos(r1 / "Sample Notes.app/Contents/InsideNotes.app"));
  // With 17 records the two desktop entries take positions 15 and 16, in the order of their
  // folders.
  EXPECT_EQ(pos(apps1() / "viewer.desktop"), expected.size() - 2);
  EXPECT_EQ(pos(apps2() / "Text Editor.desktop"), expected.size() - 1);

  EXPECT_TRUE(logged(out, "DEBUG", kDiscoveryTarget, "Directory does not exist: " + (dir_.path() / "missing").string()));
  EXPECT_TRUE(logged(out, "DEBUG", kDiscoveryTarget, "Scanning directory: " + r1.string()));
  // Nested bundles count towards their root, and an absent or unusable plist or icon is not an
  // error. Desktop entries are not in this figure: 14 + 1 from the roots plus 2 entries make the
  // 17 below.
  EXPECT_TRUE(logged(out, "DEBUG", kDiscoveryTarget, "Scanned " + r1.string() + ": 14 apps found, 0 errors"));
  EXPECT_TRUE(logged(out, "DEBUG", kDiscoveryTarget, "Scanned " + root2().string() + ": 1 apps found, 0 errors"));
  EXPECT_TRUE(logged(out, "TRACE", kDiscoveryTarget, "Successfully processed app: Tool 2.5"));
  EXPECT_TRUE(logged(out, "DEBUG", kDiscoveryTarget, "Discovered 17 applications"));
  EXPECT_TRUE(logged(out, "DEBUG", kDiscoveryTarget, "Cached: 0, New: 17"));
  EXPECT_TRUE(logged(out, "DEBUG", kDiscoveryTarget, "Processing 17 new apps"));
}

// Covers the case of a service that is present but has no usable model, then a cache that already
// knows one id shared by two bundles.
TEST_F(Discovery, UnclassifiedAppsAreNotCachedAndClassifiedOnesAreKept) {
  {
    AppDiscovery first = engine(sources());
    const DiscoveryResult result = run(runtime_, first.discover_applications());
    EXPECT_EQ(result.total_apps, 17u);
    // Nothing could be classified, so nothing is cached for good: the file holds no entry.
    std::ifstream in(cache_dir() / "app_cache.json");
    std::stringstream text;
    text << in.rdbuf();
    // The file is written even though there is nothing to keep, as an empty object.
    EXPECT_EQ(text.str(), "{}");
  }

  // A cache from a run with a model: the classified record is known, the others stay new.
  auto seeded = AppCache::create_in(cache_dir());
  ASSERT_TRUE(seeded.has_value());
  // Building the record with the same function that discovery's own records are compared to gives
  // it the id app_sample_notes and version 2.1. A tool type other than Unknown is what makes it
  // count as classified.
  AppInfo known = create_app_info(root1() / "Sample Notes.app");
  known.tool_type = llm::ToolType::Text;
  known.description = "Keeps notes.";
  seeded->set(known);
  ASSERT_TRUE(seeded->save_cache().has_value());

  LogCapture logs;
  AppDiscovery second = engine(sources());
  const DiscoveryResult result = run(runtime_, second.discover_applications());
  // One cache entry accounts for two bundles, because both have the id app_sample_notes: 17 found
  // less 2 known leaves 15 new.
  EXPECT_TRUE(logged(logs.text(), "DEBUG", kDiscoveryTarget, "Cached: 2, New: 15"));
  ASSERT_EQ(result.apps.size(), 17u);
  // Known records come first, in the order found: root1's, then root2's with its own place.
  EXPECT_EQ(result.apps[0], known);
  // A known record takes the path where it was found this time and keeps the rest from the cache.
  // Root2's bundle has no plist, so its version 2.1 can come from nowhere else.
  EXPECT_EQ(result.apps[1].path, (root2() / "Sample Notes.app").string());
  EXPECT_EQ(result.apps[1].description, "Keeps notes.");
  EXPECT_EQ(result.apps[1].version, "2.1");  // the cached version, not the fresh (absent) one
  // The cache holds one entry per id, so the later of the two bundles replaces the earlier and
  // root2's path remains.
  ASSERT_EQ(second.cache().entries().size(), 1u);
  EXPECT_EQ(second.cache().entries().at("app_sample_notes").app_info.path, (root2() / "Sample Notes.app").string());
}

TEST_F(Discovery, ARecordThatTakesTooLongIsSkippedAndCounted) {
  const fs::path slow_root = dir_.path() / "slow";
  const fs::path heavy = bundle(slow_root, "Heavy");
  // A 1024 by 1024 image is meant to take longer to process than the 1 ms limit below. If icon
  // handling became fast enough, this test would need a heavier file.
  icon(heavy, {fx::icns_element("ic10", fx::make_png(1024, 1024, 4))});
  LogCapture logs;
  AppDiscovery d = engine({{slow_root}, {}, std::nullopt}, 1ms);
  const DiscoveryResult result = run(runtime_, d.discover_applications());
  const std::string out = logs.text();
  EXPECT_TRUE(result.apps.empty());
  // Level names are matched at a width of five characters, hence the space before WARN here and
  // before INFO further down.
  EXPECT_TRUE(logged(out, " WARN", kDiscoveryTarget, "Timeout processing app: \"" + heavy.string() + "\""));
  EXPECT_TRUE(logged(out, "DEBUG", kDiscoveryTarget, "Scanned " + slow_root.string() + ": 0 apps found, 1 errors"));
}

TEST_F(Discovery, AFailedCacheSaveIsLoggedAndTheRunGoesOn) {
  AppDiscovery d = engine({{root2()}, {}, std::nullopt});
  // Must come after engine(), which opens the cache in that folder; removed earlier, the failure
  // would not fall on the save.
  fs::remove_all(cache_dir());  // the folder is gone: the temporary file cannot be made
  LogCapture logs;
  const DiscoveryResult result = run(runtime_, d.discover_applications());
  EXPECT_EQ(result.total_apps, 1u);
  EXPECT_TRUE(logged(logs.text(), "ERROR", kDiscoveryTarget, "Failed to save cache: No such file or directory"));
}

// Compares discovery with GIO's own list on whatever machine runs the test. It checks one
// direction: what GIO would show must be found, while further ids are allowed.
TEST_F(Discovery, OnThisMachineTheInstalledDesktopEntriesAppear) {
  AppDiscovery d = engine({{}, system::os::xdg::default_desktop_entry_dirs(), std::nullopt});
  const DiscoveryResult result = run(runtime_, d.discover_applications());
  std::set<std::string> ids;
  for (const auto& a : result.apps) ids.insert(a.id);

  // GLib returns an allocated string or null. The deleter frees the string with g_free, and a null
  // pointer simply means that no such program is on the path.
  std::unique_ptr<gchar, decltype(&g_free)> terminal(g_find_program_in_path("x-terminal-emulator"), &g_free);
  std::size_t shown = 0;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    // The type check has to come first, because the key lookup accepts just desktop entries.
    // Entries that need a terminal are expected only where x-terminal-emulator exists.
    const bool needs_terminal =
        G_IS_DESKTOP_APP_INFO(info) && g_desktop_app_info_get_boolean(G_DESKTOP_APP_INFO(info), "Terminal");
    if (!g_app_info_should_show(info) || (needs_terminal && !terminal)) continue;
    std::string stem = g_app_info_get_id(info);
    // Cuts the eight characters of the suffix: "viewer.desktop" has 14, which leaves "viewer". The
    // result then goes through the same id rule as the scan.
    stem.resize(stem.size() - std::string_view(".desktop").size());
    EXPECT_TRUE(ids.count(app_id_from_stem(stem))) << g_app_info_get_id(info);
    ++shown;
  }
  // The list and the references in it both belong to the caller, so this releases the objects
  // along with the nodes.
  g_list_free_full(all, g_object_unref);
  // The number goes into the test report, since on a machine without entries the loop checks
  // nothing and the test still passes.
  RecordProperty("desktop_entries_shown", static_cast<int>(shown));
}

// --- Classification by the language model -------------------------------------------------

struct Answered {
  std::string name;
  std::string tool_type;  // as the model writes it
  std::string description;
};

// Desktop entries in one folder (listed in id order) and a language-model service that a
// test makes usable with one model on the fake provider.
class Classification : public ::testing::Test {
 protected:
  // The id is the file's stem and the record's id becomes "app_" plus it. Names may repeat between
  // entries, which the test with two "Twin" entries relies on.
  void entry(const std::string& id, const std::string& name) {
    fx::put_file(apps() / (id + ".desktop"), "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/bin/sh\n");
  }
  // "App 01" ... with the ids "app01" ...
  void numbered(int count) {
    for (int i = 1; i <= count; ++i) {
      // The leading zero keeps id order equal to number order: "app02" sorts before "app10",
      // whereas "app2" would not. The batch checks depend on it.
      const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
      entry("app" + n, "App " + n);
    }
  }

  fs::path apps() const { return dir_.path() / "share" / "applications"; }
  fs::path cache_dir() const { return dir_.path() / "cache"; }

  // The engine shares the fixture's service handle, so a model configured after this call is seen
  // by an engine that already exists.
  AppDiscovery engine() {
    auto cache = AppCache::create_in(cache_dir());
    EXPECT_TRUE(cache.has_value());
    return AppDiscovery(runtime_.blocking_executor(), std::move(*cache), {{}, {apps()}, std::vector<fs::path>{}},
                        service_);
  }

  // Call this before queueing answers. Initialisation uses up the health reply, and the final
  // reset clears that traffic so that later request counts cover classification alone. A failed
  // ASSERT in here ends this helper but not the calling test.
  void make_usable() {
    fake_.push(llm::testing::ollama_healthy("m"));
    async::test::run_on(runtime_.executor(), service_->initialize_with_models({llm::testing::ollama_at(fake_, "m")}));
    ASSERT_TRUE(run(runtime_, service_->is_ok()));
    fake_.reset();
  }

  // Wraps the results in a fenced json block inside a chat reply, so the parser has to cope with
  // the fence as well. An empty list gives a valid answer that classifies nothing.
  static FakeReply answer(const std::vector<Answered>& results) {
    json::Json list = json::Json::array();
    for (const auto& r : results) {
      list.push_back({{"name", r.name}, {"description", r.description}, {"tool_type", r.tool_type}});
    }
    const json::Json body = {{"applications", std::move(list)}};
    return FakeReply::json(velkin::testing::ollama_answer("```json\n" + body.dump(2) + "\n```")).on("/m/api/chat");
  }

  // The names each classification request asked about, request by request.
  std::vector<std::vector<std::string>> asked() const {
    const std::string head = "Classify ";
    const std::string tail = "\n\nAnswer {\"applications\": []}.";
    std::vector<std::vector<std::string>> out;
    for (const auto& request : fake_.requests()) {
      const json::Json body = json::Json::parse(request.body);
      const std::string prompt = body["messages"].back()["content"];
      EXPECT_EQ(prompt.rfind(head, 0), 0u) << prompt;
      EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail) << prompt;
      std::vector<std::string> names;
      std::stringstream lines(prompt.substr(head.size(), prompt.size() - head.size() - tail.size()));
      for (std::string line; std::getline(lines, line);) names.push_back(line);
      out.push_back(std::move(names));
    }
    return out;
  }

  // Used to state an expected batch by position: names(apps, 10, 2) gives records 10 and 11. It
  // stops at the end of the list, so a short result shows up as a failed comparison.
  static std::vector<std::string> names(const std::vector<AppInfo>& apps, std::size_t first, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = first; i < first + count && i < apps.size(); ++i) out.push_back(apps[i].name);
    return out;
  }

  // The id has to be present. The reference points into the caller's vector and is valid just as
  // long as that vector.
  static const AppInfo& by_id(const std::vector<AppInfo>& apps, std::string_view id) {
    const auto it = std::find_if(apps.begin(), apps.end(), [&](const AppInfo& a) { return a.id == id; });
    EXPECT_NE(it, apps.end()) << id;
    return *it;
  }

  // A file that does not exist reads as an empty string, which differs from the "{}" of a saved
  // cache without entries, so the two cases cannot be mixed up.
  std::string cache_file() const {
    std::ifstream in(cache_dir() / "app_cache.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Destruction runs in reverse, so the service and the runtime are gone before the fake provider
  // they talk to.
  velkin::testing::TempDir dir_;
  llm::testing::PromptFolder prompts_;
  FakeProvider fake_;
  async::Runtime runtime_{2, 2};
  std::shared_ptr<llm::LLMService> service_ = llm::LLMService::create(prompts_.dir());
};

// Both ends are included, and the names are padded as in numbered(), because answers are matched
// by exact name. answers_for(6, 10, "media") covers App 06 to App 10.
std::vector<Answered> answers_for(int first, int last, const std::string& tool_type) {
  std::vector<Answered> out;
  for (int i = first; i <= last; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    out.push_back({"App " + n, tool_type, "Application number " + n + "."});
  }
  return out;
}

// Twelve records split into batches of 5, 5 and 2. The different tool type in each scripted answer
// shows which batch a record was classified by.
TEST_F(Classification, NewAppsGoToTheModelInBatchesOfFiveAndASecondRunAsksNothing) {
  numbered(12);
  make_usable();
  fake_.push({answer(answers_for(1, 5, "text")), answer(answers_for(6, 10, "media")),
              answer(answers_for(11, 12, "code"))});

  AppDiscovery d = engine();
  LogCapture logs;
  const DiscoveryResult first = run(runtime_, d.discover_applications());
  const std::string out = logs.text();

  ASSERT_EQ(first.total_apps, 12u);
  // Ties the batches to the order of the returned records; the next check pins the first batch to
  // fixed names, so a shared mistake in order would still show.
  EXPECT_EQ(asked(), (std::vector<std::vector<std::string>>{
                         names(first.apps, 0, 5), names(first.apps, 5, 5), names(first.apps, 10, 2)}));
  EXPECT_EQ(asked().front(), (std::vector<std::string>{"App 01", "App 02", "App 03", "App 04", "App 05"}));
  EXPECT_TRUE(logged(out, "DEBUG", kDiscoveryTarget, "Processing 12 new apps"));
  for (const char* line : {"Processing LLM batch 1/3", "Processing LLM batch 2/3", "Processing LLM batch 3/3"}) {
    EXPECT_TRUE(logged(out, "DEBUG", kDiscoveryTarget, line)) << line;
  }
  EXPECT_TRUE(logged(out, " INFO", AppAnalyzer::kLogTarget,
                     R"(Analyzing 2 applications: ["App 11", "App 12"])"));
  EXPECT_EQ(by_id(first.apps, "app_app03").tool_type, llm::ToolType::Text);
  EXPECT_EQ(by_id(first.apps, "app_app03").description, "Application number 03.");
  EXPECT_EQ(by_id(first.apps, "app_app07").tool_type, llm::ToolType::Media);
  EXPECT_EQ(by_id(first.apps, "app_app12").tool_type, llm::ToolType::Code);

  // The file holds every classified record.
  auto entries = parse_cache(cache_file());
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 12u);
  for (const auto& app : first.apps) EXPECT_EQ(entries->at(app.id).app_info, app) << app.id;

  // Again, and after a restart over the same file: everything is known, no model call.
  LogCapture again;
  const DiscoveryResult second = run(runtime_, d.discover_applications());
  AppDiscovery restarted = engine();
  const DiscoveryResult third = run(runtime_, restarted.discover_applications());
  const std::string again_out = again.text();
  // The count stays at the three requests of the first run. The second run relies on what the
  // engine holds, the third on what the file holds.
  EXPECT_EQ(fake_.requests().size(), 3u);
  EXPECT_EQ(second.apps, first.apps);
  EXPECT_EQ(third.apps, first.apps);
  EXPECT_TRUE(logged(again_out, "DEBUG", kDiscoveryTarget, "Cached: 12, New: 0"));
  EXPECT_TRUE(logged(again_out, "DEBUG", kDiscoveryTarget, "Processing 0 new apps"));
  EXPECT_EQ(again_out.find("Processing LLM batch"), std::string::npos);
}

// With a service but no usable model, records are returned unclassified and left out of the cache,
// so they count as new again once a model exists.
TEST_F(Classification, AppsFoundWhileNoModelIsUsableAreClassifiedByALaterRun) {
  numbered(7);
  AppDiscovery d = engine();
  LogCapture logs;
  const DiscoveryResult before = run(runtime_, d.discover_applications());
  const std::string out = logs.text();
  ASSERT_EQ(before.total_apps, 7u);
  EXPECT_TRUE(logged(out, " WARN", kDiscoveryTarget,
                     "LLM not configured, skipping app analysis: Configuration error: LLM service not ok: no healthy "
                     "models are enabled. Please enable at least one model in settings."));
  for (const auto& app : before.apps) {
    EXPECT_EQ(app.tool_type, llm::ToolType::Unknown);
    EXPECT_FALSE(app.description.has_value());
  }
  EXPECT_EQ(cache_file(), "{}");  // nothing cached for good

  // A model configured later (the same engine, the same service handle).
  make_usable();
  fake_.push({answer(answers_for(1, 5, "utility")), answer(answers_for(6, 7, "system"))});
  LogCapture later;
  const DiscoveryResult after = run(runtime_, d.discover_applications());
  EXPECT_TRUE(logged(later.text(), "DEBUG", kDiscoveryTarget, "Cached: 0, New: 7"));
  // Seven new records need two requests, of 5 and 2.
  EXPECT_EQ(asked().size(), 2u);
  for (const auto& app : after.apps) EXPECT_TRUE(is_classified(app)) << app.id;
  EXPECT_EQ(parse_cache(cache_file())->size(), 7u);
}

// Here no service is passed at all. Unlike the case of a service without a model, the records are
// written to the cache, though without a category.
TEST_F(Classification, AnEngineWithoutAServiceCachesUnclassifiedUntilOneIsGiven) {
  numbered(3);
  auto cache = AppCache::create_in(cache_dir());
  ASSERT_TRUE(cache.has_value());
  AppDiscovery d(runtime_.blocking_executor(), std::move(*cache), {{}, {apps()}, std::vector<fs::path>{}});
  LogCapture logs;
  run(runtime_, d.discover_applications());
  EXPECT_TRUE(logged(logs.text(), " WARN", kDiscoveryTarget, "No LLM service available, skipping app analysis"));
  auto cached = parse_cache(cache_file());
  ASSERT_TRUE(cached.has_value()) << cached.error();
  EXPECT_EQ(cached->size(), 3u);
  for (const auto& [id, entry] : *cached) EXPECT_FALSE(is_classified(entry.app_info)) << id;

  // Handed over later, with a model: the unclassified entries are new again.
  make_usable();
  // Works between runs on an existing engine. Being cached does not make the three records known,
  // since they were neither classified nor asked about.
  d.set_llm_service(service_);
  fake_.push(answer(answers_for(1, 3, "utility")));
  LogCapture later;
  const DiscoveryResult after = run(runtime_, d.discover_applications());
  EXPECT_TRUE(logged(later.text(), "DEBUG", kDiscoveryTarget, "Cached: 0, New: 3"));
  EXPECT_EQ(asked().size(), 1u);
  for (const auto& app : after.apps) EXPECT_TRUE(is_classified(app)) << app.id;
}

// The service's state is checked even with zero new records, so the warning about a missing model
// still appears. With a usable model the same empty run sends no request.
TEST_F(Classification, WithNothingNewTheServiceIsStillAsked) {
  // The folder exists but is empty, so the zero comes from having no entries and not from an
  // absent folder.
  fs::create_directories(apps());
  {
    AppDiscovery d = engine();
    LogCapture logs;
    EXPECT_EQ(run(runtime_, d.discover_applications()).total_apps, 0u);
    const std::string out = logs.text();
    EXPECT_TRUE(logged(out, "DEBUG", kDiscoveryTarget, "Processing 0 new apps"));
    EXPECT_TRUE(logged(out, " WARN", kDiscoveryTarget,
                       "LLM not configured, skipping app analysis: Configuration error: LLM service not ok: no "
                       "healthy models are enabled. Please enable at least one model in settings."));
  }
  make_usable();
  AppDiscovery d = engine();
  LogCapture logs;
  run(runtime_, d.discover_applications());
  const std::string out = logs.text();
  EXPECT_EQ(out.find("LLM not configured"), std::string::npos);
  EXPECT_EQ(out.find("Processing LLM batch"), std::string::npos);
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(cache_file(), "{}");
}

// An unreadable answer would come back the same way: its batch is settled. A failed
// request is tried again.
TEST_F(Classification, AFailedRequestIsTriedAgainByTheNextRunAnUnreadableAnswerIsNot) {
  numbered(12);
  make_usable();
  // One good answer, one that fails to parse because tool types are matched by letter case, and
  // one HTTP error. Each batch thus ends in a different way.
  fake_.push({answer(answers_for(1, 5, "text")), answer(answers_for(6, 10, "Media")),
              FakeReply::text("model is down", 500).on("/m/api/chat")});
  AppDiscovery d = engine();
  LogCapture logs;
  const DiscoveryResult first = run(runtime_, d.discover_applications());
  const std::string out = logs.text();
  EXPECT_EQ(asked().size(), 3u);  // a failing batch does not stop the others
  EXPECT_NE(out.find("ERROR velkin_lib::app_run::discovery"), std::string::npos);
  // Matches just the start of the parser's message, up to the rejected value.
  EXPECT_NE(out.find("LLM analysis failed for batch 2: Analysis error: Failed to parse app analysis response: "
                     "unknown variant `Media`"),
            std::string::npos);
  EXPECT_TRUE(logged(out, "ERROR", kDiscoveryTarget,
                     "LLM analysis failed for batch 3: Configuration error: API error 500 Internal Server Error: model "
                     "is down"));
  std::size_t classified = 0;
  for (const auto& app : first.apps) classified += is_classified(app) ? 1 : 0;
  EXPECT_EQ(classified, 5u);
  EXPECT_EQ(parse_cache(cache_file())->size(), 12u);  // all cached, seven of them without a category

  // Clears the first run's three requests, so that asked() below reports the second run alone.
  fake_.reset();
  fake_.push(answer(answers_for(11, 12, "code")));
  LogCapture again;
  const DiscoveryResult second = run(runtime_, d.discover_applications());
  // Known are the 5 classified records and the 5 whose answer could not be read; new are the 2
  // whose request failed.
  EXPECT_TRUE(logged(again.text(), "DEBUG", kDiscoveryTarget, "Cached: 10, New: 2"));
  EXPECT_EQ(asked(), (std::vector<std::vector<std::string>>{names(first.apps, 10, 2)}));
  classified = 0;
  for (const auto& app : second.apps) classified += is_classified(app) ? 1 : 0;
  EXPECT_EQ(classified, 7u);  // batch 2 stays as its unreadable answer left it
}

// Answers are matched against the whole list of new records and not just the batch they reply to,
// by exact name and taking the first match.
TEST_F(Classification, ResultsApplyToTheFirstAppOfTheirExactName) {
  // Batch 1: Alpha, Beta, Gamma, Twin (a4), Delta; batch 2: Twin (a6), Omega.
  entry("a1", "Alpha");
  entry("a2", "Beta");
  entry("a3", "Gamma");
  entry("a4", "Twin");
  entry("a5", "Delta");
  entry("a6", "Twin");
  entry("a7", "Omega");
  make_usable();
  // The first answer mixes the cases: a name twice, a wrong letter case, a name from the other
  // batch, a shared name, a name nobody has and an "unknown" type. The second is empty, so what
  // Omega gets must come from the first.
  fake_.push({answer({{"Alpha", "text", "First."},
                      {"beta", "media", "Another letter case."},
                      {"Omega", "media", "From the other batch."},
                      {"Twin", "code", "The first twin."},
                      {"Nobody", "file", "Not installed."},
                      {"Gamma", "unknown", "Hard to say."},
                      {"Alpha", "file", "Second."}}),
              answer({})});
  AppDiscovery d = engine();
  const DiscoveryResult result = run(runtime_, d.discover_applications());
  ASSERT_EQ(asked().size(), 2u);
  // Omega is still asked about in its own batch, although the first answer already covers it.
  EXPECT_EQ(asked()[1], (std::vector<std::string>{"Twin", "Omega"}));

  struct Expected {
    std::string id;
    llm::ToolType type;
    std::optional<std::string> description;
  };
  const std::vector<Expected> expected = {
      {"app_a1", llm::ToolType::File, "Second."},  // the last result for a name wins
      {"app_a2", llm::ToolType::Unknown, std::nullopt},
      {"app_a3", llm::ToolType::Unknown, "Hard to say."},
      {"app_a4", llm::ToolType::Code, "The first twin."},
      {"app_a5", llm::ToolType::Unknown, std::nullopt},
      {"app_a6", llm::ToolType::Unknown, std::nullopt},  // the second of the name, in a later batch
      {"app_a7", llm::ToolType::Media, "From the other batch."},
  };
  ASSERT_EQ(result.apps.size(), expected.size());
  // Comparing by position is possible because the desktop entries are listed in id order, a1 to
  // a7.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(result.apps[i].id, expected[i].id);
    EXPECT_EQ(result.apps[i].tool_type, expected[i].type);
    EXPECT_EQ(result.apps[i].description, expected[i].description);
  }
  // Records that stayed without a category are cached as well, here four of the seven.
  EXPECT_EQ(parse_cache(cache_file())->size(), 7u);
}

TEST_F(Classification, AnAppTheModelCannotPlaceIsAskedAboutOncePerProcess) {
  entry("a1", "Alpha");
  entry("a2", "Beta");
  entry("a3", "Gamma");
  make_usable();
  // Alpha is placed, Beta is "unknown" to the model, Gamma left out.
  fake_.push(answer({{"Alpha", "text", "Edits text."}, {"Beta", "unknown", "Hard to say."}}));
  {
    AppDiscovery d = engine();
    run(runtime_, d.discover_applications());
    LogCapture again;
    const DiscoveryResult second = run(runtime_, d.discover_applications());
    // Beta and Gamma count as known although they have no category: having been asked about and
    // answered is enough within this process.
    EXPECT_TRUE(logged(again.text(), "DEBUG", kDiscoveryTarget, "Cached: 3, New: 0"));
    EXPECT_EQ(asked().size(), 1u);
    EXPECT_EQ(by_id(second.apps, "app_a2").description, "Hard to say.");  // the cached record, as answered
  }
  // After a restart the two are asked about once more; a run of that process then asks nothing.
  fake_.reset();
  fake_.push(answer({{"Beta", "other", "Does something."}, {"Gamma", "unknown", "Unclear."}}));
  // That memory is not in the file. The new engine finds Alpha classified and treats the other two
  // as new, hence 1 cached and 2 new.
  AppDiscovery restarted = engine();
  LogCapture logs;
  const DiscoveryResult result = run(runtime_, restarted.discover_applications());
  // The fake has no further answer queued, and the single request seen below shows that this run
  // did not ask, even though Gamma is still unknown.
  run(runtime_, restarted.discover_applications());
  EXPECT_TRUE(logged(logs.text(), "DEBUG", kDiscoveryTarget, "Cached: 1, New: 2"));
  EXPECT_EQ(asked(), (std::vector<std::vector<std::string>>{{"Beta", "Gamma"}}));
  EXPECT_EQ(by_id(result.apps, "app_a2").tool_type, llm::ToolType::Other);
  EXPECT_EQ(by_id(result.apps, "app_a3").tool_type, llm::ToolType::Unknown);
}

}  // namespace
}  // namespace velkin::app_run
