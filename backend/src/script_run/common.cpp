/*
 * Takes a runtime's blocking work through the run queue and flattens what comes back into a value
 * or a `ScriptRunError`. The script run and the syntax check both go through `run_in_turn`, and
 * both peel its answer in the same order: no turn granted, an exception out of the work, an error
 * returned by the work, then the value itself. A script that ran and failed counts as a value,
 * with `success` false. Nothing is kept between calls.
 */
#include "script_run/common.hpp"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "errors/debug.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::script_run {

namespace {

constexpr std::string_view kLogTarget = "velkin_lib::script_run::common";


// `ex` must hold an exception, since rethrowing a null pointer is undefined; the callers test
// theirs first. Something thrown that is not a `std::exception` has no text to read, so it gets a
// fixed one.
std::string exception_text(const std::exception_ptr& ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// The number shown is the sum of both limits: with 2 running and 8 waiting allowed, the text says
// "10 at most".
ScriptRunError queue_full_error(const RunQueue& queue) {
  return ScriptRunError::execution(fmt::format("too many scripts are running or waiting ({} at most); try again later",
                                               queue.limits().running + queue.limits().waiting));
}

async::Task<tl::expected<ScriptResult, ScriptRunError>> ExecutionWrapper::execute_with_timeout(
    RunPlace place, BlockingBody body, std::optional<std::uint64_t> timeout, std::string_view label) {
  const auto start = std::chrono::steady_clock::now();
  LOG_DEBUG("Starting {} execution with timeout: {}s", label, errors::debug_optional(timeout));

  // Stays empty until either the zero-limit branch or the finished run fills it; each path that
  // leaves it empty returns before it is read.
  std::optional<tl::expected<RunOutcome, ScriptRunError>> finished;
  if (timeout && *timeout == 0) {
    finished.emplace(tl::unexpected(ScriptRunError::timeout(0)));
  } else {
    std::exception_ptr failure;
    try {
      auto turn = run_in_turn(place, std::move(body));
      auto ran = co_await std::move(turn);
      // An empty `ran` means the queue gave no turn and the body never started; an error from the
      // body itself sits one layer deeper.
      if (!ran) co_return tl::unexpected(queue_full_error(*place.queue));
      finished.emplace(std::move(*ran));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return tl::unexpected(ScriptRunError::execution("Task join error: " + exception_text(failure)));
  }

  // The outer `*` opens the optional, and the test is on the body's own success or error.
  if (!*finished) {
    if (finished->error().kind() == ScriptRunError::Kind::Timeout) {
      LOG_WARN("{} execution timed out after {}s", label, finished->error().timeout_seconds());
    }
    co_return tl::unexpected(std::move(finished->error()));
  }
  RunOutcome outcome = std::move(**finished);
  // A script cut off at its limit arrives as an outcome, not as an error, so it still becomes a
  // `ScriptResult` below with its output.
  if (outcome.timed_out) LOG_WARN("{} execution timed out after {}s", label, timeout.value_or(0));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const auto ms = static_cast<std::uint64_t>(elapsed.count());
  if (outcome.success) {
    LOG_INFO("{} execution completed successfully in {}ms", label, ms);
    // The sizes are read here, before the texts are moved into the result.
    LOG_DEBUG("{} output: stdout={} chars, stderr={} chars", label, outcome.stdout_text.size(),
              outcome.stderr_text.size());
  } else {
    LOG_ERROR("{} execution failed in {}ms", label, ms);
    LOG_DEBUG("{} error: {}", label, utils::clip_for_log(outcome.error_message.value_or(outcome.stderr_text)));
  }

  ScriptResult result;
  result.success = outcome.success;
  result.stdout_text = std::move(outcome.stdout_text);
  result.stderr_text = std::move(outcome.stderr_text);
  result.execution_time_ms = ms;
  result.exit_code = outcome.exit_code;
  // Often the whole error output, which `stderr_text` carries already.
  if (!outcome.success && outcome.error_message) {
    result.error_message = utils::clip_for_page(std::move(*outcome.error_message));
  }
  result.safety_warnings = std::move(outcome.safety_warnings);
  co_return result;
}

// A successful exit is not enough: the marker must also appear somewhere in the output. An empty
// marker is found in any text, which leaves `success` alone to decide.
bool ExecutionWrapper::create_health_check_result(bool success, std::string_view stdout_text, std::string_view marker,
                                                  std::string_view label) {
  if (success && stdout_text.find(marker) != std::string_view::npos) {
    LOG_DEBUG("{} health check passed", label);
    return true;
  }
  LOG_ERROR("{} health check failed: success={}, stdout='{}', expected='{}'", label, success,
            utils::clip_for_log(stdout_text), marker);
  return false;
}

// An empty list means the check found no problems. Problems in the code are returned as a value,
// so a caller must look at the list as well as at the error.
async::Task<tl::expected<std::vector<std::string>, ScriptRunError>> ValidationUtils::validate_syntax_blocking(
    RunPlace place, BlockingCheck check) {
  std::optional<tl::expected<std::vector<std::string>, ScriptRunError>> finished;
  std::exception_ptr failure;
  try {
    auto turn = run_in_turn(place, std::move(check));
    auto ran = co_await std::move(turn);
    if (!ran) co_return tl::unexpected(queue_full_error(*place.queue));
    finished.emplace(std::move(*ran));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return tl::unexpected(ScriptRunError::compilation("Task join error: " + exception_text(failure)));
  if (!*finished) co_return tl::unexpected(std::move(finished->error()));

  auto warnings = std::move(**finished);
  if (!warnings.empty()) {
    LOG_DEBUG("Syntax validation found {} warnings", warnings.size());
    for (const auto& w : warnings) LOG_ERROR("Syntax warning: {}", utils::clip_for_log(w));
  }
  co_return warnings;
}

}  // namespace velkin::script_run
