// The launcher binary as a user starts it: its log lines, filter notices and colours.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

// An exit_code of -1 means that the binary could not be started or was ended by a signal.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Gives an empty string if the file cannot be opened, so a failed start shows up as missing
// output.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the binary with the given variables set (an empty optional unsets one). Without a
// display the framework cannot start, so the run ends right after its start-up lines.
Outcome run_launcher(std::map<std::string, std::optional<std::string>> vars) {
  // emplace keeps an existing entry, so a test that passes its own DISPLAY wins over this default.
  vars.emplace("DISPLAY", std::nullopt);
  vars.emplace("WAYLAND_DISPLAY", std::nullopt);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    // Inherited variables named in vars are dropped here, whether they are to be unset or
    // replaced, so no name occurs twice.
    if (!vars.contains(name)) env.push_back(entry);
  }
  for (const auto& [k, v] : vars) {
    // An empty string is still passed on, as "NO_COLOR=", which is different from leaving the
    // variable out.
    if (v) env.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  // These pointers refer into the strings of env, so env must not change until the process has
  // been spawned.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes running side by side apart. Runs within one process reuse
  // the names, one after another.
  const auto out_path = dir / ("velkin-run-out-" + std::to_string(getpid()));
  const auto err_path = dir / ("velkin-run-err-" + std::to_string(getpid()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files take any amount of output while waitpid blocks; a full pipe that nobody reads would
  // stall the child.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string exe = VELKIN_BINARY;
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = 0;
  Outcome o;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
    int status = 0;
    // The files are complete only once the child has ended, so the wait comes before reading them.
    waitpid(pid, &status, 0);
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  o.out = slurp(out_path);
  o.err = slurp(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return o;
}

// The source line number is left open so that edits to run.cpp do not break the match. Colour
// codes would, so runs checked against this pattern set NO_COLOR to 1.
const std::regex kLine(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO velkin_lib: backend/src/lib/run\.cpp:\d+: Running Velkin Launcher$)");

bool has_line(const std::string& out, const std::regex& re) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, re)) return true;
  }
  return false;
}

TEST(LauncherBinary, StartsAndLogsInTheLineFormat) {
  // Unsetting VELKIN_LOG keeps a value from the developer's shell from replacing the default
  // filter.
  const auto o = run_launcher({{"VELKIN_LOG", std::nullopt}, {"NO_COLOR", "1"}});
  EXPECT_TRUE(has_line(o.out, kLine)) << o.out;
  EXPECT_NE(o.out.find("Initial filter: velkin_lib=info,velkin_framework=warn"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
}

TEST(LauncherBinary, WithoutADisplayItStopsWithCode101) {
  const auto o = run_launcher({{"VELKIN_LOG", std::nullopt}, {"NO_COLOR", "1"}});
  EXPECT_EQ(o.exit_code, 101);
  EXPECT_NE(o.err.find("error while running velkin_framework application: "), std::string::npos) << o.err;
}

TEST(LauncherBinary, ABadDirectiveIsReportedAndTheGoodOneKept) {
  const auto o = run_launcher({{"VELKIN_LOG", "velkin_lib=trace,bogus=verbose"}, {"NO_COLOR", "1"}});
  EXPECT_NE(o.err.find("bogus=verbose"), std::string::npos) << o.err;
  // The newline in the expected text proves that nothing of the bad directive is left after the
  // good one.
  EXPECT_NE(o.out.find("Initial filter: velkin_lib=trace\n"), std::string::npos) << o.out;
  EXPECT_TRUE(has_line(o.out, kLine));
}

// The start line is logged at INFO for velkin_lib, so it appears only if the filter lets that
// level through. An empty variable differs from an unset one, which brings in the default filter.
TEST(LauncherBinary, FilterVariableDecidesWhatIsShown) {
  struct Case {
    std::string filter;
    bool shows_start_line;
  };
  const std::vector<Case> cases = {
      {"velkin_lib=warn", false},
      {"", false},  // set but empty: nothing at all
      {"x=loud", false},  // only bad directives: errors of every target
      {"info", true},
  };
  for (const auto& c : cases) {
    const auto o = run_launcher({{"VELKIN_LOG", c.filter}, {"NO_COLOR", "1"}});
    EXPECT_EQ(has_line(o.out, kLine), c.shows_start_line) << c.filter << "\n" << o.out;
  }
}

// Three states of NO_COLOR are tried: unset and empty both keep the colours, and only "1" removes
// every escape character.
TEST(LauncherBinary, ColoursUnlessNoColorIsNonEmpty) {
  EXPECT_NE(run_launcher({{"VELKIN_LOG", std::nullopt}, {"NO_COLOR", std::nullopt}}).out.find("\x1b[32m INFO"),
            std::string::npos);
  EXPECT_NE(run_launcher({{"VELKIN_LOG", std::nullopt}, {"NO_COLOR", ""}}).out.find('\x1b'), std::string::npos);
  EXPECT_EQ(run_launcher({{"VELKIN_LOG", std::nullopt}, {"NO_COLOR", "1"}}).out.find('\x1b'), std::string::npos);
}

// Starts no process; it only checks that the files lie next to the built binary.
TEST(LauncherBinary, InstallationFoldersAreBesideIt) {
  const auto dir = std::filesystem::path(VELKIN_BINARY).parent_path();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "EULA" / "EULA.md"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "EULA" / "EULA.zh-CN.md"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "prompts" / "system.prompt"));
}

}  // namespace
