/*
 * Turns an application record and launch options into an argument vector, starts the child and
 * delivers its outcome. start_app wraps what happened in a PendingLaunch, which holds either a
 * finished result (a start failure, a background start) or a live child whose end result() awaits.
 * The child has one owner at a time: it moves from the launch into result() or into a detached
 * waiter task. Waiter tasks run on the worker executor, while the blocking pool is passed on to
 * the wait itself.
 */
#include "app_run/executor.hpp"

#include <utility>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "app_run/app_info.hpp"
#include "errors/debug.hpp"
#include "system/os/linux/desktop_entries.hpp"
#include "utils/logging.hpp"
#include "utils/utf8.hpp"

namespace velkin::app_run {

namespace macos = system::os::macos;

namespace {

constexpr std::string_view kLogTarget = AppExecutor::kLogTarget;

// Takes the child by value so that it lives in the coroutine's own frame until the wait is over;
// the limit of 0 asks for no output to be kept.
async::Task<void> reap_in_background(ChildProcess child, async::Executor blocking) {
  // The exit status is of no interest; waiting is what keeps the child from staying a zombie.
  (void)co_await child.wait(std::move(blocking), 0);
}

void hand_to_waiter(ChildProcess child, const async::Executor& worker, async::Executor blocking) {
  // Read before the call below, which moves the child and formats the task name in one argument
  // list, where the order of evaluation is not fixed.
  const auto pid = child.pid();
  async::spawn(worker, reap_in_background(std::move(child), std::move(blocking)), fmt::format("app waiter {}", pid));
}

}  // namespace

json::Json ExecutionResult::to_json() const {
  json::Json out = json::Json::object();
  out["success"] = success;
  out["processId"] = process_id ? json::Json(*process_id) : json::Json(nullptr);
  out["error"] = error ? json::Json(*error) : json::Json(nullptr);
  out["output"] = output ? json::Json(*output) : json::Json(nullptr);
  return out;
}

std::string ExecutionResult::debug() const {
  return fmt::format("ExecutionResult {{ success: {}, process_id: {}, error: {}, output: {} }}", success,
                     errors::debug_optional(process_id), errors::debug_optional(error),
                     errors::debug_optional(output));
}

// Empties the source explicitly: a moved-from optional still counts as engaged, so the source's
// destructor would otherwise hand a moved-from child to a waiter.
PendingLaunch::PendingLaunch(PendingLaunch&& other) noexcept
    : done_(std::exchange(other.done_, std::nullopt)),
      child_(std::exchange(other.child_, std::nullopt)),
      worker_(other.worker_),
      blocking_(other.blocking_) {}

PendingLaunch::~PendingLaunch() {
  if (child_) hand_to_waiter(std::move(*child_), worker_, blocking_);
}

// Empty for a waited launch once result() has taken the child; from then on the id is in the
// result.
std::optional<std::uint32_t> PendingLaunch::process_id() const {
  if (child_) return static_cast<std::uint32_t>(child_->pid());
  return done_ ? done_->process_id : std::nullopt;
}

async::Task<ExecutionResult> PendingLaunch::result() {
  if (done_) co_return *done_;
  // Taking the child out and clearing child_ leaves the destructor nothing to hand over. It also
  // means a second call on a waited launch would find neither a result nor a child.
  ChildProcess child = std::move(*child_);
  child_.reset();
  ExecutionResult result;
  result.process_id = static_cast<std::uint32_t>(child.pid());
  auto ended = co_await child.wait(blocking_, kMaxCapturedOutput);
  if (!ended) {
    LOG_ERROR("Failed to wait for process: {}", ended.error());
    result.error = "Failed to wait for process: " + ended.error();
    co_return result;
  }
  if (ended->output_cut) {
    LOG_WARN("Output of process {} cut at {} bytes", child.pid(), kMaxCapturedOutput);
  }
  // The bytes are whatever the program wrote, and a cut at the limit may fall inside a multi-byte
  // character, hence the lossy conversion.
  result.output = utils::lossy_utf8(ended->output);
  // An absent exit code compares unequal to 0 and so counts as a failure. Code 3 gives "Process
  // exited with code: Some(3)", and the output stays in the result beside the error.
  result.success = ended->code == 0;
  if (!result.success) {
    result.error = "Process exited with code: " +
                   errors::debug_optional(ended->code);
  }
  co_return result;
}

// Copies the opener's texts into strings the launcher owns; command_line builds an Opener over
// them again for each bundle or executable.
AppExecutor::AppExecutor(async::Executor blocking, macos::Opener opener)
    : blocking_(std::move(blocking)),
      opener_program_(opener.program),
      opener_marker_(opener.args_marker ? std::optional<std::string>(*opener.args_marker) : std::nullopt) {}

tl::expected<std::vector<std::string>, std::string> AppExecutor::command_line(const AppInfo& app,
                                                                             const ExecutionOptions& options) const {
  // A C argument ends at its first NUL: "a\0b" would reach the program as "a".
  for (std::size_t i = 0; i < options.args.size(); ++i) {
    if (options.args[i].find('\0') != std::string::npos) {
      // Counted from 1 for the reader: a NUL in args[0] is reported as "argument 1".
      return tl::unexpected(fmt::format("argument {} holds a NUL byte", i + 1));
    }
  }
  std::vector<std::string> argv;
  const bool has_args = !app.default_args.empty() || !options.args.empty();
  if (system::os::xdg::is_desktop_entry_path(app.path)) {
    argv.push_back(app.executable);
  } else {
    std::optional<std::string_view> marker;
    if (opener_marker_) marker = *opener_marker_;
    auto command = macos::prepare_execution_command(app, macos::Opener{opener_program_, marker});
    argv.push_back(std::move(command.program));
    std::move(command.args.begin(), command.args.end(), std::back_inserter(argv));
    if (command.through_opener && has_args) {
      // Refused only when there are arguments; without them the same opener starts the application
      // normally.
      if (!opener_marker_) return tl::unexpected(fmt::format("{} passes no arguments to applications", opener_program_));
      // Must come after the opener's own arguments and directly before the application's, so that
      // the opener passes on what follows instead of reading it.
      argv.push_back(*opener_marker_);
    }
  }
  auto args = launch_arguments(app, options.args);
  std::move(args.begin(), args.end(), std::back_inserter(argv));
  return argv;
}

async::Task<PendingLaunch> AppExecutor::start_app(const AppInfo& app, const ExecutionOptions& options) {
  auto fail = [](const std::string& why) {
    LOG_ERROR("Failed to start application: {}", why);
    ExecutionResult result;
    result.error = "Failed to start application: " + why;
    return PendingLaunch(std::move(result));
  };
  auto argv = command_line(app, options);
  if (!argv) co_return fail(argv.error());
  // The first option is set for a foreground launch alone, the one whose output result() collects.
  auto child = ChildProcess::spawn(*argv, SpawnOptions{!options.background, options.working_dir});
  if (!child) co_return fail(child.error());

  auto worker = co_await boost::asio::this_coro::executor;
  if (options.background) {
    ExecutionResult started;
    // Success here means that the child was started; its exit code never reaches this result, and
    // output stays absent.
    started.success = true;
    started.process_id = static_cast<std::uint32_t>(child->pid());
    hand_to_waiter(std::move(*child), worker, blocking_);
    co_return PendingLaunch(std::move(started));
  }
  co_return PendingLaunch(std::move(*child), worker, blocking_);
}

async::Task<ExecutionResult> AppExecutor::execute_app(const AppInfo& app, ExecutionOptions options) {
  auto launch = co_await start_app(app, options);
  co_return co_await launch.result();
}

}  // namespace velkin::app_run
