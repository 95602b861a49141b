/*
 * Tests how application bundles are read: which icon is chosen, which version string is reported,
 * which executable is found and which command launches the application. Most cases build a bundle
 * in a temporary directory with the fixture builders, call the function on it and compare the
 * result. Icons are told apart by their side length, 128, 256 or 512, which icon_side recovers
 * from the returned data URL. Where a result of nullopt or the fallback is expected, a tempting
 * wrong candidate is often planted beside it, so that the expectation fails if the candidate is
 * picked. The last test only computes launch commands and needs no files.
 */
#include "system/os/macos/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "support/command_harness.hpp"
#include "system/os/bundle_fixtures.hpp"
#include "system/os/macos/bounded_file.hpp"

namespace velkin::system::os::macos {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;

// Icon files whose images tell which one was chosen.
std::string icon_128() { return icns_family({icns_element("ic07", make_png(128, 128, 4))}); }
std::string icon_256() { return icns_family({icns_element("ic13", make_png(256, 256, 4))}); }
std::string icon_512() { return icns_family({icns_element("ic09", make_png(512, 512, 3))}); }

// An absent URL gives nullopt quietly, but a URL that does not decode fails the test as well, so a
// broken image cannot pass where nullopt is expected.
std::optional<std::uint32_t> icon_side(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  auto png = decode_icon_url(*url);
  if (!png) {
    ADD_FAILURE() << "not a valid PNG data URL";
    return std::nullopt;
  }
  EXPECT_EQ(png->width, png->height);
  return png->width;
}

// The bundle's Contents folder need not exist yet, because put_file creates it. A second call for
// the same bundle replaces the first list.
void put_plist(const fs::path& bundle, const std::vector<PlistEntry>& entries, PlistForm form = PlistForm::Xml) {
  put_file(bundle / "Contents" / "Info.plist", write_plist(form, entries));
}

// Runs `fn` on its own thread. When it has not returned after a generous while, the case fails
// and writers keep being attached to the FIFOs in `fifos` until a blocked open comes back.
template <class Fn>
auto without_hanging(Fn fn, const std::vector<fs::path>& fifos) {
  // The future of std::async waits for its thread when destroyed, so simply returning after the
  // timeout would hang the whole test program. `fn` may capture locals by reference because this
  // function does not return before it has finished.
  auto result = std::async(std::launch::async, fn);
  if (result.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
    ADD_FAILURE() << "blocked on a FIFO";
    while (result.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout) {
      for (const auto& f : fifos) {
        // Without O_NONBLOCK this open would itself wait for a reader. With it, the open fails at
        // once when nobody is reading; when it succeeds, the blocked reader wakes up and sees the
        // end of the file after the close.
        int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  return result.get();
}

// GoogleTest constructs a new fixture object for each test, so `dir_` is created anew and bundles
// of the same name in different tests do not share an object.
class Bundles : public ::testing::Test {
 protected:
  velkin::testing::TempDir dir_;
  const fs::path& root() const { return dir_.path(); }
};

TEST_F(Bundles, DefaultDirectoriesAreTheFiveRootsInOrder) {
  EXPECT_EQ(get_default_directories(), (std::vector<std::string>{"/Applications", "/System/Applications", "/usr/bin",
                                                                  "/usr/local/bin", "/opt/homebrew/bin"}));
}

// The names probe the suffix rule: `.APP` differs in case, `.app` has nothing before the suffix,
// `X.app.bak` has it in the middle and `Xapp` lacks the dot. Each folder is otherwise complete,
// with a plist and an icon, so only the path can be the reason for nullopt. Paths inside a real
// bundle are refused as well.
TEST_F(Bundles, PathsThatAreNoBundleGiveNeitherIconNorVersion) {
  const std::vector<PlistEntry> plist = {{"CFBundleVersion", str("1")}, {"CFBundleIconFile", str("AppIcon")}};
  for (std::string name : {"X.APP", ".app", "X.app.bak", "Xapp"}) {
    const fs::path p = make_bundle(root(), name);
    put_plist(p, plist);
    put_file(p / "Contents" / "Resources" / "AppIcon.icns", icon_128());
  }
  put_file(root() / "File.app", "not a directory");
  const fs::path real = make_bundle(root(), "Real.app");
  put_plist(real, plist);
  put_file(real / "Contents" / "MacOS" / "Real", "#!/bin/sh\n");
  put_file(real / "Contents" / "Resources" / "AppIcon.icns", icon_128());
  ASSERT_EQ(get_app_version(real), "1");  // the same content in a real bundle reads

  for (fs::path p : {fs::path("/usr/bin/ls"), root() / "File.app", root() / "X.APP", root() / ".app",
                     root() / "X.app.bak", root() / "Xapp", root() / "Missing.app", real / "Contents" / "MacOS" / "Real",
                     real / "Contents"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(extract_app_icon(p), std::nullopt);
    EXPECT_EQ(get_app_version(p), std::nullopt);
  }
}

// The suffix is judged on the path as given, not on the link's target: Linked.app is read although
// it points to Target.dir, which is refused under its own name. With the trailing slash,
// std::filesystem reports an empty file name, so the suffix cannot simply be taken from the last
// component.
TEST_F(Bundles, BundlePathFollowsSymbolicLinksAndIgnoresTrailingSlash) {
  const fs::path real = make_bundle(root(), "Target.dir");
  put_plist(real, {{"CFBundleShortVersionString", str("3.1")}});
  fs::create_directory_symlink(real, root() / "Linked.app");
  EXPECT_EQ(get_app_version(root() / "Linked.app"), "3.1");
  EXPECT_EQ(get_app_version(root() / "Target.dir"), std::nullopt);
  EXPECT_EQ(get_app_version(fs::path((root() / "Linked.app").string() + "/")), "3.1");
}

// 100 bytes cover the family header, the element header and 84 bytes of PNG, so both declared
// lengths reach past the end of the file.
std::string icon_256_cut() { return icon_256().substr(0, 100); }
// Colour data without its t8mk mask, which counts as no usable image;
// IconDataUrlIsStrictBase64OfTheChosenElement adds the mask and gets a picture.
std::string it32_only() { return icns_family({icns_element("it32", it32_data())}); }

// One row of icon_cases. `name` becomes part of the GoogleTest name, so it must be unique and
// consist of letters, digits and underscores. An empty `icon_file` differs from an absent one: it
// writes a plist whose icon name is the empty string.
struct IconCase {
  std::string name;
  std::optional<std::string> icon_file;  // CFBundleIconFile; absent: no Info.plist at all
  // Relative to Contents, with their content (built when the case runs).
  std::vector<std::pair<std::string, std::string (*)()>> files;
  // The expected side of the chosen icon.
  std::optional<std::uint32_t> side;
};

// An expected 256 means the named file was used, 128 that the scan had to step in. For
// `AppIcon.ICNS` the name becomes `AppIcon.ICNS.icns`, and the 512 image under the exact name
// shows up if the suffix is not appended. `Sub/../AppIcon` is refused although it would resolve to
// an existing file inside Resources.
std::vector<IconCase> icon_cases() {
  // In every case Resources/A.icns (128) is what the fallback scan finds first.
  return {
      {"NameGetsIcnsAppended", "AppIcon", {{"Resources/AppIcon.icns", icon_256}}, 256},
      {"NameWithIcnsIsUsedUnchanged", "AppIcon.icns", {{"Resources/AppIcon.icns", icon_256}}, 256},
      {"UpperCaseEndingStillGetsIcnsAppended",
       "AppIcon.ICNS",
       {{"Resources/AppIcon.ICNS.icns", icon_256}, {"Resources/AppIcon.ICNS", icon_512}},
       256},
      {"UpperCaseFileIsNeitherNamedNorScanned", "AppIcon.ICNS", {{"Resources/AppIcon.ICNS", icon_256}}, 128},
      {"NameReachesIntoSubfolder", "Sub/AppIcon", {{"Resources/Sub/AppIcon.icns", icon_256}}, 256},
      {"ScanDoesNotGoIntoSubfolders", std::nullopt, {{"Resources/Sub/Deep.icns", icon_256}}, 128},
      {"NoInfoPlistScans", std::nullopt, {}, 128},
      {"NamedFileMissingScans", "Gone", {}, 128},
      {"NamedFileDamagedScans", "AppIcon", {{"Resources/AppIcon.icns", icon_256_cut}}, 128},
      {"NamedFileWithoutUsableImageScans", "AppIcon", {{"Resources/AppIcon.icns", it32_only}}, 128},
      {"ParentComponentIsRefused", "../Outside", {{"Outside.icns", icon_256}}, 128},
      {"ParentComponentInsideIsRefused", "Sub/../AppIcon", {{"Resources/AppIcon.icns", icon_256}}, 128},
      {"EmptyNameLooksForDotIcns", "", {{"Resources/.icns", icon_256}}, 256},
  };
}

class BundleIcons : public Bundles, public ::testing::WithParamInterface<IconCase> {};

// Files are placed relative to Contents rather than Resources, so that Outside.icns lies exactly
// where `../Outside` would lead.
TEST_P(BundleIcons, PreferredIconThenScan) {
  const auto& c = GetParam();
  const fs::path bundle = make_bundle(root(), "Foo.app");
  if (c.icon_file) put_plist(bundle, {{"CFBundleIconFile", str(*c.icon_file)}});
  put_file(bundle / "Contents" / "Resources" / "A.icns", icon_128());
  for (const auto& [rel, content] : c.files) put_file(bundle / "Contents" / rel, content());
  EXPECT_EQ(icon_side(extract_app_icon(bundle)), c.side);
}

INSTANTIATE_TEST_SUITE_P(Cases, BundleIcons, ::testing::ValuesIn(icon_cases()),
                         [](const auto& info) { return info.param.name; });

// Joining with an absolute right-hand path discards the left side in std::filesystem, so an
// unchecked name would leave the bundle. The target exists once `.icns` is appended. Removing
// A.icns then shows that the outside file is not used as a last resort either.
TEST_F(Bundles, AbsoluteIconNameIsRefused) {
  const fs::path bundle = make_bundle(root(), "Foo.app");
  put_file(root() / "Elsewhere" / "Icon.icns", icon_256());
  put_plist(bundle, {{"CFBundleIconFile", str((root() / "Elsewhere" / "Icon").string())}});
  put_file(bundle / "Contents" / "Resources" / "A.icns", icon_128());
  EXPECT_EQ(icon_side(extract_app_icon(bundle)), 128u);
  fs::remove(bundle / "Contents" / "Resources" / "A.icns");
  EXPECT_EQ(extract_app_icon(bundle), std::nullopt);
}

// The bundle is made by hand because make_bundle would create Resources. Icons lie beside the
// bundle and in Contents, and the plist names one by absolute path, yet none may be used.
TEST_F(Bundles, IconNeedsTheResourcesFolder) {
  const fs::path bundle = root() / "Bare.app";
  fs::create_directories(bundle / "Contents");
  put_file(root() / "AppIcon.icns", icon_256());
  put_file(bundle / "Contents" / "AppIcon.icns", icon_256());
  put_plist(bundle, {{"CFBundleIconFile", str((root() / "AppIcon.icns").string())}});
  EXPECT_EQ(extract_app_icon(bundle), std::nullopt);
}

// AppIcon.icns is present and valid, so getting 128 instead of 256 shows that the name was dropped
// along with the record. In byte order A.icns comes before AppIcon.icns, as the dot is lower than
// `p`.
TEST_F(Bundles, InvalidInfoPlistLeavesOnlyTheScan) {
  // CFBundleVersion as an integer fails the whole record, CFBundleIconFile included.
  const fs::path bundle = make_bundle(root(), "Foo.app");
  put_plist(bundle, {{"CFBundleIconFile", str("AppIcon")}, {"CFBundleVersion", integer(42)}});
  put_file(bundle / "Contents" / "Resources" / "AppIcon.icns", icon_256());
  put_file(bundle / "Contents" / "Resources" / "A.icns", icon_128());
  EXPECT_EQ(icon_side(extract_app_icon(bundle)), 128u);
  EXPECT_EQ(get_app_version(bundle), std::nullopt);
}

TEST_F(Bundles, ScanTakesIcnsEntriesInByteOrderAndSkipsWhatYieldsNothing) {
  const fs::path bundle = make_bundle(root(), "Foo.app");
  const fs::path res = bundle / "Contents" / "Resources";
  // The magic is right, but the next four bytes, a space and `jun`, read as a length of
  // 0x206A756E, far beyond the 9 bytes of the file.
  put_file(res / "0-damaged.icns", "icns junk");
  fs::create_directories(res / "1-folder.icns");
  put_file(res / ".icns", icon_512());          // no extension: skipped
  put_file(res / "2-other.ICNS", icon_512());   // extension differs: skipped
  put_file(res / "B.icns", icon_256());
  put_file(res / "a.icns", icon_128());
  EXPECT_EQ(icon_side(extract_app_icon(bundle)), 256u);
  fs::remove(res / "B.icns");
  EXPECT_EQ(icon_side(extract_app_icon(bundle)), 128u);
  fs::remove(res / "a.icns");
  EXPECT_EQ(extract_app_icon(bundle), std::nullopt);
}

// Opening a FIFO for reading normally waits for a writer, and here there is none. AppIcon.icns is
// reached through the plist and 0.icns through the scan, where it sorts before A.icns, so both
// routes must step over a FIFO to arrive at 128. The direct call and the plist reader are checked
// the same way.
TEST_F(Bundles, FifosNamedLikeIconsOrInfoPlistDoNotBlock) {
  const fs::path bundle = make_bundle(root(), "Foo.app");
  const fs::path res = bundle / "Contents" / "Resources";
  const std::vector<fs::path> fifos = {res / "AppIcon.icns", res / "0.icns"};
  for (const auto& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
  put_plist(bundle, {{"CFBundleIconFile", str("AppIcon")}});
  put_file(res / "A.icns", icon_128());
  EXPECT_EQ(icon_side(without_hanging([&] { return extract_app_icon(bundle); }, fifos)), 128u);
  EXPECT_EQ(without_hanging([&] { return extract_icon_from_icns(fifos[0]); }, fifos), std::nullopt);

  const fs::path other = make_bundle(root(), "Bar.app");
  const fs::path plist = other / "Contents" / "Info.plist";
  ASSERT_EQ(::mkfifo(plist.c_str(), 0600), 0);
  EXPECT_EQ(without_hanging([&] { return get_app_version(other); }, {plist}), std::nullopt);
}

// The cap is inclusive: a file of exactly kMaxIcnsBytes is read and one byte more is refused.
TEST_F(Bundles, FilesOverTheCapAreNotRead) {
  // A valid family followed by padding: the parser ignores bytes past the declared length,
  // so only the size cap can refuse the file.
  auto padded_to = [&](const fs::path& p, std::size_t size) {
    put_file(p, icon_128());
    // Extending with truncate fills the file with zeros without writing them out. The ASSERT
    // leaves only this lambda, not the test.
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
  };
  padded_to(root() / "at.icns", kMaxIcnsBytes);
  padded_to(root() / "over.icns", kMaxIcnsBytes + 1);
  EXPECT_EQ(icon_side(extract_icon_from_icns(root() / "at.icns")), 128u);
  EXPECT_EQ(extract_icon_from_icns(root() / "over.icns"), std::nullopt);

  const fs::path bundle = make_bundle(root(), "Foo.app");
  const std::string plist = write_plist(PlistForm::Xml, {{"CFBundleVersion", str("1")}});
  // Spaces after the closing tag are legal XML, so the list itself stays valid and only its size,
  // one byte over the cap, can be the reason for refusal.
  put_file(bundle / "Contents" / "Info.plist", plist + std::string(kMaxInfoPlistBytes + 1 - plist.size(), ' '));
  EXPECT_EQ(get_app_version(bundle), std::nullopt);
}

// The mask of 255 makes the picture opaque and turns three colour planes into four channels. The
// pixel checked is x = 20, y = 10: (10 * 128 + 20) * 4 + 2 = 5202 is the index of its blue byte.
TEST_F(Bundles, IconDataUrlIsStrictBase64OfTheChosenElement) {
  const fs::path file = root() / "it32.icns";
  put_file(file, icns_family({icns_element("t8mk", t8mk_data(255)), icns_element("it32", it32_data())}));
  auto url = extract_icon_from_icns(file);
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with(kIconDataUrlPrefix));
  EXPECT_EQ(url->find_first_of("\r\n"), std::string::npos);
  auto png = decode_icon_url(*url);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 128u);
  EXPECT_EQ(png->height, 128u);
  EXPECT_EQ(png->channels, 4u);
  EXPECT_EQ(png->pixels[(10 * 128 + 20) * 4 + 2], 30);  // blue = x + y
}

struct VersionCase {
  std::string name;
  std::vector<PlistEntry> entries;
  std::optional<std::string> expected;
};

// An empty short version still counts as present, so the result is an empty string, not nullopt
// and not the 42 of CFBundleVersion. The order of the two keys makes no difference.
TEST_F(Bundles, VersionPrefersTheShortVersionInEveryEncoding) {
  const std::vector<VersionCase> cases = {
      {"Both", {{"CFBundleVersion", str("120")}, {"CFBundleShortVersionString", str("1.2")}}, "1.2"},
      {"OnlyBundleVersion", {{"CFBundleVersion", str("120")}}, "120"},
      {"EmptyShortVersionWins", {{"CFBundleShortVersionString", str("")}, {"CFBundleVersion", str("42")}}, ""},
      {"Neither", {{"CFBundleName", str("Foo")}}, std::nullopt},
      {"InvalidUtf8IsReplaced", {{"CFBundleShortVersionString", str("1.\xFF")}}, "1.\xEF\xBF\xBD"},
  };
  for (PlistForm form : {PlistForm::Xml, PlistForm::Binary, PlistForm::Text}) {
    for (const auto& c : cases) {
      if (form == PlistForm::Binary && c.name == "InvalidUtf8IsReplaced") continue;  // libplist's writer drops it
      SCOPED_TRACE(std::string(form_name(form)) + " " + c.name);
      // The form is part of the folder name, as in `Bothxml.app`, so that no case finds the plist
      // of another.
      const fs::path bundle = make_bundle(root(), c.name + form_name(form) + ".app");
      put_plist(bundle, c.entries, form);
      EXPECT_EQ(get_app_version(bundle), c.expected);
    }
  }
  EXPECT_EQ(get_app_version(make_bundle(root(), "NoPlist.app")), std::nullopt);

  // This covers the binary case skipped above, with a list assembled by hand: the dictionary D1 01
  // 02 points to the key and to the string 53 31 2E FF. The byte FF must come back as the
  // replacement character, EF BF BD.
  const fs::path raw = make_bundle(root(), "RawBinary.app");
  put_file(raw / "Contents" / "Info.plist",
           binary_plist_raw({bplist_container(0xD, 1, {1, 2}), bplist_ascii("CFBundleShortVersionString"),
                             bplist_ascii("1.\xFF")}));
  EXPECT_EQ(get_app_version(raw), "1.\xEF\xBF\xBD");
}

// The executable is Contents/MacOS/name if that file exists, otherwise the path that was passed
// in. The plist's CFBundleExecutable has no say, and BarHelper does not match Bar. `../MacOS/Foo`
// would resolve to a real file and is still refused as a name.
TEST_F(Bundles, MetadataFindsTheExecutableByNameAlone) {
  const fs::path with = make_bundle(root(), "Foo.app");
  put_file(with / "Contents" / "MacOS" / "Foo", "#!/bin/sh\n");
  put_plist(with, {{"CFBundleExecutable", str("Other")}});
  const fs::path without = make_bundle(root(), "Bar.app");
  put_file(without / "Contents" / "MacOS" / "BarHelper", "#!/bin/sh\n");
  const fs::path dots = make_bundle(root(), "...app");
  const fs::path tool = root() / "tool";
  put_file(tool, "#!/bin/sh\n");

  struct Case {
    fs::path path;
    std::string name;
    std::string executable;
  };
  const std::vector<Case> cases = {
      {with, "Foo", (with / "Contents" / "MacOS" / "Foo").string()},
      {without, "Bar", without.string()},
      {tool, "tool", tool.string()},
      {root() / "missing", "missing", (root() / "missing").string()},
      // Names that are no plain file name never reach out of Contents/MacOS.
      {dots, "..", dots.string()},
      {dots, ".", dots.string()},
      {dots, "", dots.string()},
      {with, "../MacOS/Foo", with.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " / " + c.name);
    EXPECT_EQ(parse_app_metadata(c.path, c.name), (AppMetadata{c.executable, c.name, {}, std::nullopt}));
  }
  EXPECT_EQ(parse_app_metadata("/usr/local/bin/tool", "tool"),
            (AppMetadata{"/usr/local/bin/tool", "tool", {}, std::nullopt}));
  // The path is returned as UTF-8 text, so a byte that is not valid there is replaced.
  EXPECT_EQ(parse_app_metadata("/opt/\xFFx", "x").executable, "/opt/\xEF\xBF\xBDx");
}

// The opener is used for paths ending in `.app` and for those below a folder named `Applications`,
// at whatever depth; the other rows run the executable directly. Both rules respect case, and
// `/Applications` itself does not count as being below it. The flag in the expected command is
// true exactly in the rows that go through the opener.
TEST(LaunchCommand, OpensBundlesAndApplicationsFoldersAndRunsTheRest) {
  // The opener is named by absolute path: a program called `open` on PATH may be another one.
  EXPECT_EQ(kMacOSOpener.program, "/usr/bin/open");
  EXPECT_EQ(kMacOSOpener.args_marker, "--args");
  EXPECT_EQ(kXdgOpener.program, "/usr/bin/xdg-open");
  EXPECT_EQ(kXdgOpener.args_marker, std::nullopt);
#if !defined(__APPLE__)
  EXPECT_EQ(kDefaultOpener.program, kXdgOpener.program);
#endif
  // Passing an opener explicitly makes the expected commands the same on every platform; only the
  // last check uses the default.
  const Opener recording{"/tmp/record-open", "--args"};
  const std::string open(recording.program);
  struct Case {
    std::string path;
    std::string executable;
    LaunchCommand expected;
  };
  const std::vector<Case> cases = {
      {"/System/Applications/Calculator.app", "/System/Applications/Calculator.app/Contents/MacOS/Calculator",
       {open, {"/System/Applications/Calculator.app"}, true}},
      {"/usr/bin/zip", "/usr/bin/zip", {"/usr/bin/zip", {}, false}},
      {"/Users/a/Applications/tool", "/Users/a/Applications/tool", {open, {"/Users/a/Applications/tool"}, true}},
      {"/Applications", "/Applications", {"/Applications", {}, false}},
      {"/opt/Tool.APP", "/opt/Tool.APP/Contents/MacOS/Tool", {"/opt/Tool.APP/Contents/MacOS/Tool", {}, false}},
      {"/opt/applications/x", "/opt/applications/x", {"/opt/applications/x", {}, false}},
      {"relative.app", "relative.app", {open, {"relative.app"}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    app_run::AppInfo app;
    app.path = c.path;
    app.executable = c.executable;
    // None of the expected commands contains this argument, so the default arguments must not slip
    // into the prepared command.
    app.default_args = {"--ignored-here"};
    EXPECT_EQ(prepare_execution_command(app, recording), c.expected);
  }
  app_run::AppInfo bundle;
  bundle.path = "/Applications/X.app";
  EXPECT_EQ(prepare_execution_command(bundle).program, kDefaultOpener.program);
}

}  // namespace
}  // namespace velkin::system::os::macos
