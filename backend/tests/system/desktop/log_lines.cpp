/*
 * Redirects the process's standard output to a temporary file and turns the log lines found there
 * into LogLine records. The constructor swaps descriptor 1, `peek` and `wait_for` reread the file
 * while the capture runs, and `stop` puts the old descriptor back and keeps the text, so later
 * calls parse that copy.
 */
#include "log_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "utils/logging.hpp"

namespace velkin::testing {

namespace {

std::vector<LogLine> parse(const std::string& text, std::string_view target) {
  // Lines of another shape, such as gtest's own output, do not match and are skipped.
  static const std::regex line(R"(^\S+Z +(TRACE|DEBUG|INFO|WARN|ERROR) (\S+): \S+:\d+: (.*)$)");
  std::vector<LogLine> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    const std::string t = m[2];
    // "velkin_lib::system" takes in "velkin_lib::system::window" but not "velkin_lib::systems",
    // because "::" must follow the prefix.
    if (t == target || (t.size() > target.size() && t.starts_with(target) && t.compare(target.size(), 2, "::") == 0)) {
      out.push_back({m[1], t, m[3]});
    }
  }
  return out;
}

}  // namespace

LogCapture::LogCapture() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv(log::kFilterEnvVar, "velkin_lib=debug,velkin_lib::system=trace,velkin_framework=warn", 1);
    setenv("NO_COLOR", "1", 1);
    if (auto ok = log::initialize_logging(); !ok) ADD_FAILURE() << ok.error();
  });
  char name[] = "/tmp/velkin-log-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return;
  }
  path_ = name;
  // Text still buffered from before the capture must reach the real output, not the file.
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

LogCapture::~LogCapture() {
  (void)stop();
  if (!path_.empty()) std::remove(path_.c_str());
}

std::string LogCapture::read() {
  // saved_ below 0 means nothing is being captured, so `stop` has to read before it resets saved_.
  if (saved_ < 0) return out_;
  std::fflush(stdout);
  std::ifstream in(path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<LogLine> LogCapture::peek(std::string_view target) { return parse(read(), target); }

std::vector<LogLine> LogCapture::stop(std::string_view target) {
  if (saved_ >= 0) {
    out_ = read();
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  return parse(out_, target);
}

bool LogCapture::wait_for(std::string_view message, std::string_view target) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& l : peek(target)) {
      if (l.message == message) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace velkin::testing
