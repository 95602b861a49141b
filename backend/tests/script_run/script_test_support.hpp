#pragma once
// Shared by the script suites: driving coroutines, fake script hosts written as shell
// scripts, telling whether a process is gone, and finding what a script started.

#include <sched.h>
#include <signal.h>
#include <grp.h>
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
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "support/command_harness.hpp"

namespace velkin::script_run::testing {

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

// A text no other process holds: put in the argv or environment of what a script starts,
// it finds those processes again, whatever PID namespace they ran in.
inline std::string unique_marker(std::string_view what) {
  static std::atomic<unsigned> count{0};
  return "velkin-mark-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

// The command lines of the live processes whose argv or environment holds `marker`.
inline std::vector<std::string> processes_marked(std::string_view marker) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (process_gone(static_cast<pid_t>(std::stol(name)))) continue;
    auto read = [&](const char* file) {
      std::ifstream in(entry.path() / file, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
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

// Whether `kNobody` may run `executable` (every folder above it must let it through).
inline bool nobody_may_run(const std::string& executable) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(become_nobody() && ::access(executable.c_str(), X_OK) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether this kernel lets the script host start a PID namespace (as root, or through
// a user namespace), tried in a child of our own, as `kNobody` when `unprivileged`.
inline bool pid_namespaces_allowed(bool unprivileged = false) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (unprivileged && !become_nobody()) ::_exit(1);
    const bool ok = ::unshare(CLONE_NEWPID) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace velkin::script_run::testing
