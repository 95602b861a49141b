/*
 * Follows a `.desktop` file on its way to a launchable command: an Exec line is split into an
 * argument vector, a caller's arguments take the place of the file placeholders, entry files are
 * listed by id, and an entry is read into an app. The two string functions are tested from tables;
 * the other tests use files in a temporary directory, and a second fixture adds a private icon
 * theme. File codes such as `%U` survive exec_to_argv as whole words so that place_arguments can
 * replace them later, and both tables rely on the same `%%` escape. The last test compares the
 * results with GIO on the running machine.
 */
#include "system/os/linux/desktop_entries.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "support/command_harness.hpp"
#include "system/os/bundle_fixtures.hpp"
#include "system/os/linux/icon_theme.hpp"

namespace velkin::system::os::xdg {
namespace {

namespace fs = std::filesystem;
using macos::fixtures::decode_icon_url;
using macos::fixtures::make_png;
using macos::fixtures::put_file;

// The group header and Type are supplied here, so a body starts straight with its keys. Cases that
// need another Type or a malformed header write out the whole text instead.
std::string entry(std::string_view body) { return "[Desktop Entry]\nType=Application\n" + std::string(body); }

TEST(ExecToArgv, FileCodesStayAsPlaceholdersTheOthersExpandOrGo) {
  // In order, these are what `%c`, `%i` and `%k` expand to: the name, the icon and the path of the
  // entry.
  const ExecFields editor{"Sample Editor", "accessories-text-editor", "/apps/editor.desktop"};
  // An absent icon and an empty one must both make `%i` vanish, rather than leave `--icon` without
  // a value.
  const ExecFields no_icon{"Sample Editor", std::nullopt, "/apps/editor.desktop"};
  const ExecFields empty_icon{"Sample Editor", "", "/apps/editor.desktop"};
  // Expanding `%c` here yields `%U`, which would later be mistaken for a placeholder. The expected
  // `%%U` shows that expanded values are escaped just like written ones.
  const ExecFields named_like_a_code{"%U", std::nullopt, "/apps/odd.desktop"};
  struct Case {
    std::string exec;
    // nullopt means that the whole line is refused: an unclosed quote, no words, or only
    // placeholders and so no program to run.
    std::optional<std::vector<std::string>> argv;
    const ExecFields* fields = nullptr;  // none: `editor`
  };
  // A literal word that would read as a placeholder gains one `%`: `%%%%u` unescapes to `%%u` and
  // is stored as `%%%u`, whereas `50%%U` becomes `50%U`, which is no placeholder and stays. In
  // `%%%F` the first pair gives `%`, and the `%F` left inside the word is dropped.
  const std::vector<Case> cases = {
      {"editor %U", {{"editor", "%U"}}},
      {"prog --before %U --after", {{"prog", "--before", "%U", "--after"}}},
      {"editor %f %F %u %d %D %n %N %v %m", {{"editor", "%f", "%F", "%u"}}},
      {"editor '%f'", {{"editor", "%f"}}},  // a whole word, quoted or not
      {"editor --file=%f --name=%c", {{"editor", "--file=", "--name=Sample Editor"}}},
      {"editor %i %k", {{"editor", "--icon", "accessories-text-editor", "/apps/editor.desktop"}}},
      {"editor %i %k", {{"editor", "/apps/editor.desktop"}}, &no_icon},
      {"editor %i", {{"editor"}}, &empty_icon},
      {"editor --icon=%i", {{"editor", "--icon="}}},  // two words cannot stand inside one
      {"editor %c", {{"editor", "%%U"}}, &named_like_a_code},  // kept literal
      {R"(editor "two words" plain)", {{"editor", "two words", "plain"}}},
      {R"(sh -c "echo \"hi\" \$HOME; ls | wc")", {{"sh", "-c", R"(echo "hi" $HOME; ls | wc)"}}},
      {"calc 100%%", {{"calc", "100%"}}},
      {"editor %%U %%%%u %%%F 50%%U", {{"editor", "%%U", "%%%u", "%", "50%U"}}},  // literals reading as placeholders
      {"%%f --x", {{"%f", "--x"}}},  // the program is never a placeholder, so never escaped
      {R"(editor "")", {{"editor", ""}}},  // an empty argument that was written stays
      {"editor --opt=%", {{"editor", "--opt="}}},
      {R"(editor "unterminated)", std::nullopt},
      {"%f %U", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    EXPECT_EQ(exec_to_argv(c.exec, c.fields ? *c.fields : editor), c.argv);
  }
}

// This is the other half of the escaping that exec_to_argv does: stored words are unescaped here,
// while the words the caller passes are not.
TEST(PlaceArguments, TheArgumentsTakeTheFirstPlaceholdersPlace) {
  using Args = std::vector<std::string>;
  struct Case {
    Args stored;
    Args args;
    Args placed;
  };
  // The arguments go in once, at the first placeholder, and later ones vanish: `%u --x %F` with
  // `f1` gives `f1 --x`. Without arguments the placeholder disappears and leaves no empty word. An
  // escaped word loses exactly one percent sign, so `%%%f` becomes `%%f`.
  const std::vector<Case> cases = {
      {{"--before", "%U", "--after"}, {"f1", "f2"}, {"--before", "f1", "f2", "--after"}},
      {{"--before", "%U", "--after"}, {}, {"--before", "--after"}},
      {{"%f"}, {"f1", "f2"}, {"f1", "f2"}},
      {{"%u", "--x", "%F"}, {"f1"}, {"f1", "--x"}},
      {{"--new-window"}, {"f1", "f2"}, {"--new-window", "f1", "f2"}},  // no placeholder: after the words
      {{"%%U", "%%%f", "%U"}, {"f1"}, {"%U", "%%f", "f1"}},
      {{"%%", "100%", "%x", "%"}, {"f1"}, {"%%", "100%", "%x", "%", "f1"}},  // nothing else is touched
      {{}, {"%U"}, {"%U"}},  // the caller's arguments go as they are
  };
  for (const auto& c : cases) {
    // A vector of strings cannot be streamed into the trace directly, hence PrintToString.
    SCOPED_TRACE(::testing::PrintToString(c.stored));
    EXPECT_EQ(place_arguments(c.stored, c.args), c.placed);
  }
}

class DesktopEntries : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so this directory is constructed anew
  // each time.
  velkin::testing::TempDir dir_;
  // The argument must be relative, because an absolute right-hand side of `/` would replace the
  // temporary directory altogether.
  fs::path at(std::string_view rel) const { return dir_.path() / rel; }
  // The script every fixture entry runs: a real program, so that GIO accepts the entry.
  fs::path program() {
    const fs::path p = at("bin/run-me");
    // The script is written on first use only, so a test may call this several times while it
    // composes an entry and its expected result.
    if (!fs::exists(p)) {
      put_file(p, "#!/bin/sh\nexit 0\n");
      // GIO looks for an executable file when it checks the program of an Exec line, so the script
      // needs its execute bit.
      fs::permissions(p, fs::perms::owner_all);
    }
    return p;
  }
  // The default id serves tests that do not look at it. Without a resolver the icon is not turned
  // into a data URL.
  tl::expected<DesktopApp, std::string> read(const fs::path& file, std::string id = "x",
                                              IconResolver* icons = nullptr) {
    return read_desktop_entry({std::move(id), file}, icons);
  }
};

TEST_F(DesktopEntries, ListingKeepsTheFirstFolderOfEachIdAndNamesSubfoldersInTheId) {
  put_file(at("user/applications/editor.desktop"), "user");
  put_file(at("user/applications/notes.txt"), "not an entry");
  // Once the suffix is removed nothing is left to serve as an id, so this file must not be listed.
  put_file(at("user/applications/.desktop"), "no name");
  // Same id as the user's entry; it must be hidden, since the user folder comes first in the list
  // passed below.
  put_file(at("system/applications/editor.desktop"), "system");
  put_file(at("system/applications/b-viewer.desktop"), "b");
  put_file(at("system/applications/a/viewer.desktop"), "a/viewer");
  put_file(at("system/applications/kde/deep/deeper/tool.desktop"), "three folders down");
  // Marks the depth limit: three subfolders below the root are still searched, a fourth is not.
  put_file(at("system/applications/kde/deep/deeper/deepest/no.desktop"), "four folders down");
  put_file(at("outside/linked.desktop"), "behind a link");
  // A link to a folder is not followed, so no `link-linked` is expected, while the link to a
  // single file on the next line is listed under its own name as `alias`.
  fs::create_directory_symlink(at("outside"), at("system/applications/link"));
  fs::create_symlink(at("outside/linked.desktop"), at("system/applications/alias.desktop"));

  // The missing folder stands in the middle to show that it is skipped without losing the folders
  // after it.
  const auto listed = list_desktop_entries({at("user/applications"), at("missing/applications"),
                                            at("system/applications")});
  // Folders keep the order they were given in, and ids ascend within a folder. That is why
  // `editor` from the user folder precedes `a-viewer`. Subfolder names are joined with dashes, so
  // `a/viewer.desktop` has the id `a-viewer`.
  const std::vector<DesktopEntryFile> expected = {
      {"editor", at("user/applications/editor.desktop")},
      {"a-viewer", at("system/applications/a/viewer.desktop")},
      {"alias", at("system/applications/alias.desktop")},
      {"b-viewer", at("system/applications/b-viewer.desktop")},
      {"kde-deep-deeper-tool", at("system/applications/kde/deep/deeper/tool.desktop")},
  };
  EXPECT_EQ(listed, expected);
}

TEST_F(DesktopEntries, AVisibleEntryBecomesAnAppWithItsArgumentVector) {
  const fs::path file = at("apps/org.example.Editor.desktop");
  // The plain Name is expected to win, because `xx` is not the language in effect.
  put_file(file, entry("Name=Sample Editor\nName[xx]=Other\nComment=Edits text\nExec=" + program().string() +
                       " --new-window \"two words\" %U\nIcon=nothing-here\n"));
  auto app = read(file, "org.example.Editor");
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(app->id, "org.example.Editor");
  EXPECT_EQ(app->name, "Sample Editor");
  EXPECT_EQ(app->path, file.string());
  // The quoted words arrive as one argument, and `%U` stays in the vector for place_arguments to
  // fill at launch.
  EXPECT_EQ(app->argv, (std::vector<std::string>{program().string(), "--new-window", "two words", "%U"}));
  EXPECT_EQ(app->comment, "Edits text");
  EXPECT_EQ(app->icon, std::nullopt);
}

TEST_F(DesktopEntries, StaticFieldCodesTakeTheEntrysTranslatedNameIconAndPath) {
  const fs::path file = at("apps/viewer.desktop");
  put_file(file, entry("Name=Viewer\nName[xx]=Betrachter\nIcon=image-viewer\nExec=" + program().string() +
                       " %i --title=%c %k %F\n"));
  const char* saved = std::getenv("LANGUAGE");
  // The value is copied because setenv may invalidate the pointer that getenv returned. Afterwards
  // `saved` only tells whether the variable was set.
  const std::string was = saved ? saved : "";
  // GLib consults LANGUAGE when it picks a translated key, so this selects `Name[xx]`.
  setenv("LANGUAGE", "xx", 1);
  auto app = read(file, "viewer");
  // The variable is restored before the first assertion, since a failing ASSERT leaves the
  // function. If it was not set before, it is removed rather than left as an empty string.
  saved ? setenv("LANGUAGE", was.c_str(), 1) : unsetenv("LANGUAGE");
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(app->name, "Betrachter");
  // `%i` turns into two words, `%c` expands inside its word with the translated name, and `%k` is
  // the path of the entry. The icon name comes from the entry itself, so no resolver is needed for
  // it.
  EXPECT_EQ(app->argv, (std::vector<std::string>{program().string(), "--icon", "image-viewer", "--title=Betrachter",
                                                 file.string(), "%F"}));
}

TEST_F(DesktopEntries, TheProgramIsResolvedOnPath) {
  const fs::path file = at("apps/shell.desktop");
  put_file(file, entry("Name=Shell\nExec=sh -c 'exit 0'\n"));
  auto app = read(file);
  ASSERT_TRUE(app.has_value()) << app.error();
  ASSERT_FALSE(app->argv.empty());
  // The folder that holds `sh` differs between machines, so only an absolute path and the file
  // name are checked.
  EXPECT_TRUE(fs::path(app->argv[0]).is_absolute()) << app->argv[0];
  EXPECT_EQ(fs::path(app->argv[0]).filename(), "sh");
  EXPECT_EQ(app->comment, std::nullopt);
}

TEST_F(DesktopEntries, EntriesADesktopWouldNotShowAreNoApps) {
  // A program that exists, so that a case using it is refused for the reason it is named after and
  // not for a missing command.
  const std::string exec = "Exec=" + program().string() + "\n";
  struct Case {
    std::string label;
    std::string content;
    std::string why;
  };
  // The reasons are compared as exact text. The binary case passes its length explicitly, because
  // its first byte is NUL and a plain literal would end there.
  const std::vector<Case> cases = {
      {"hidden", entry("Name=A\nHidden=true\n" + exec), "hidden"},
      {"no display", entry("Name=A\nNoDisplay=true\n" + exec), "not shown in this desktop"},
      {"only in another desktop", entry("Name=A\nOnlyShowIn=NoSuchDesktop;\n" + exec), "not shown in this desktop"},
      {"a link", "[Desktop Entry]\nType=Link\nName=A\nURL=https://example.test\n", "not an application entry"},
      {"missing TryExec", entry("Name=A\nTryExec=/nonexistent/prog\n" + exec), "not an application entry"},
      {"missing program", entry("Name=A\nExec=/nonexistent/prog --x\n"), "not an application entry"},
      {"not a key file", "this is\nnot = [a key file", "not an application entry"},
      {"binary junk", std::string("\0\xff\xfe[Desktop", 10), "not an application entry"},
      {"no Exec", entry("Name=A\nDBusActivatable=true\n"), "no command line"},
      {"unbalanced quote", entry("Name=A\nExec=" + program().string() + " \"open\n"), "not an application entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path file = at("apps/case.desktop");
    put_file(file, c.content);
    auto app = read(file);
    // The message is evaluated only if the assertion fails, which is when an app exists, so
    // `app->name` is never read from an error.
    ASSERT_FALSE(app.has_value()) << app->name;
    EXPECT_EQ(app.error(), c.why);
  }
}

TEST_F(DesktopEntries, AFifoOrAHugeFileIsRefusedWithoutWaiting) {
  const fs::path fifo = at("apps/fifo.desktop");
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
  // second thread lets the test notice this through a timeout.
  auto pending = std::async(std::launch::async, [&] { return read(fifo); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "blocked on a FIFO";
  EXPECT_EQ(pending.get().error(), "unreadable");

  const fs::path huge = at("apps/huge.desktop");
  // The Comment value alone is as long as the cap, so the other keys push the file over it.
  put_file(huge, entry("Name=Huge\nExec=" + program().string() + "\nComment=" + std::string(kMaxDesktopEntryBytes, 'x')));
  EXPECT_EQ(read(huge).error(), "unreadable");
}

TEST_F(DesktopEntries, ATerminalEntryRunsInsideTheTerminalProgram) {
  const fs::path file = at("apps/top.desktop");
  put_file(file, entry("Name=Top\nTerminal=true\nExec=" + program().string() + " -d 1\n"));
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";

  // This folder is never created, so no terminal can be found. The entry's own program has an
  // absolute path and does not depend on PATH.
  setenv("PATH", at("empty-bin").c_str(), 1);
  auto without = read(file);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error(), "no terminal for it");

  const fs::path terminal = at("term-bin/x-terminal-emulator");
  put_file(terminal, "#!/bin/sh\nexec \"$@\"\n");
  fs::permissions(terminal, fs::perms::owner_all);
  setenv("PATH", at("term-bin").c_str(), 1);
  auto with = read(file);
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(with.has_value()) << with.error();
  // The entry's own command follows `-e` word by word and is not joined into one string.
  EXPECT_EQ(with->argv, (std::vector<std::string>{terminal.string(), "-e", program().string(), "-d", "1"}));
}

// An icon theme folder with one theme icon, so lookups do not depend on the machine.
class EntryIcons : public DesktopEntries {
 protected:
  void SetUp() override {
    // `hicolor` is the theme that icon lookup falls back to under the freedesktop standard, so one
    // private copy of it is enough for names to resolve.
    put_file(at("icons/hicolor/index.theme"),
             "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,256x256/apps,scalable/apps\n\n"
             "[48x48/apps]\nSize=48\nType=Fixed\n\n[256x256/apps]\nSize=256\nType=Fixed\n\n"
             "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    put_file(at("icons/hicolor/48x48/apps/small-app.png"), make_png(48, 48, 4));
    put_file(at("icons/hicolor/256x256/apps/big-app.png"), make_png(256, 256, 3));
    put_file(at("icons/hicolor/scalable/apps/vector-app.svg"),
             R"(<svg xmlns="http://www.w3.org/2000/svg" width="4000" height="4000"><rect width="4000" )"
             R"(height="4000" fill="#3a7"/></svg>)");
    // The image is far larger than the 256 its folder promises, so the folder's declared size
    // cannot be relied on for a limit.
    put_file(at("icons/hicolor/256x256/apps/bomb-app.png"), make_png(2048, 2048, 1));
    put_file(at("files/absolute.png"), make_png(64, 32, 4));
    // The PNG signature is right and the rest is not, so a check of the first bytes alone would
    // accept this file.
    put_file(at("files/broken.png"), "\x89PNG\r\n\x1a\nnot really");
    // mkfifo does not create parent folders, so this one must exist first.
    fs::create_directories(at("files"));
    ASSERT_EQ(::mkfifo(at("files/fifo.png").c_str(), 0600), 0);
  }

  // Gives nullopt when the resolver finds no icon. A URL that does not decode also gives nullopt
  // but records a failure, so a case that expects no icon cannot pass by way of a broken URL.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size_of(const std::string& icon) {
    auto url = resolver_.data_url(icon);
    if (!url) return std::nullopt;
    auto png = decode_icon_url(*url);
    if (!png) {
      ADD_FAILURE() << icon << ": not a PNG data URL";
      return std::nullopt;
    }
    return std::pair{png->width, png->height};
  }

  // The member is constructed before SetUp writes the theme, so these tests hold only if the
  // resolver finds the files at lookup time.
  IconResolver resolver_{std::vector<fs::path>{dir_.path() / "icons"}};
};

TEST_F(EntryIcons, ThemeAndFileIconsBecomePngsNoLargerThanTheIconSize) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    std::string icon;
    Size size;
  };
  // The longest side allowed is 128: the 256 image is scaled down to it, while 48 x 48 and 64 x 32
  // keep their size and are not enlarged.
  const std::vector<Case> cases = {
      {"small-app", std::pair{48u, 48u}},
      {"big-app", std::pair{128u, 128u}},
      {"vector-app", std::pair{128u, 128u}},  // rendered at the icon size, whatever it declares
      {at("files/absolute.png").string(), std::pair{64u, 32u}},
      {"no-such-icon", std::nullopt},
      {"bomb-app", std::nullopt},  // 2048 x 2048: refused from its header
      {at("files/broken.png").string(), std::nullopt},
      {at("files/missing.png").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icon);
    EXPECT_EQ(size_of(c.icon), c.size);
  }
}

TEST_F(EntryIcons, AFifoNamedAsTheIconDoesNotBlock) {
  // An icon may be given as an absolute path, so a FIFO can be reached through the resolver as
  // well as through the entry file.
  auto pending = std::async(std::launch::async, [&] { return resolver_.data_url(at("files/fifo.png").string()); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "blocked on a FIFO";
  EXPECT_EQ(pending.get(), std::nullopt);
}

TEST_F(EntryIcons, AnEntrysIconIsResolvedThroughTheResolver) {
  const fs::path file = at("apps/viewer.desktop");
  put_file(file, entry("Name=Viewer\nExec=" + program().string() + "\nIcon=small-app\n"));
  auto app = read(file, "viewer", &resolver_);
  ASSERT_TRUE(app.has_value()) << app.error();
  ASSERT_TRUE(app->icon.has_value());
  // Only the form of the URL is checked here; the size test decodes the images.
  EXPECT_TRUE(app->icon->starts_with("data:image/png;base64,"));
}

TEST(DesktopEntriesOnThisMachine, EveryEntryTheDesktopShowsIsListedAndRead) {
  const auto dirs = default_desktop_entry_dirs();
  // Fatal on purpose, because calling front() on an empty list is undefined.
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs.front().filename(), "applications");

  std::set<std::string> ours;
  for (const auto& file : list_desktop_entries(dirs)) {
    // Entries that cannot be read are left out. GIO's ids carry the `.desktop` suffix and ours do
    // not, so it is added for the comparison.
    if (auto app = read_desktop_entry(file, nullptr)) ours.insert(app->id + ".desktop");
  }
  // GIO's own list of what this desktop shows; entries that need a terminal are only ours
  // when one is installed.
  std::unique_ptr<gchar, decltype(&g_free)> terminal(g_find_program_in_path("x-terminal-emulator"), &g_free);
  std::set<std::string> shown;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    // The Terminal key can be asked only of a desktop app info, so the type is tested before the
    // cast.
    const bool needs_terminal =
        G_IS_DESKTOP_APP_INFO(info) && g_desktop_app_info_get_boolean(G_DESKTOP_APP_INFO(info), "Terminal");
    if (g_app_info_should_show(info) && (!needs_terminal || terminal.get() != nullptr)) {
      shown.insert(g_app_info_get_id(info));
    }
  }
  // The caller owns both the list and its elements. The ids were copied into strings above, so
  // nothing refers to the elements any more.
  g_list_free_full(all, g_object_unref);
  // The check goes one way: an entry that only our list contains is not a failure.
  for (const auto& id : shown) EXPECT_TRUE(ours.count(id)) << id << " is shown by the desktop but not listed";
}

}  // namespace
}  // namespace velkin::system::os::xdg
