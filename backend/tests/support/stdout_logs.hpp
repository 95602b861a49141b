#pragma once
// The system's own log lines, read back from standard output, for suites that check what
// a piece of code logs.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/logging.hpp"

namespace velkin::testing {

// Logging set up once per process with `filter` and no colour; a suite is one process, so
// the first filter asked for is the suite's.
inline void enable_stdout_logs(const char* filter) {
  static std::once_flag once;
  std::call_once(once, [filter] {
    setenv(log::kFilterEnvVar, filter, 1);
    setenv("NO_COLOR", "1", 1);
    (void)log::initialize_logging();
  });
}

// Captures standard output from construction to `text()`, into an unnamed file that
// `so_far()` can read meanwhile, so a test can wait for a line.
class StdoutLogCapture {
 public:
  explicit StdoutLogCapture(const char* filter) {
    enable_stdout_logs(filter);
    std::string path = ::testing::TempDir() + "velkin-stdout-XXXXXX";
    file_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (file_ < 0) throw std::runtime_error("no file to capture standard output into");
    ::unlink(path.c_str());
    std::fflush(stdout);
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(file_, STDOUT_FILENO);
  }
  ~StdoutLogCapture() { (void)text(); }
  StdoutLogCapture(const StdoutLogCapture&) = delete;
  StdoutLogCapture& operator=(const StdoutLogCapture&) = delete;

  // What has been written since construction; the capture goes on.
  std::string so_far() const {
    if (done_) return out_;
    std::fflush(stdout);
    return read_all();
  }

  // Ends the capture (once) and gives what it holds.
  std::string text() {
    if (!done_) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      out_ = read_all();
      ::close(file_);
      done_ = true;
    }
    return out_;
  }

 private:
  std::string read_all() const {
    std::string out;
    char buf[8192];
    for (off_t at = 0;;) {
      const auto n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

  int file_ = -1;
  int saved_ = -1;
  bool done_ = false;
  std::string out_;
};

// The messages of the record lines at `level` ("TRACE", "DEBUG", " INFO", " WARN",
// "ERROR") of `target`, in order.
inline std::vector<std::string> log_messages(const std::string& out, std::string_view level, std::string_view target) {
  std::vector<std::string> found;
  const std::string head = std::string(level) + " " + std::string(target) + ": ";
  std::size_t at = 0;
  while ((at = out.find(head, at)) != std::string::npos) {
    const auto end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // "<file>:<line>: <message>"
    const auto file_end = line.find(": ", head.size());
    if (file_end != std::string::npos) found.push_back(line.substr(file_end + 2));
    at += head.size();
  }
  return found;
}

// True when a record line at `level` of `target` ends with `text`.
inline bool logged_ending_with(const std::string& out, std::string_view level, std::string_view target,
                               std::string_view text) {
  const std::string head = std::string(level) + " " + std::string(target) + ": ";
  std::size_t at = 0;
  while ((at = out.find(head, at)) != std::string::npos) {
    const auto end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
    at += head.size();
  }
  return false;
}

}  // namespace velkin::testing
