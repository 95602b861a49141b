#pragma once
// The Python runtime: CPython 3.11 embedded in the script host, a fresh interpreter in a
// fresh process for every run.
//
// The script runs as `__main__` under the file name "<script>" with its own standard
// output and error (the host's fds 1 and 2, read by the launcher), so tracebacks name
// the lines of the code as given. An uncaught exception is a failed run whose stderr
// ends with the traceback as Python prints it; `sys.exit()` with no status or 0 ends
// the run successfully, any other status fails it. The request's environment is added
// to the process's environment.

#include <memory>
#include <optional>
#include <string>

#include "script_run/runtime.hpp"

namespace velkin::script_run {

class PythonRuntime final : public HostedRuntime {
 public:
  explicit PythonRuntime(std::shared_ptr<HostContext> context)
      : HostedRuntime(ScriptLanguage::Python, std::move(context)) {}

  std::string runtime_info() const override { return "CPython"; }

  async::Task<tl::expected<ScriptResult, ScriptRunError>> execute_python_code(std::string code,
                                                                              std::optional<std::uint64_t> timeout) {
    return execute_code(std::move(code), timeout);
  }

  // The public modules of `sys.stdlib_module_names` that this interpreter can find.
  async::Task<std::vector<std::string>> get_available_stdlib_modules() { return available_stdlib_modules(); }

 protected:
  std::string_view probe_code() const override { return "print('Health check: OK')"; }
};

}  // namespace velkin::script_run
