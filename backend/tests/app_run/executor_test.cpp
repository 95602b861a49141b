/*
 * Turns application records into command lines and runs them as real child processes, checking
 * what comes back. Most tests go through one fixture: script() writes a shell script, direct()
 * makes a record for it, and launch() drives execute_app on the fixture's runtime and returns the
 * result. The tests of command_line() start nothing, so they compare argument lists alone. The
 * others judge a launch by what it leaves behind: the fields of the result, files the script
 * wrote, and the child's entry under /proc, which ties them to Linux.
 */
#include "app_run/executor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app_run/app_run_support.hpp"
#include "support/command_harness.hpp"
#include "system/os/bundle_fixtures.hpp"
#include "system/os/linux/desktop_entries.hpp"
#include "utils/json/write.hpp"

namespace velkin::app_run {
namespace {

namespace fs = std::filesystem;
using testing::logged;
using testing::LogCapture;
using testing::run;
using namespace std::chrono_literals;

constexpr std::string_view kExecutorTarget = AppExecutor::kLogTarget;

// True once `pid` is gone from the process table: reaped, not a zombie.
bool reaped_within(pid_t pid, std::chrono::seconds limit) {
  // The steady clock keeps the limit true even if the system time is set while the test waits.
  const auto until = std::chrono::steady_clock::now() + limit;
  // A zombie keeps its /proc entry until its parent has waited for it, so a missing entry proves
  // more than that the program has ended.
  const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
  while (std::chrono::steady_clock::now() < until) {
    // Asked while the process is being reaped, the kernel answers ESRCH: gone as well.
    std::error_code ec;
    // With an error code passed in, exists() returns false on a failure where the plain overload
    // would throw, so the ESRCH answer ends the wait too.
    if (!fs::exists(stat, ec)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Gives each test its own folder, runtime and executor. The order of the members matters:
// executor_ is built from runtime_, so it must be declared after it, and it is also destroyed
// before it.
class Launching : public ::testing::Test {
 protected:
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = dir_.path() / name;
    // The temporary stream closes at the end of this statement. The script is then complete on
    // disk and no longer open for writing, which Linux would answer with "Text file busy" when it
    // is run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  // A record that runs `program` directly.
  AppInfo direct(const fs::path& program, std::vector<std::string> default_args = {}) {
    // The program stands for both paths of the record, so there is no bundle for an opener to open
    // and the script itself is what runs.
    AppInfo a = testing::app("app_x", "x", program.string(), program.string());
    a.default_args = std::move(default_args);
    return a;
  }

  // Leaves the working folder unset; a test that needs one builds its options itself. With
  // background false the result carries output and exit state, with true it comes back without
  // waiting for the program to end.
  ExecutionResult launch(const AppInfo& a, std::vector<std::string> args, bool background) {
    ExecutionOptions options{std::move(args), background, std::nullopt};
    return run(runtime_, executor_.execute_app(a, options));
  }

  velkin::testing::TempDir dir_;
  async::Runtime runtime_{2, 1};
  AppExecutor executor_{runtime_.blocking_executor()};
};

TEST_F(Launching, CommandLinesFollowTheKindOfRecord) {
  // The executor takes the opener together with the marker that must stand between the bundle and
  // its arguments. Neither opener is run here, as the test only asks for command lines.
  const AppExecutor recording(runtime_.blocking_executor(), {"/opt/record-open", "--args"});
  const AppExecutor xdg(runtime_.blocking_executor(), system::os::macos::kXdgOpener);
  AppInfo bundle = testing::app("app_notes", "Notes", "/Applications/Notes.app", "/Applications/Notes.app/Contents/MacOS/Notes");
  AppInfo tool = testing::app("app_tool", "tool", "/opt/tool", "/opt/tool");
  AppInfo entry = testing::app("app_editor", "Editor", "/usr/share/Applications/editor.desktop", "/usr/bin/editor");
  entry.default_args = {"--new-window"};
  using Args = std::vector<std::string>;
  // One row holds the record, both argument lists and the expected answer, which is either the
  // full command line or the text of the refusal.
  struct Case {
    std::string label;
    const AppExecutor* executor;
    AppInfo app;
    Args default_args;
    Args args;
    tl::expected<Args, std::string> argv;
  };
  // Default arguments come before the caller's: "-d" with "--help" gives opener, bundle, "--args",
  // "-d", "--help". Without arguments the marker is left out as well. "$HOME;ls" stays one
  // untouched element because no shell reads it. The NUL row passes the length 3, since a string
  // built from the bare literal would end after "a", and its message counts arguments from 1.
  const std::vector<Case> cases = {
      {"a bundle without arguments: the opener and the path alone", &recording, bundle, {}, {},
       Args{"/opt/record-open", "/Applications/Notes.app"}},
      {"arguments go after the marker, never before it", &recording, bundle, {"-d"}, {"--help", "-a", "x y"},
       Args{"/opt/record-open", "/Applications/Notes.app", "--args", "-d", "--help", "-a", "x y"}},
      {"a program runs directly with default and extra arguments", &recording, tool, {"-v"}, {"a b", "$HOME;ls"},
       Args{"/opt/tool", "-v", "a b", "$HOME;ls"}},
      {"a desktop entry runs its command, even below a folder named Applications", &recording, entry,
       {"--new-window"}, {"file.txt"}, Args{"/usr/bin/editor", "--new-window", "file.txt"}},
      {"a program's arguments that look like field codes are its own", &recording, tool, {"%U", "%%f"}, {"f1"},
       Args{"/opt/tool", "%U", "%%f", "f1"}},
      {"xdg-open takes the path alone", &xdg, bundle, {}, {}, Args{"/usr/bin/xdg-open", "/Applications/Notes.app"}},
      {"and cannot pass arguments on", &xdg, bundle, {}, {"--version"},
       tl::unexpected(std::string("/usr/bin/xdg-open passes no arguments to applications"))},
      {"an argument with a NUL byte would reach the program cut short", &recording, tool, {},
       {"ok", std::string("a\0b", 3)}, tl::unexpected(std::string("argument 2 holds a NUL byte"))},
  };
  // Taken by copy because the row's default arguments are written into its record, while the table
  // itself is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.label);
    c.app.default_args = c.default_args;
    EXPECT_EQ(c.executor->command_line(c.app, {c.args, true, std::nullopt}), c.argv);
  }
}

// Each Exec line is read as discovery reads it, then launched with no file, one and two.
TEST_F(Launching, FilesGoWhereTheEntrysFileFieldCodeStands) {
  const std::string program = script("prog", "exit 0").string();
  const fs::path file = dir_.path() / "apps" / "editor.desktop";
  const std::string k = file.string();
  using Args = std::vector<std::string>;
  // The three lists leave out the program itself, which is put in front of them when the rows are
  // checked.
  struct Case {
    std::string exec;  // after the program
    std::string keys;  // more keys of the entry
    Args none, one, two;  // the arguments for no file, "f1", and "f1" "f 2"
  };
  // Only the first file code takes the files: "%u --then %F" with two files gives "f1", "f 2",
  // "--then", and the later code vanishes. Without a file code the files go to the end. "%%"
  // becomes a plain "%", so "%%%%u" ends as the text "%%u" and is no file code. "%i" yields two
  // arguments when the entry has an icon and none otherwise.
  const std::vector<Case> cases = {
      {"--before %U --after", "", {"--before", "--after"}, {"--before", "f1", "--after"},
       {"--before", "f1", "f 2", "--after"}},
      {"%f", "", {}, {"f1"}, {"f1", "f 2"}},  // several files follow the first in its place
      {"%u --then %F", "", {"--then"}, {"f1", "--then"}, {"f1", "f 2", "--then"}},
      {"--new-window", "", {"--new-window"}, {"--new-window", "f1"}, {"--new-window", "f1", "f 2"}},
      {"%i %U", "Icon=accessories-text-editor\n", {"--icon", "accessories-text-editor"},
       {"--icon", "accessories-text-editor", "f1"}, {"--icon", "accessories-text-editor", "f1", "f 2"}},
      {"%i %U", "", {}, {"f1"}, {"f1", "f 2"}},
      {"--name=%c %k", "", {"--name=Sample Editor", k}, {"--name=Sample Editor", k, "f1"},
       {"--name=Sample Editor", k, "f1", "f 2"}},
      {"100%% %%U %U", "", {"100%", "%U"}, {"100%", "%U", "f1"}, {"100%", "%U", "f1", "f 2"}},
      {"%%%%u", "", {"%%u"}, {"%%u", "f1"}, {"%%u", "f1", "f 2"}},
      {"%d %D %n %N %v %m %F", "", {}, {"f1"}, {"f1", "f 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec + " / " + c.keys);
    // Each row rewrites the same file, so the path that "%k" stands for is the same in every row.
    // "%c" takes its text from the Name key.
    system::os::macos::fixtures::put_file(file, "[Desktop Entry]\nType=Application\nName=Sample Editor\n" + c.keys +
                                                    "Exec=" + program + " " + c.exec + "\n");
    auto read = system::os::xdg::read_desktop_entry({"editor", file}, nullptr);
    ASSERT_TRUE(read.has_value()) << read.error();
    // The first word of the read line is the program and the others become default arguments, so
    // the list must hold at least one word.
    AppInfo entry = testing::app("app_editor", "Sample Editor", read->path, read->argv.front());
    entry.default_args.assign(read->argv.begin() + 1, read->argv.end());
    // One record serves all three launches, so files placed for one of them must not turn up in
    // the next.
    const std::vector<std::pair<Args, Args>> launches = {{{}, c.none}, {{"f1"}, c.one}, {{"f1", "f 2"}, c.two}};
    for (const auto& [files, args] : launches) {
      Args argv{program};
      argv.insert(argv.end(), args.begin(), args.end());
      auto got = executor_.command_line(entry, {files, true, std::nullopt});
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, argv) << files.size() << " files";
    }
  }
}

TEST_F(Launching, TheMacOSOpenerGetsTheBundleAndTheArgumentsAfterArgs) {
  const fs::path log = dir_.path() / "opener.log";
  const fs::path opener = script("open", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + log.string() + "'");
  AppExecutor mac(runtime_.blocking_executor(), {opener.native(), "--args"});
  AppInfo bundle = testing::app("app_notes", "Notes", "/Applications/Sample Notes.app", "/x");
  bundle.default_args = {"--safe"};
  // Waits for the script to end; a background launch could return before the log is written.
  const ExecutionResult r =
      run(runtime_, mac.execute_app(bundle, {{"--help", "two words", ""}, false, std::nullopt}));
  EXPECT_TRUE(r.success) << r.debug();
  EXPECT_EQ(velkin::testing::read_file(log), "[/Applications/Sample Notes.app][--args][--safe][--help][two words][]");
}

TEST_F(Launching, AWaitedProgramReportsItsOutputAndExitCode) {
  struct Case {
    std::string label;
    std::string body;
    bool success;
    std::optional<std::string> error;
    std::optional<std::string> output;
  };
  // A program killed by a signal has no exit code, hence "None", but what it printed before is
  // kept. The octal escape prints the byte 0xFF, which comes back as U+FFFD, the bytes EF BF BD.
  // The expected literal is split so that "b" is not read as one more hex digit. A silent program
  // gives an empty text, not a missing one.
  const std::vector<Case> cases = {
      {"exit 0", "echo \"hello $1\"", true, std::nullopt, "hello a b\n"},
      {"exit 2", "echo partial; exit 2", false, "Process exited with code: Some(2)", "partial\n"},
      {"killed by a signal", "echo before; kill -KILL $$", false, "Process exited with code: None", "before\n"},
      {"invalid UTF-8 is replaced", "printf 'a\\377b'", true, std::nullopt, "a\xEF\xBF\xBD" "b"},
      {"no output at all", "exit 0", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ExecutionResult r = launch(direct(script("waited.sh", c.body)), {"a b"}, false);
    EXPECT_EQ(r.success, c.success);
    // The process id is there for failed runs too, because the program did start.
    EXPECT_TRUE(r.process_id.has_value());
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST_F(Launching, AProgramThatCannotStartFailsWithTheSystemsText) {
  LogCapture logs;
  // A background launch still reports that the program could not start, and without a process
  // there is no id.
  const ExecutionResult r = launch(direct(dir_.path() / "missing"), {}, true);
  EXPECT_EQ(r, (ExecutionResult{false, std::nullopt, "Failed to start application: No such file or directory",
                                std::nullopt}));
  EXPECT_TRUE(logged(logs.text(), "ERROR", kExecutorTarget, "Failed to start application: No such file or directory"));

  const fs::path not_executable = dir_.path() / "plain.txt";
  // A file made by a stream has no execute bit, so the system refuses to run it although it
  // exists.
  std::ofstream(not_executable) << "text";
  EXPECT_EQ(launch(direct(not_executable), {}, false).error, "Failed to start application: Permission denied");
}

TEST_F(Launching, ABackgroundChildIsStartedAndReaped) {
  const fs::path marker = dir_.path() / "ran";
  const ExecutionResult r = launch(direct(script("bg.sh", "echo to-the-terminal; touch '" + marker.string() + "'")),
                                   {}, true);
  ASSERT_TRUE(r.success);
  ASSERT_TRUE(r.process_id.has_value());
  // The script does print a line, but the output of a background child is not captured, so the
  // field stays empty.
  EXPECT_EQ(r.output, std::nullopt);
  EXPECT_EQ(r.error, std::nullopt);
  // This also waits for the script to end. The marker may be checked only after it, since the
  // launch returns while the script can still be running.
  EXPECT_TRUE(reaped_within(static_cast<pid_t>(*r.process_id), 30s)) << "left a zombie";
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Launching, ALaunchDroppedBeforeItsResultIsReapedToo) {
  const AppInfo app = direct(script("short.sh", "exit 3"));
  const ExecutionOptions waited{{}, false, std::nullopt};
  auto start_and_drop = [&]() -> async::Task<std::optional<std::uint32_t>> {
    // The launch goes out of scope at the end of this coroutine without result() ever being
    // awaited. Only the process id gets out, so the child has to be reaped without help from the
    // caller.
    auto launch = co_await executor_.start_app(app, waited);
    co_return launch.process_id();
  };
  const auto pid = run(runtime_, start_and_drop());
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(reaped_within(static_cast<pid_t>(*pid), 30s)) << "left a zombie";
}

TEST_F(Launching, TheChildGetsNoneOfOurDescriptors) {
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // The fixed number lets the script ask for the descriptor by name. A copy made by dup2 stays
  // open across exec, so an ordinary child would inherit it.
  const int leaked = ::dup2(opened, 77);  // deliberately without close-on-exec
  ::close(opened);
  ASSERT_EQ(leaked, 77);
  // In the script "$$" is the shell's own process id, so it looks for 77 among its own
  // descriptors.
  const ExecutionResult r =
      launch(direct(script("fds.sh", "[ -e /proc/$$/fd/77 ] && echo inherited || echo closed")), {}, false);
  ::close(leaked);
  EXPECT_EQ(r.output, "closed\n");
}

TEST_F(Launching, HugeOutputIsCutAtTheCapWhileTheChildRunsToItsEnd) {
  // The script writes 4096 bytes more than the cap. Its exit code is that of the last echo, so
  // success shows that the shell got past the flood and that cutting the output is not reported as
  // a failure.
  const ExecutionResult r =
      launch(direct(script("flood.sh", "head -c " + std::to_string(kMaxCapturedOutput + 4096) + " /dev/zero; echo done >&2")),
             {}, false);
  EXPECT_TRUE(r.success) << r.error.value_or("");
  ASSERT_TRUE(r.output.has_value());
  EXPECT_EQ(r.output->size(), kMaxCapturedOutput);
}

TEST_F(Launching, AWorkingFolderIsUsedWhenGiven) {
  const ExecutionResult r = run(runtime_, executor_.execute_app(direct(script("pwd.sh", "pwd")),
                                                                 {{}, false, dir_.path().string()}));
  // The temporary folder may be reached through a symbolic link, so the expected path is resolved
  // first. The newline from pwd stays, as output is not trimmed.
  EXPECT_EQ(r.output, fs::canonical(dir_.path()).string() + "\n");
}

// Both forms are compared as exact text, so names and order of the fields count: JSON writes
// "processId" and null where the debug form writes "process_id" and None.
TEST(ExecutionResultForms, JsonAndDebugShowEveryField) {
  const ExecutionResult r{true, 42, std::nullopt, "hi \"you\"\n"};
  EXPECT_EQ(json::dump_compact(r.to_json()), R"({"success":true,"processId":42,"error":null,"output":"hi \"you\"\n"})");
  EXPECT_EQ(r.debug(), R"(ExecutionResult { success: true, process_id: Some(42), error: None, output: Some("hi \"you\"\n") })");
  const ExecutionResult failed{false, std::nullopt, "Failed to start application: x", std::nullopt};
  EXPECT_EQ(json::dump_compact(failed.to_json()),
            R"({"success":false,"processId":null,"error":"Failed to start application: x","output":null})");
}

}  // namespace
}  // namespace velkin::app_run
