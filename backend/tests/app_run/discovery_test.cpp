#include "app_run/discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "app_run/app_info.hpp"
#include "app_run/app_run_support.hpp"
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
using namespace std::chrono_literals;

constexpr std::string_view kTarget = AppDiscovery::kLogTarget;

void executable_file(const fs::path& path, std::string_view content = "#!/bin/sh\nexit 0\n") {
  fx::put_file(path, content);
  fs::permissions(path, fs::perms::owner_all);
}

fs::path bundle(const fs::path& root, const std::string& name, std::optional<std::string> exe_name = std::nullopt) {
  const fs::path b = fx::make_bundle(root, name + ".app");
  executable_file(b / "Contents" / "MacOS" / exe_name.value_or(name));
  return b;
}

void plist(const fs::path& b, fx::PlistForm form, std::vector<fx::PlistEntry> entries) {
  fx::put_file(b / "Contents" / "Info.plist", fx::write_plist(form, entries));
}

void icon(const fs::path& b, const std::vector<std::string>& elements) {
  fx::put_file(b / "Contents" / "Resources" / "AppIcon.icns", fx::icns_family(elements));
}

std::optional<std::uint32_t> icon_side(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  auto png = fx::decode_icon_url(*url);
  if (!png) return 0;
  return png->width;
}

std::size_t index_of(const std::vector<AppInfo>& apps, std::string_view path) {
  const auto it = std::find_if(apps.begin(), apps.end(), [&](const AppInfo& a) { return a.path == path; });
  return static_cast<std::size_t>(it - apps.begin());
}

// Two bundle roots and two desktop-entry folders with every kind of candidate the scan meets.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path r1 = root1(), r2 = root2();
    fs::create_directories(r1);
    fs::create_directories(r2);

    const fs::path notes = bundle(r1, "Sample Notes");
    plist(notes, fx::PlistForm::Xml,
          {{"CFBundleShortVersionString", fx::str("2.1")}, {"CFBundleVersion", fx::str("210")},
           {"CFBundleIconFile", fx::str("AppIcon")}});
    icon(notes, {fx::icns_element("ic07", fx::make_png(128, 128, 4))});

    const fs::path binary = bundle(r1, "Binary");
    plist(binary, fx::PlistForm::Binary, {{"CFBundleVersion", fx::str("3.0")}});
    icon(binary, {fx::icns_element("ic13", fx::make_png(256, 256, 4))});

    const fs::path masked = bundle(r1, "Masked");
    plist(masked, fx::PlistForm::Text, {{"CFBundleShortVersionString", fx::str("7")}});
    icon(masked, {fx::icns_element("it32", fx::it32_data()), fx::icns_element("t8mk", fx::t8mk_data(200))});

    icon(bundle(r1, "Unmasked"), {fx::icns_element("it32", fx::it32_data())});
    icon(bundle(r1, "Jpeg2000"), {fx::icns_element("ic10", fx::jpeg2000_data())});
    bundle(r1, "Other", "Different");
    bundle(r1, "Tool 2.5");

    fs::create_directories(r1 / "Sample.APP" / "Contents" / "MacOS");
    executable_file(r1 / "Sample.APP" / "Contents" / "MacOS" / "Sample");
    fx::put_file(r1 / "tool.app", "a plain file named like a bundle");
    fx::put_file(r1 / "readme.txt", "no candidate");
    fs::create_directory_symlink(notes, r1 / "Link.app");

    const fs::path outer = bundle(r1, "Outer");
    bundle(outer / "Contents", "Inner");                 // depth 3: found
    bundle(outer / "Contents" / "Deep", "TooDeep");      // depth 4: not
    bundle(notes / "Contents", "InsideNotes");           // reached through the bundle, never the link

    const fs::path fifo = bundle(r1, "Fifo");
    ASSERT_EQ(::mkfifo((fifo / "Contents" / "Info.plist").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((fifo / "Contents" / "Resources" / "AppIcon.icns").c_str(), 0600), 0);

    bundle(r2, "Sample Notes");  // the same stem in another root: the same id

    const std::string exec = "Exec=/bin/sh -c 'exec \"$0\" \"$@\"' %U --flag \"two words\"\n";
    fx::put_file(apps1() / "viewer.desktop",
                 "[Desktop Entry]\nType=Application\nName=Image Viewer\nComment=Shows images\n" + exec);
    fx::put_file(apps1() / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=Hidden\nHidden=true\n" + exec);
    fx::put_file(apps1() / "broken.desktop", "[Desktop Entry\nName=Broken");
    fx::put_file(apps2() / "viewer.desktop", "[Desktop Entry]\nType=Application\nName=Shadowed\n" + exec);
    fx::put_file(apps2() / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=Also hidden\n" + exec);
    fx::put_file(apps2() / "Text Editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\n" + exec);
  }

  fs::path root1() const { return dir_.path() / "root1"; }
  fs::path root2() const { return dir_.path() / "root2"; }
  fs::path apps1() const { return dir_.path() / "share1" / "applications"; }
  fs::path apps2() const { return dir_.path() / "share2" / "applications"; }
  fs::path cache_dir() const { return dir_.path() / "cache"; }

  DiscoverySources sources() const {
    return {{root1(), dir_.path() / "missing", root2()}, {apps1(), apps2()}, std::vector<fs::path>{}};
  }

  AppDiscovery engine(DiscoverySources s, std::chrono::milliseconds limit = kRecordTimeLimit) {
    auto cache = AppCache::create_in(cache_dir());
    EXPECT_TRUE(cache.has_value());
    return AppDiscovery(runtime_.blocking_executor(), std::move(*cache), std::move(s), limit);
  }

  velkin::testing::TempDir dir_;
  async::Runtime runtime_{2, 2};
};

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
  const std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\"", "--flag", "two words"};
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
  for (const auto& a : result.apps) {
    if (a.path.starts_with(r1.string())) {
      EXPECT_LT(pos(a.path), pos(root2() / "Sample Notes.app")) << a.path;
    }
  }
  EXPECT_LT(pos(r1 / "Outer.app"), pos(r1 / "Outer.app/Contents/Inner.app"));
  EXPECT_LT(pos(r1 / "Sample Notes.app"), pos(r1 / "Sample Notes.app/Contents/InsideNotes.app"));
  EXPECT_EQ(pos(apps1() / "viewer.desktop"), expected.size() - 2);
  EXPECT_EQ(pos(apps2() / "Text Editor.desktop"), expected.size() - 1);

  EXPECT_TRUE(logged(out, "DEBUG", kTarget, "Directory does not exist: " + (dir_.path() / "missing").string()));
  EXPECT_TRUE(logged(out, "DEBUG", kTarget, "Scanning directory: " + r1.string()));
  EXPECT_TRUE(logged(out, "DEBUG", kTarget, "Scanned " + r1.string() + ": 14 apps found, 0 errors"));
  EXPECT_TRUE(logged(out, "DEBUG", kTarget, "Scanned " + root2().string() + ": 1 apps found, 0 errors"));
  EXPECT_TRUE(logged(out, "TRACE", kTarget, "Successfully processed app: Tool 2.5"));
  EXPECT_TRUE(logged(out, "DEBUG", kTarget, "Discovered 17 applications"));
  EXPECT_TRUE(logged(out, "DEBUG", kTarget, "Cached: 0, New: 17"));
  EXPECT_TRUE(logged(out, "DEBUG", kTarget, "Processing 17 new apps"));
}

TEST_F(Discovery, UnclassifiedAppsAreNotCachedAndClassifiedOnesAreKept) {
  {
    AppDiscovery first = engine(sources());
    const DiscoveryResult result = run(runtime_, first.discover_applications());
    EXPECT_EQ(result.total_apps, 17u);
    // Nothing could be classified, so nothing is cached for good: the file holds no entry.
    std::ifstream in(cache_dir() / "app_cache.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "{}");
  }

  // A cache from a run with a model: the classified record is known, the others stay new.
  auto seeded = AppCache::create_in(cache_dir());
  ASSERT_TRUE(seeded.has_value());
  AppInfo known = create_app_info(root1() / "Sample Notes.app");
  known.tool_type = llm::ToolType::Text;
  known.description = "Keeps notes.";
  seeded->set(known);
  ASSERT_TRUE(seeded->save_cache().has_value());

  LogCapture logs;
  AppDiscovery second = engine(sources());
  const DiscoveryResult result = run(runtime_, second.discover_applications());
  EXPECT_TRUE(logged(logs.text(), "DEBUG", kTarget, "Cached: 2, New: 15"));
  ASSERT_EQ(result.apps.size(), 17u);
  // Known records come first, in the order found: root1's, then root2's with its own place.
  EXPECT_EQ(result.apps[0], known);
  EXPECT_EQ(result.apps[1].path, (root2() / "Sample Notes.app").string());
  EXPECT_EQ(result.apps[1].description, "Keeps notes.");
  EXPECT_EQ(result.apps[1].version, "2.1");  // the cached version, not the fresh (absent) one
  ASSERT_EQ(second.cache().entries().size(), 1u);
  EXPECT_EQ(second.cache().entries().at("app_sample_notes").app_info.path, (root2() / "Sample Notes.app").string());
}

TEST_F(Discovery, ARecordThatTakesTooLongIsSkippedAndCounted) {
  const fs::path slow_root = dir_.path() / "slow";
  const fs::path heavy = bundle(slow_root, "Heavy");
  icon(heavy, {fx::icns_element("ic10", fx::make_png(1024, 1024, 4))});
  LogCapture logs;
  AppDiscovery d = engine({{slow_root}, {}, std::nullopt}, 1ms);
  const DiscoveryResult result = run(runtime_, d.discover_applications());
  const std::string out = logs.text();
  EXPECT_TRUE(result.apps.empty());
  EXPECT_TRUE(logged(out, " WARN", kTarget, "Timeout processing app: \"" + heavy.string() + "\""));
  EXPECT_TRUE(logged(out, "DEBUG", kTarget, "Scanned " + slow_root.string() + ": 0 apps found, 1 errors"));
}

TEST_F(Discovery, AFailedCacheSaveIsLoggedAndTheRunGoesOn) {
  AppDiscovery d = engine({{root2()}, {}, std::nullopt});
  fs::remove_all(cache_dir());  // the folder is gone: the temporary file cannot be made
  LogCapture logs;
  const DiscoveryResult result = run(runtime_, d.discover_applications());
  EXPECT_EQ(result.total_apps, 1u);
  EXPECT_TRUE(logged(logs.text(), "ERROR", kTarget, "Failed to save cache: No such file or directory"));
}

TEST_F(Discovery, OnThisMachineTheInstalledDesktopEntriesAppear) {
  AppDiscovery d = engine({{}, system::os::xdg::default_desktop_entry_dirs(), std::nullopt});
  const DiscoveryResult result = run(runtime_, d.discover_applications());
  std::set<std::string> ids;
  for (const auto& a : result.apps) ids.insert(a.id);

  std::unique_ptr<gchar, decltype(&g_free)> terminal(g_find_program_in_path("x-terminal-emulator"), &g_free);
  std::size_t shown = 0;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    const bool needs_terminal =
        G_IS_DESKTOP_APP_INFO(info) && g_desktop_app_info_get_boolean(G_DESKTOP_APP_INFO(info), "Terminal");
    if (!g_app_info_should_show(info) || (needs_terminal && !terminal)) continue;
    std::string stem = g_app_info_get_id(info);
    stem.resize(stem.size() - std::string_view(".desktop").size());
    EXPECT_TRUE(ids.count(app_id_from_stem(stem))) << g_app_info_get_id(info);
    ++shown;
  }
  g_list_free_full(all, g_object_unref);
  RecordProperty("desktop_entries_shown", static_cast<int>(shown));
}

}  // namespace
}  // namespace velkin::app_run
