#pragma once
// The window module's log lines, seen on standard output with its debug filter on.

#include <gtest/gtest.h>

#include <string>

#include "support/stdout_logs.hpp"
#include "utils/logging.hpp"

namespace velkin::window::testing {

// Debug for the window module, warnings and errors of the rest.
inline constexpr const char* kLogFilter = "velkin_lib=warn,velkin_lib::window=debug";

// Standard output from construction to `text()`, with this suite's log filter.
class LogCapture : public velkin::testing::StdoutLogCapture {
 public:
  LogCapture() : StdoutLogCapture(kLogFilter) {}
};

// True when a line of `out` at `level` ("TRACE", "DEBUG", " INFO", " WARN", "ERROR") from
// `target` ends with `message`.
inline bool logged(const std::string& out, std::string_view level, std::string_view target, std::string_view message) {
  return velkin::testing::logged_ending_with(out, level, target, message);
}

}  // namespace velkin::window::testing
