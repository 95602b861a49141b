#pragma once
// The interface of a script runtime, and the machinery both of ours share: every run,
// probe, check and module listing is one process of the script host, entered through
// the run queue and waited for on the blocking pool.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "script_run/common.hpp"
#include "script_run/error.hpp"
#include "script_run/host_client.hpp"
#include "script_run/run_queue.hpp"
#include "script_run/types.hpp"

namespace velkin::script_run {

// A script runtime. The asynchronous operations run in the caller's task and may be
// called from any number of tasks at once; each call starts its own host process.
class ScriptRun {
 public:
  virtual ~ScriptRun() = default;

  virtual ScriptLanguage language() const = 0;
  virtual RuntimeTier runtime_tier() const { return RuntimeTier::Embedded; }
  // One line naming the engine.
  virtual std::string runtime_info() const = 0;
  // Runs the built-in probe under a 5-second limit; an error of the probe run itself
  // is passed on.
  virtual async::Task<tl::expected<bool, ScriptRunError>> health_check() = 0;
  // The names a script may use, sorted by byte value; computed once per process (an
  // empty list, not kept, when the host cannot tell).
  virtual async::Task<std::vector<std::string>> available_stdlib_modules() = 0;
  virtual async::Task<tl::expected<ScriptResult, ScriptRunError>> execute(ScriptRequest request) = 0;
  // Parses without running; one text per problem found.
  virtual async::Task<tl::expected<std::vector<std::string>, ScriptRunError>> validate_syntax(std::string code) = 0;
};

// The script host and where its runs happen, shared by the runtimes; also what the
// host said about its modules, so that every runtime on it asks only once.
class HostContext {
 public:
  HostContext(async::Executor blocking, HostOptions options = {}, RunQueue::Limits limits = {})
      : host(std::move(options)), blocking(std::move(blocking)), queue(limits) {}

  RunPlace place() { return RunPlace{blocking, &queue}; }

  std::optional<std::vector<std::string>> cached_modules(ScriptLanguage language) const;
  // Keeps the first list stored for a language.
  void cache_modules(ScriptLanguage language, const std::vector<std::string>& names);

  const ScriptHost host;
  const async::Executor blocking;
  RunQueue queue;

 private:
  mutable std::mutex modules_mutex_;  // never held while the host runs
  std::map<ScriptLanguage, std::vector<std::string>> modules_;
};

inline constexpr std::string_view kHealthCheckMarker = "Health check: OK";
inline constexpr std::uint64_t kHealthCheckTimeoutSeconds = 5;

// Both runtimes: the same host, a different language.
class HostedRuntime : public ScriptRun {
 public:
  ScriptLanguage language() const override { return language_; }
  // Healthy without a probe while every run slot is taken: the probe would only wait
  // behind the scripts that keep the runtime busy.
  async::Task<tl::expected<bool, ScriptRunError>> health_check() override;
  async::Task<std::vector<std::string>> available_stdlib_modules() override;
  // Refuses a request of the other language (`RuntimeNotAvailable` naming it); applies
  // 30 seconds when the request has no limit.
  async::Task<tl::expected<ScriptResult, ScriptRunError>> execute(ScriptRequest request) override;
  async::Task<tl::expected<std::vector<std::string>, ScriptRunError>> validate_syntax(std::string code) override;

  // Runs `code` as it stands through the execution wrapper.
  async::Task<tl::expected<ScriptResult, ScriptRunError>> execute_code(
      std::string code, std::optional<std::uint64_t> timeout, std::map<std::string, std::string> environment = {},
      bool safety_checks = false);

 protected:
  HostedRuntime(ScriptLanguage language, std::shared_ptr<HostContext> context);
  virtual std::string_view probe_code() const = 0;

 private:
  async::Task<tl::expected<ScriptResult, ScriptRunError>> execute_code_in(RunPlace place, std::string code,
                                                                         std::optional<std::uint64_t> timeout,
                                                                         std::map<std::string, std::string> environment,
                                                                         bool safety_checks);

  const ScriptLanguage language_;
  const std::shared_ptr<HostContext> context_;
};

// What a run's host reply means for the script: its outcome, or the machinery's error.
// `timeout_seconds` is the run's limit, named when it passed.
tl::expected<RunOutcome, ScriptRunError> run_outcome_from(HostReply reply, std::uint64_t timeout_seconds);

// `captured` followed by `error` on a line of its own; `error` alone when nothing but
// white space was captured.
std::string append_error(std::string captured, std::string_view error);

inline constexpr std::string_view kSafetyRefusal = "Not run: safety checks flagged";

}  // namespace velkin::script_run
