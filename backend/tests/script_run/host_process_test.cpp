// The script host's own process and the run's processes below it, driven through the
// launcher's side of the protocol without the runtimes' threads (some cases fork).

#include "script_run/host/process.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <thread>

#include "script_run/host_client.hpp"
#include "script_run/process_tree.hpp"
#include "script_test_support.hpp"

namespace velkin::script_run {
namespace {

using velkin::testing::TempDir;

HostCall python_run(std::string code) {
  HostCall call;
  call.request.code = std::move(code);
  call.request.timeout_seconds = 60;
  return call;
}

TEST(ScriptHost, TheMemoryLimitAboveABaselineSaturatesRatherThanWraps) {
  using script_host::kMemoryBudgetBytes;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t baseline;
    std::uint64_t limit;
  };
  for (const auto& c : {Case{0, kMemoryBudgetBytes}, Case{40u << 20, (40u << 20) + kMemoryBudgetBytes},
                        Case{kMax - kMemoryBudgetBytes, kMax}, Case{kMax - kMemoryBudgetBytes + 1, kMax},
                        Case{kMax, kMax}}) {
    EXPECT_EQ(script_host::memory_limit_above(c.baseline), c.limit) << c.baseline;
  }
}

// What a run of `print('ran')` answers when `refusals` fail their calls with EPERM (by
// seccomp filters on the launcher's side, which the host inherits): "ran: " and the
// output, or the run's error.
std::string run_refused(const std::vector<testing::Refusal>& refusals, bool pid_namespace) {
  auto call = python_run("print('ran')");
  // The sanitizer's own start would set the core limit, and stop at the refusal.
  const char* asan = std::getenv("ASAN_OPTIONS");
  call.environment["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":disable_coredump=0";
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    for (const auto& refusal : refusals) {
      if (!testing::refuse(refusal)) ::_exit(101);
    }
    auto reply = ScriptHost(HostOptions{testing::host_executable(), 1u << 20, pid_namespace}).call(call);
    const std::string text = reply ? "ran: " + reply->stdout_text : reply.error().text();
    ::_exit(::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 102);
  }
  ::close(report[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return text;
}

const std::string kRefused = ": Operation not permitted";

std::string failed_step(const std::string& step) { return "Task join error: the script host failed: " + step + kRefused; }

// Each step that confines a run, made to fail, fails the run before its code runs, with
// the step's name.
TEST(ScriptHost, AStepThatConfinesTheRunFailsItBeforeTheScriptRuns) {
  struct Case {
    std::string name;
    testing::Refusal refusal;
    bool pid_namespace;
    std::string step;
  };
  const std::vector<Case> cases = {
      {"core files", {.nr = SYS_prlimit64, .error = EPERM, .arg1 = RLIMIT_CORE, .third_set = true}, true,
       "cannot forbid core files"},
      {"dumping", {.nr = SYS_prctl, .error = EPERM, .arg0 = PR_SET_DUMPABLE}, true, "cannot keep the host from dumping core"},
      {"the launcher's end", {.nr = SYS_prctl, .error = EPERM, .arg0 = PR_SET_PDEATHSIG}, true,
       "cannot tie the host to the launcher's life"},
      {"subreaper", {.nr = SYS_prctl, .error = EPERM, .arg0 = PR_SET_CHILD_SUBREAPER}, false, "cannot become a child subreaper"},
      {"open files", {.nr = SYS_prlimit64, .error = EPERM, .arg1 = RLIMIT_NOFILE, .third_set = true}, true,
       "cannot limit the open files"},
      {"memory", {.nr = SYS_prlimit64, .error = EPERM, .arg1 = RLIMIT_AS, .third_set = true}, true,
       "cannot limit the script's memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_refused({c.refusal}, c.pid_namespace), failed_step(c.step));
  }
}

// The capabilities a user namespace grants are dropped before the script runs, and a
// run whose drop fails does not run. With a PID namespace of its own refused, the host
// takes the path through a user namespace whoever runs it, root included.
TEST(ScriptHost, ARunInAUserNamespaceFailsWhereItsCapabilitiesCannotBeDropped) {
  if (!testing::user_namespaces_allowed()) {
    GTEST_SKIP() << "this kernel or container lets no user namespace be made here, so no run takes the path that "
                    "drops a user namespace's capabilities";
  }
  const testing::Refusal own_pid_namespace{.nr = SYS_unshare, .error = EPERM, .arg0 = CLONE_NEWPID};
  EXPECT_EQ(run_refused({own_pid_namespace}, true), "ran: ran\n");
  EXPECT_EQ(run_refused({own_pid_namespace, {.nr = SYS_capset, .error = EPERM}}, true),
            failed_step("cannot drop the capabilities of the run's namespace"));
}

// "Max core file size" of /proc/<pid>/limits: the soft and the hard limit.
std::pair<std::string, std::string> core_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    constexpr std::string_view kKey = "Max core file size";
    if (!line.starts_with(kKey)) continue;
    std::istringstream values(line.substr(kKey.size()));
    std::pair<std::string, std::string> out;
    values >> out.first >> out.second;
    return out;
  }
  return {};
}

bool at_most_one_byte(const std::string& limit) { return limit == "0" || limit == "1"; }

// Core files in `dir` (as a core pattern of "core" or "core.%p" names them).
std::vector<std::string> cores_in(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("core")) found.push_back(name);
  }
  return found;
}

// A script that crashes leaves no core file of any process of its run: the host and the
// reaper end by its signal too. Every process of the run has a core limit of at most one
// byte while it runs (what the kernel honours for files and pipes alike); where the
// machine writes core files into the crashing process's folder, none is left there.
TEST(ScriptHost, NoProcessOfACrashedRunLeavesACoreFile) {
  TempDir dir;
  const auto at = [&](std::string_view name) { return (dir.path() / name).string(); };
  // Started from the folder, with core files allowed, as a user's own limits may allow
  // them (the sanitizer would forbid them by itself).
  const auto wrapper = testing::fake_host(
      dir.path(), "host.sh",
      "cd '" + dir.path().string() + "' || exit 1\nulimit -c unlimited 2>/dev/null || ulimit -c \"$(ulimit -H -c)\"\n" +
          "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}disable_coredump=0\"\nexec '" +
          testing::host_executable().string() + "' \"$@\"");
  // Whether a crash in the folder leaves a core file there on this machine.
  ASSERT_NE(std::system(("cd '" + dir.path().string() + "' && (ulimit -c unlimited; sh -c 'kill -SEGV $$') 2>/dev/null").c_str()), -1);
  const bool cores_written = !cores_in(dir.path()).empty();
  for (const auto& name : cores_in(dir.path())) std::filesystem::remove(dir.path() / name);
  std::printf("core files %s written into the crashing process's folder here\n", cores_written ? "are" : "are not");

  for (const bool pid_namespace : {true, false}) {
    SCOPED_TRACE(pid_namespace ? "namespace" : "subreaper");
    std::filesystem::remove(at("ready"));
    std::filesystem::remove(at("go"));
    const ScriptHost host(HostOptions{wrapper, 1u << 20, pid_namespace});
    const auto call = python_run("import os, time\nopen('" + at("ready") + "', 'w').close()\n" +
                                 "while not os.path.exists('" + at("go") + "'): time.sleep(0.01)\n" +
                                 "import ctypes\nctypes.string_at(0)");
    tl::expected<HostReply, ScriptRunError> reply = tl::unexpected(ScriptRunError::execution("not run"));
    std::thread run([&] { reply = host.call(call); });
    const auto until = std::chrono::steady_clock::now() + testing::kHangGuard;
    while (!std::filesystem::exists(at("ready")) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The host, the reaper (in a namespace of its own) and the script.
    const auto run_processes = process_tree::descendants(::getpid());
    EXPECT_GE(run_processes.size(), pid_namespace ? 3u : 2u);
    for (const pid_t pid : run_processes) {
      const auto [soft, hard] = core_limits(pid);
      EXPECT_TRUE(at_most_one_byte(soft) && at_most_one_byte(hard)) << pid << ": " << soft << " " << hard;
    }
    std::ofstream(at("go")).close();
    run.join();
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->signal, SIGSEGV);
    if (cores_written) {
      EXPECT_EQ(cores_in(dir.path()), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace velkin::script_run
