#pragma once
// Shared by the script suites: driving coroutines, fake script hosts written as shell
// scripts, telling whether a process is gone, and finding what a script started.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "script_run/host_client.hpp"
#include "support/command_harness.hpp"

namespace velkin::script_run::testing {

// The script host the cases run: VELKIN_TEST_SCRIPT_HOST when set (`make test` runs them
// once more against the optimised host of `make run`), else the one beside the suite.
inline std::filesystem::path host_executable() {
  const char* given = std::getenv("VELKIN_TEST_SCRIPT_HOST");
  return given && *given ? std::filesystem::path(given) : ScriptHost::default_executable();
}

// Host runs start processes; under a loaded machine and the sanitizers a run can take
// a while, so this only catches hangs.
inline constexpr auto kHangGuard = std::chrono::seconds(90);

template <class T>
T run(async::Executor ex, async::Task<T> task) {
  auto f = boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future);
  if (f.wait_for(kHangGuard) != std::future_status::ready) {
    std::fprintf(stderr, "hang guard expired\n");
    std::abort();
  }
  return f.get();
}

// An executable shell script standing in for the script host.
inline std::filesystem::path fake_host(const std::filesystem::path& dir, std::string_view name, std::string_view body) {
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// True once `pid` no longer runs (gone, or a zombie waiting for a reaper).
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

inline bool eventually_gone(pid_t pid, std::chrono::seconds within = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A test of what happens at a time limit needs the run to reach some point (a child
// started, a line written) before the limit passes; on a loaded machine a short limit
// can pass first, which proves nothing either way. Calls `attempt` with each limit in
// turn until it says the run got there (it checks the verdict then), and fails when
// even the longest limit came first.
inline void with_limits_until_reached(std::initializer_list<std::uint64_t> limits,
                                      const std::function<bool(std::uint64_t)>& attempt) {
  for (const std::uint64_t limit : limits) {
    if (attempt(limit)) return;
    std::printf("the run did not get there within %llu s; again with a longer limit\n",
                static_cast<unsigned long long>(limit));
  }
  ADD_FAILURE() << "the run did not get there even within the longest limit";
}

// A text no other process holds: put in the argv or environment of what a script starts,
// it finds those processes again, whatever PID namespace they ran in.
inline std::string unique_marker(std::string_view what) {
  static std::atomic<unsigned> count{0};
  return "velkin-mark-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

// The command lines of the live processes whose argv or environment holds `marker`.
// What could be read of a /proc file: a process that ends meanwhile fails the read with
// ESRCH, which an istreambuf_iterator over an ifstream throws.
inline std::string read_proc_file(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

inline std::vector<std::string> processes_marked(std::string_view marker) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (process_gone(static_cast<pid_t>(std::stol(name)))) continue;
    auto read = [&](const char* file) { return read_proc_file(entry.path() / file); };
    std::string cmdline = read("cmdline");
    if (cmdline.find(marker) == std::string::npos && read("environ").find(marker) == std::string::npos) continue;
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    found.push_back(name + ": " + cmdline);
  }
  return found;
}

// What still holds `marker` once `within` has passed (polling, so usually much sooner).
inline std::vector<std::string> marked_after(std::string_view marker, std::chrono::seconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto found = processes_marked(marker);
    if (found.empty() || std::chrono::steady_clock::now() > until) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The unprivileged user tests run the script host as when they run as root.
inline constexpr uid_t kNobody = 65534;

// In a forked child of a threaded process: becomes `kNobody` with only its group.
inline bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

// Whether `check()` holds in a forked child, so that what it changes (its user, its
// namespaces) leaves this process as it was.
template <typename Check>
bool holds_in_child(Check check) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(check() ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether `kNobody` may run `executable` (every folder above it must let it through).
inline bool nobody_may_run(const std::string& executable) {
  return holds_in_child([&] { return become_nobody() && ::access(executable.c_str(), X_OK) == 0; });
}

// Whether this kernel lets the script host start a PID namespace (as root, or through
// a user namespace), as `kNobody` when `unprivileged`.
inline bool pid_namespaces_allowed(bool unprivileged = false) {
  return holds_in_child([&] {
    if (unprivileged && !become_nobody()) return false;
    return ::unshare(CLONE_NEWPID) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0;
  });
}

// Whether this process may make a user namespace (with a PID namespace in it).
inline bool user_namespaces_allowed() {
  return holds_in_child([] { return ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0; });
}

// One system call to refuse, in a seccomp filter.
struct Refusal {
  long nr;
  int error;
  // Only calls whose first or second argument is this value (its low 32 bits).
  std::optional<std::uint32_t> arg0 = std::nullopt;
  std::optional<std::uint32_t> arg1 = std::nullopt;
  // Only calls whose third argument is not null (prlimit64 setting a limit).
  bool third_set = false;
};

// In a child about to run what is tested: `refusal` fails with its error from here on,
// in this process and everything it starts.
inline bool refuse(const Refusal& refusal) {
  std::vector<sock_filter> code;
  // Tests that send every other call to the last instruction (allow), by their index,
  // with whether a match (rather than a mismatch) is what lets the call through.
  std::vector<std::pair<std::size_t, bool>> to_allow;
  auto load = [&](std::size_t offset) {
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset)));
  };
  auto test = [&](std::uint32_t value, bool allow_on_match) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
    to_allow.emplace_back(code.size() - 1, allow_on_match);
  };
  auto arg = [](int i) { return offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(i); };
  load(offsetof(seccomp_data, nr));
  test(static_cast<std::uint32_t>(refusal.nr), false);
  if (refusal.arg0) {
    load(arg(0));
    test(*refusal.arg0, false);
  }
  if (refusal.arg1) {
    load(arg(1));
    test(*refusal.arg1, false);
  }
  if (refusal.third_set) {
    load(arg(2));
    test(0, true);
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(refusal.error) & SECCOMP_RET_DATA)));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const auto& [at, allow_on_match] : to_allow) {
    const auto skip = static_cast<std::uint8_t>(code.size() - 2 - at);
    (allow_on_match ? code[at].jt : code[at].jf) = skip;
  }
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

inline pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace velkin::script_run::testing
