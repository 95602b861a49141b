#pragma once
// Shared by the catalogue suites: running a coroutine to its end, the catalogue's log lines
// on standard output, and small record builders.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_run/types.hpp"
#include "async/runtime.hpp"
#include "utils/logging.hpp"

namespace velkin::app_run::testing {

template <class T>
T run(async::Runtime& runtime, async::Task<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

// Everything of the catalogue down to trace, warnings and errors of the rest; once per process.
inline void enable_app_run_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv(log::kFilterEnvVar, "velkin_lib=warn,velkin_lib::app_run=trace", 1);
    setenv("NO_COLOR", "1", 1);
    (void)log::initialize_logging();
  });
}

// Captures standard output from construction to `text()`.
class LogCapture {
 public:
  LogCapture() {
    enable_app_run_logs();
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!done_) (void)text();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    if (!done_) {
      out_ = ::testing::internal::GetCapturedStdout();
      done_ = true;
    }
    return out_;
  }

 private:
  bool done_ = false;
  std::string out_;
};

// True when a line of `out` at `level` ("TRACE", "DEBUG", " INFO", " WARN", "ERROR") from
// `target` ends with `message`.
inline bool logged(const std::string& out, std::string_view level, std::string_view target, std::string_view message) {
  const std::string head = std::string(level) + " " + std::string(target) + ": ";
  std::size_t at = 0;
  while ((at = out.find(head, at)) != std::string::npos) {
    const auto end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0) {
      return true;
    }
    at += head.size();
  }
  return false;
}

inline AppInfo app(std::string id, std::string name, std::string path, std::string executable) {
  AppInfo out;
  out.id = std::move(id);
  out.name = std::move(name);
  out.path = std::move(path);
  out.executable = std::move(executable);
  out.tool_type = llm::ToolType::Unknown;
  return out;
}

}  // namespace velkin::app_run::testing
