#pragma once
// The execution wrapper both runtimes run through: a runtime's blocking body goes to the
// blocking pool once the run queue grants it a turn, and comes back as a `ScriptResult`
// with the run's time and log lines; plus the judgement of a health probe and the
// syntax check's logging.
//
// The time limit itself is the body's: it hands the seconds to the script host, which
// kills the host's process group when they pass, so a script past its limit really
// stops and its pool thread is free again (the body then returns a failed outcome that
// keeps what the script wrote).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "script_run/error.hpp"
#include "script_run/run_queue.hpp"
#include "script_run/types.hpp"

namespace velkin::script_run {

// Where bodies run: the runtime's blocking pool, entered through a run queue.
struct RunPlace {
  async::Executor blocking;
  RunQueue* queue;  // outlives every run
  // A turn the caller already holds (and keeps until the run is back); none: wait for one.
  RunQueue::Permit* turn = nullptr;
};

// Runs to the end of the script or its limit; called on a blocking-pool thread.
using BlockingBody = std::function<tl::expected<RunOutcome, ScriptRunError>()>;

class ExecutionWrapper {
 public:
  // `timeout` is the body's limit, only logged and checked here: a limit of 0 seconds is
  // `Timeout` at once, without starting anything. `execution_time_ms` runs from the
  // call, waiting for a turn included. A full run queue, or an exception escaping the
  // body, is `ExecutionError`.
  static async::Task<tl::expected<ScriptResult, ScriptRunError>> execute_with_timeout(
      RunPlace place, BlockingBody body, std::optional<std::uint64_t> timeout, std::string_view label);

  // Healthy when the probe succeeded and its stdout contains `marker`.
  static bool create_health_check_result(bool success, std::string_view stdout_text, std::string_view marker,
                                         std::string_view label);
};

// Runs a check on the blocking pool; returns its problems, one text each.
using BlockingCheck = std::function<tl::expected<std::vector<std::string>, ScriptRunError>()>;

class ValidationUtils {
 public:
  // Errors of the check's machinery come back as `CompilationError` ("Task join error:
  // ..."); problems of the code are list entries.
  static async::Task<tl::expected<std::vector<std::string>, ScriptRunError>> validate_syntax_blocking(
      RunPlace place, BlockingCheck check);
};

// Runs `work` on the blocking pool once the queue grants a turn (or in the turn the
// place holds); nullopt when the queue is full. Exceptions from `work` reach the caller.
//
// Calls with arguments are made into named tasks before they are awaited, here and in
// the runtimes: GCC 12 destroys temporaries of a co_await expression twice.
template <class F>
async::Task<std::optional<std::invoke_result_t<F>>> run_in_turn(RunPlace place, F work) {
  std::optional<RunQueue::Permit> permit;
  if (place.turn == nullptr) {
    permit = co_await place.queue->enter();
    if (!permit) co_return std::nullopt;
  }
  auto blocking = async::run_blocking(place.blocking, std::move(work));
  co_return co_await std::move(blocking);
}

// The text of a refused turn.
ScriptRunError queue_full_error(const RunQueue& queue);

}  // namespace velkin::script_run
