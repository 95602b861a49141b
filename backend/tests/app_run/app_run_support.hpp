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
#include "support/stdout_logs.hpp"
#include "utils/logging.hpp"

namespace velkin::app_run::testing {

template <class T>
T run(async::Runtime& runtime, async::Task<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

// Everything of the catalogue down to trace, warnings and errors of the rest.
inline constexpr const char* kLogFilter = "velkin_lib=warn,velkin_lib::app_run=trace";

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
