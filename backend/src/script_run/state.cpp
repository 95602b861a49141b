/*
 * Builds the script-run state: one host context, a Python and a JavaScript runtime on it, and the
 * manager that holds both.
 */
#include "script_run/state.hpp"

#include "script_run/javascript_runtime.hpp"
#include "script_run/python_runtime.hpp"
#include "utils/logging.hpp"

namespace velkin::script_run {

namespace {
constexpr std::string_view kLogTarget = "velkin_lib::script_run";
}

std::shared_ptr<ScriptRunState> ScriptRunState::create(async::Executor blocking, HostOptions options,
                                                       RunQueue::Limits limits) {
  LOG_INFO("Initializing ScriptRunState");
  // Both runtimes get this same context, so the queue limits count Python and JavaScript runs
  // together. `blocking` is copied here because it is moved into the state at the end.
  auto context = std::make_shared<HostContext>(blocking, std::move(options), limits);
  RuntimeManager manager;
  LOG_DEBUG("Registering Python runtime");
  manager.register_runtime(std::make_unique<PythonRuntime>(context));
  LOG_DEBUG("Registering JavaScript runtime");
  manager.register_runtime(std::make_unique<JavaScriptRun>(context));
  LOG_INFO("ScriptRunState initialized with {} runtimes", manager.available_runtimes().size());
  return std::make_shared<ScriptRunState>(std::move(manager), std::move(blocking));
}

}  // namespace velkin::script_run
