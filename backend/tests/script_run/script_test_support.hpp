#pragma once
// Shared by the script suites: driving coroutines, fake script hosts written as shell
// scripts, and telling whether a process is gone.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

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

inline pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace velkin::script_run::testing
