#pragma once
// The window module's log lines, seen on standard output with its debug filter on.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "utils/logging.hpp"

namespace velkin::window::testing {

// Debug for the window module, warnings and errors of the rest; once per process.
inline void enable_window_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv(log::kFilterEnvVar, "velkin_lib=warn,velkin_lib::window=debug", 1);
    setenv("NO_COLOR", "1", 1);
    (void)log::initialize_logging();
  });
}

// Captures standard output from construction to `text()`.
class LogCapture {
 public:
  LogCapture() {
    enable_window_logs();
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!done_) (void)text();
  }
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

// The record lines of `target` carrying `message` at `level` ("DEBUG", " WARN", "ERROR").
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

}  // namespace velkin::window::testing
