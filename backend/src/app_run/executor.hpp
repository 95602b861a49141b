#pragma once
// The application launcher: starts one application as a child process, in the background
// or waiting for it to end, and reports the outcome.
//
// The command line: a desktop entry's program with its default arguments, the caller's
// arguments where its Exec line had the files' field code (app_info.hpp, launch_arguments);
// a bundle (a path ending in ".app" or containing "/Applications/") through the opener, by
// absolute path, with the bundle path, then, only when there are any, the opener's marker
// ("--args" for macOS's `open`) and the application's arguments; anything else is its
// executable. Every argument goes to the child unchanged (no shell, no splitting, no
// quoting), so none can become an option of the opener. An opener without a marker
// (`xdg-open`) cannot pass arguments on, and such a launch fails to start.
//
// Starting is split from waiting so that callers can release their locks in between: they
// take the launcher (and the registry) exclusively, `start_app`, release, then await the
// launch's result. A child never ends up a zombie: a background child, and the child of a
// launch dropped before its result, is reaped by a detached waiter task.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "app_run/child_process.hpp"
#include "app_run/types.hpp"
#include "async/runtime.hpp"
#include "system/os/macos/bundle.hpp"
#include "utils/json/value.hpp"

namespace velkin::app_run {

// A waited launch keeps at most this much of the child's output; the rest is read and dropped.
inline constexpr std::size_t kMaxCapturedOutput = std::size_t{16} << 20;

struct ExecutionOptions {
  std::vector<std::string> args;          // after the record's default arguments (launch_arguments)
  bool background = true;                 // false: wait for the end and capture stdout
  std::optional<std::string> working_dir;  // absent: the launcher's own

  bool operator==(const ExecutionOptions&) const = default;
};

struct ExecutionResult {
  bool success = false;
  std::optional<std::uint32_t> process_id;
  std::optional<std::string> error;
  std::optional<std::string> output;  // only for a waited launch that ended

  // {"success", "processId", "error", "output"}, absent values as null.
  json::Json to_json() const;
  // `ExecutionResult { success: true, process_id: Some(42), error: None, output: Some("hi\n") }`
  std::string debug() const;

  bool operator==(const ExecutionResult&) const = default;
};

// A launch whose child has started, or whose outcome is already known (a start failure, a
// background start). Move-only.
class PendingLaunch {
 public:
  PendingLaunch(PendingLaunch&& other) noexcept;
  PendingLaunch& operator=(PendingLaunch&&) = delete;
  ~PendingLaunch();

  std::optional<std::uint32_t> process_id() const;

  // The outcome; for a waited launch when its child has ended. Call once.
  async::Task<ExecutionResult> result();

 private:
  friend class AppExecutor;
  explicit PendingLaunch(ExecutionResult done) : done_(std::move(done)) {}
  PendingLaunch(ChildProcess child, async::Executor worker, async::Executor blocking)
      : child_(std::move(child)), worker_(std::move(worker)), blocking_(std::move(blocking)) {}

  std::optional<ExecutionResult> done_;
  std::optional<ChildProcess> child_;
  async::Executor worker_;
  async::Executor blocking_;
};

class AppExecutor {
 public:
  static constexpr std::string_view kLogTarget = "velkin_lib::app_run::executor";

  // `blocking`: the runtime's blocking pool (waits where no pidfd is available).
  explicit AppExecutor(async::Executor blocking, system::os::macos::Opener opener = system::os::macos::kDefaultOpener);

  // The whole argument vector for `app` with `options.args`, or why it cannot be made.
  tl::expected<std::vector<std::string>, std::string> command_line(const AppInfo& app,
                                                                  const ExecutionOptions& options) const;

  // Starts the child; returns once it runs (or failed to start). Logs "Failed to start
  // application: " and the error text when it cannot start.
  async::Task<PendingLaunch> start_app(const AppInfo& app, const ExecutionOptions& options);

  // start_app, then the launch's result. Never fails: every problem is in the result.
  async::Task<ExecutionResult> execute_app(const AppInfo& app, ExecutionOptions options);

 private:
  async::Executor blocking_;
  std::string opener_program_;
  std::optional<std::string> opener_marker_;
};

}  // namespace velkin::app_run
