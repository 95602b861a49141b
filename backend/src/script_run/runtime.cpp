/*
 * Turns a caller's request into one call to the script host, and the host's reply into a result or
 * an error. Runs, checks and module listings each fill a HostCall, wrap it in a closure that owns
 * the shared context, and pass that closure on with a RunPlace; a run's reply then goes through
 * run_outcome_from. Trouble in the machinery travels as ScriptRunError, while a script that fails,
 * is stopped or is refused still yields an ordinary result. The HostContext, with its queue and
 * module lists, is the state that calls share.
 */
#include "script_run/runtime.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utils/logging.hpp"

namespace velkin::script_run {

namespace {

constexpr std::string_view kLogTarget = "velkin_lib::script_run";

// Listing modules or checking syntax runs no user code to its end; this only bounds
// a host that hangs.
constexpr std::uint64_t kToolTimeoutSeconds = 30;

using Status = protocol::Outcome::Status;

// True for empty text as well, since all_of holds over an empty range; append_error relies on this
// before it calls back().
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

}  // namespace

// "abc" with error "E" gives "abc\nE", "abc\n" gives the same without a second line break, and "
// \n" gives just "E".
std::string append_error(std::string captured, std::string_view error) {
  if (blank(captured)) return std::string(error);
  if (captured.back() != '\n') captured += '\n';
  captured += error;
  return captured;
}

// The order of the tests matters: a time limit or signal is looked at first, because such a run
// may have left a "started" outcome or none at all, and neither tells how it ended. Only then does
// a missing outcome count as an error of the machinery.
tl::expected<RunOutcome, ScriptRunError> run_outcome_from(HostReply reply, std::uint64_t timeout_seconds) {
  RunOutcome out;
  // A run that ended without an exit status of its own (at its time or memory limit, or by
  // a signal): what it wrote up to its end is kept, the reason beside it.
  auto ended = [&](std::string reason) {
    out.stdout_text = std::move(reply.stdout_text);
    out.stderr_text = std::move(reply.stderr_text);
    out.error_message = std::move(reason);
    return out;
  };
  if (reply.timed_out || reply.signal != 0) {
    // When a reply carries both a time-out and a signal, the time-out wins and gives the reason
    // text.
    out.timed_out = reply.timed_out;
    return ended(reply.timed_out ? ScriptRunError::timeout(timeout_seconds).to_string()
                                 : "The script was killed by " + describe_signal(reply.signal));
  }
  if (!reply.outcome) return tl::unexpected(ScriptRunError::execution("Task join error: the script host sent no outcome"));
  auto& outcome = *reply.outcome;
  switch (outcome.status) {
    case Status::Stopped: return ended(outcome.error.value_or(""));
    case Status::Started:
      // The script's code ran; its process ended as the script's interpreter ends one.
      out.success = reply.exit_status == 0;
      // Status 3 with nothing on stderr gives success false, exit code 3 and the message "The
      // script exited with status 3"; with a traceback on stderr, that text is the message
      // instead.
      out.exit_code = reply.exit_status;
      out.stdout_text = std::move(reply.stdout_text);
      out.stderr_text = std::move(reply.stderr_text);
      if (!out.success) {
        out.error_message = blank(out.stderr_text) ? fmt::format("The script exited with status {}", reply.exit_status)
                                                   : out.stderr_text;
      }
      return out;
    case Status::Finished:
      // Failed before the script's code ran (code that is no Python, a console that
      // could not be set up).
      out.success = outcome.success;
      // No exit status of the process is used here: the outcome itself says whether the run
      // succeeded, so the code is set to 0 or 1 from it.
      out.exit_code = outcome.success ? 0 : 1;
      out.stdout_text = std::move(reply.stdout_text);
      if (outcome.success) {
        out.stderr_text = std::move(reply.stderr_text);
      } else {
        // Here the error text arrives in the outcome and not on stderr, so it is joined to what
        // was captured; stderr and the message then read the same.
        out.stderr_text = append_error(std::move(reply.stderr_text), outcome.error.value_or(""));
        out.error_message = out.stderr_text;
      }
      return out;
    case Status::Refused: {
      // Two reasons "a" and "b" give "Not run: safety checks flagged 2 issues:\n- a\n- b". The
      // text is built before the items are moved into safety_warnings.
      std::string text = fmt::format("{} {} issue{}:", kSafetyRefusal, outcome.items.size(),
                                     outcome.items.size() == 1 ? "" : "s");
      for (const auto& reason : outcome.items) text += "\n- " + reason;
      out.exit_code = 1;
      out.stderr_text = text;
      out.error_message = std::move(text);
      out.safety_warnings = std::move(outcome.items);
      return out;
    }
    // Checked, Modules and Failed end up here, as an error and not as a script result.
    default:
      return tl::unexpected(ScriptRunError::execution("Task join error: the script host answered a run with another kind of outcome"));
  }
}

std::optional<std::vector<std::string>> HostContext::cached_modules(ScriptLanguage language) const {
  std::lock_guard lock(modules_mutex_);
  auto it = modules_.find(language);
  if (it == modules_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller may change or move from it without touching
  // the stored list.
  return it->second;
}

void HostContext::cache_modules(ScriptLanguage language, const std::vector<std::string>& names) {
  std::lock_guard lock(modules_mutex_);
  // Two callers may both miss the cache and both ask the host; try_emplace leaves the first stored
  // list in place when the second arrives.
  modules_.try_emplace(language, names);
}

HostedRuntime::HostedRuntime(ScriptLanguage language, std::shared_ptr<HostContext> context)
    : language_(language), context_(std::move(context)) {}

async::Task<tl::expected<ScriptResult, ScriptRunError>> HostedRuntime::execute(ScriptRequest request) {
  // Checked before anything is queued, so a request for the wrong language takes no run slot and
  // starts no process.
  if (request.language != language_) {
    co_return tl::unexpected(ScriptRunError::runtime_not_available(std::string(language_text(request.language))));
  }
  const std::uint64_t timeout = request.timeout.value_or(kDefaultTimeoutSeconds);
  // Only Python reads its environment; a JavaScript engine has none.
  auto environment = language_ == ScriptLanguage::Python ? std::move(request.environment)
                                                          : std::map<std::string, std::string>{};
  auto run = execute_code(std::move(request.code), timeout, std::move(environment), request.safety_checks);
  co_return co_await std::move(run);
}

async::Task<tl::expected<ScriptResult, ScriptRunError>> HostedRuntime::execute_code(
    std::string code, std::optional<std::uint64_t> timeout, std::map<std::string, std::string> environment,
    bool safety_checks) {
  auto run = execute_code_in(context_->place(), std::move(code), timeout, std::move(environment), safety_checks);
  co_return co_await std::move(run);
}

async::Task<tl::expected<ScriptResult, ScriptRunError>> HostedRuntime::execute_code_in(
    RunPlace place, std::string code, std::optional<std::uint64_t> timeout,
    std::map<std::string, std::string> environment, bool safety_checks) {
  HostCall call;
  call.request.action = protocol::Action::Run;
  call.request.language = language_;
  call.request.code = std::move(code);
  // 0 means no limit in the request, so a caller of execute_code that passes nullopt gets an
  // unlimited run; execute has already put in its default.
  call.request.timeout_seconds = timeout.value_or(0);
  call.request.safety_checks = safety_checks;
  call.environment = std::move(environment);
  // The closure owns the call and a share of the context, so the host object stays alive for as
  // long as the closure does.
  BlockingBody body = [context = context_, call = std::move(call)]() -> tl::expected<RunOutcome, ScriptRunError> {
    auto reply = context->host.call(call);
    if (!reply) return tl::unexpected(std::move(reply.error()));
    return run_outcome_from(std::move(*reply), call.request.timeout_seconds);
  };
  auto run = ExecutionWrapper::execute_with_timeout(place, std::move(body), timeout, language_label(language_));
  co_return co_await std::move(run);
}

async::Task<tl::expected<bool, ScriptRunError>> HostedRuntime::health_check() {
  auto turn = context_->queue.try_enter();
  if (!turn) {
    LOG_INFO("{} runtime is busy with other scripts; counted as healthy without a probe", language_label(language_));
    co_return true;
  }
  RunPlace place = context_->place();
  // The probe runs on the permit already taken, not on a second one. `turn` lives in this
  // coroutine's frame, so the pointer stays valid across the wait below, and the slot is freed
  // when the frame ends.
  place.turn = &*turn;
  auto run = execute_code_in(place, std::string(probe_code()), kHealthCheckTimeoutSeconds, {}, false);
  auto probe = co_await std::move(run);
  if (!probe) co_return tl::unexpected(std::move(probe.error()));
  co_return ExecutionWrapper::create_health_check_result(probe->success, probe->stdout_text, kHealthCheckMarker,
                                                         language_label(language_));
}

async::Task<std::vector<std::string>> HostedRuntime::available_stdlib_modules() {
  if (auto cached = context_->cached_modules(language_)) co_return std::move(*cached);
  HostCall call;
  call.request.action = protocol::Action::Modules;
  call.request.language = language_;
  call.request.timeout_seconds = kToolTimeoutSeconds;
  auto list = [context = context_, call = std::move(call)]() { return context->host.call(call); };
  auto turn = run_in_turn(context_->place(), std::move(list));
  auto ran = co_await std::move(turn);
  std::string failure;
  // Three layers are opened in order: no turn in the queue, an error from the host call, then a
  // reply of the wrong kind. Each test relies on the one before it having passed.
  if (!ran) {
    failure = queue_full_error(context_->queue).to_string();
  } else if (!*ran) {
    failure = (*ran).error().to_string();
  } else if (!(*ran)->outcome || (*ran)->outcome->status != Status::Modules) {
    failure = "the script host did not list its modules";
  }
  if (!failure.empty()) {
    LOG_WARN("Failed to list the {} modules: {}", language_label(language_), failure);
    // Nothing is cached on failure, so the next call asks the host again.
    co_return std::vector<std::string>{};
  }
  auto names = std::move((*ran)->outcome->items);
  context_->cache_modules(language_, names);
  co_return names;
}

async::Task<tl::expected<std::vector<std::string>, ScriptRunError>> HostedRuntime::validate_syntax(std::string code) {
  HostCall call;
  call.request.action = protocol::Action::Check;
  call.request.language = language_;
  call.request.code = std::move(code);
  call.request.timeout_seconds = kToolTimeoutSeconds;
  BlockingCheck check = [context = context_,
                         call = std::move(call)]() -> tl::expected<std::vector<std::string>, ScriptRunError> {
    auto reply = context->host.call(call);
    if (!reply) {
      // A host that died is the check's abnormal end, not a problem of the code.
      if (reply.error().kind() == ScriptRunError::Kind::ExecutionError) {
        return tl::unexpected(ScriptRunError::compilation(reply.error().text()));
      }
      return tl::unexpected(std::move(reply.error()));
    }
    if (!reply->outcome || reply->outcome->status != Status::Checked) {
      return tl::unexpected(ScriptRunError::compilation("Task join error: the script host did not check the code"));
    }
    // An empty list is a success: the code was checked and no problem was found.
    return std::move(reply->outcome->items);
  };
  auto run = ValidationUtils::validate_syntax_blocking(context_->place(), std::move(check));
  co_return co_await std::move(run);
}

}  // namespace velkin::script_run
