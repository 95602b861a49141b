#pragma once
// The JavaScript runtime: JavaScriptCore in the script host, a fresh context in a fresh
// process for every run.
//
// The engine has no input or output of its own; the host gives each run a `console`
// whose `log` writes its arguments, converted by `String` and joined by blanks, as one
// line of the run's stdout (lines joined by line feeds, none after the last). A run that
// logged nothing shows its completion value instead (a string between double quotes;
// nothing for undefined and null). A throw is a failed run: what was logged before it
// stays in stdout, and stderr is "JavaScript execution error: " and the error. The
// request's environment is not used.

#include <memory>
#include <optional>
#include <string>

#include "script_run/runtime.hpp"

namespace velkin::script_run {

class JavaScriptRun final : public HostedRuntime {
 public:
  explicit JavaScriptRun(std::shared_ptr<HostContext> context)
      : HostedRuntime(ScriptLanguage::JavaScript, std::move(context)) {}

  std::string runtime_info() const override { return "JavaScriptCore JavaScript Engine (embedded JS interpreter)"; }

  async::Task<tl::expected<ScriptResult, ScriptRunError>> execute_javascript_code(
      std::string code, std::optional<std::uint64_t> timeout) {
    return execute_code(std::move(code), timeout);
  }

 protected:
  std::string_view probe_code() const override { return "console.log('Health check: OK')"; }
};

}  // namespace velkin::script_run
