#pragma once
// The log lines a piece of code writes, read back from standard output.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::testing {

struct LogLine {
  std::string level;  // "TRACE" ... "ERROR"
  std::string target;
  std::string message;
  friend bool operator==(const LogLine&, const LogLine&) = default;
  friend std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << l.level << ' ' << l.target << ": " << l.message;
  }
};

// Captures standard output from construction until `stop`, one capture at a time. The
// process's logging is set up on first use: trace for velkin_lib::system, debug for the rest
// of velkin_lib, no colour.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records written so far whose target is `target` or lies below it, in order; `stop`
  // also ends the capture.
  std::vector<LogLine> peek(std::string_view target = "velkin_lib::system");
  std::vector<LogLine> stop(std::string_view target = "velkin_lib::system");
  // Waits (a guard against hangs: 10 s) until a record with `message` has been written.
  bool wait_for(std::string_view message, std::string_view target = "velkin_lib");

 private:
  std::string read();

  int saved_ = -1;  // the real standard output while capturing
  std::string path_;
  std::string out_;
};

}  // namespace velkin::testing
