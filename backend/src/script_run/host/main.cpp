// velkin-script-host: runs one script (or one syntax check, or one module listing) for
// the launcher and exits. The protocol is in script_run/protocol.hpp.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "script_run/host/contain.hpp"
#include "script_run/host/javascript_engine.hpp"
#include "script_run/host/process.hpp"
#include "script_run/host/python_engine.hpp"

#if defined(__SANITIZE_ADDRESS__)
// In sanitizer builds the script's own faults must look as they do in a release build:
// a crash (a segfault through ctypes) a plain signal death, an allocation past the
// memory limit a failed malloc, not a sanitizer report and exit status.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0:allocator_may_return_null=1";
}
#endif

namespace {

using namespace velkin::script_host;
using velkin::script_run::protocol::Action;

// The outcome channel while no user code has run; -1 once a run's script starts.
int outcome_fd = -1;
Action action = Action::Run;

// Right before user code: the memory limit, and for a run the channel is handed over. The
// host says the script starts and closes its one descriptor of the channel, so nothing
// the script (or a process it forks) does can write there.
void before_script() {
  script_starting(outcome_fd);
  if (action == Action::Run && outcome_fd >= 0) {
    write_outcome(outcome_fd, Outcome::started());
    outcome_fd = -1;
  }
}

Outcome handle_javascript(const Request& request) {
  const std::string path = executable_dir() + "/" + velkin::script_run::protocol::kJavaScriptModule;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return Outcome::failed("cannot load the JavaScript engine: " + std::string(why ? why : path));
  }
  auto handle = reinterpret_cast<VelkinScriptJsHandle>(::dlsym(module, kVelkinScriptJsHandle));
  if (handle == nullptr) return Outcome::failed("the JavaScript engine module has no entry point");
  Outcome outcome;
  handle(&request, &outcome, &before_script);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  follow_parent(argc, argv);
  outcome_fd = take_outcome_channel();
  forbid_core_files(outcome_fd);
  auto request = read_request();
  // From here on this is the script's process, below the run's reaper.
  if (request) outcome_fd = contain(outcome_fd, request->language, pid_namespace_wanted(argc, argv));
  Outcome outcome;
  if (!request) {
    outcome = Outcome::failed(request.error());
  } else {
    action = request->action;
    apply_base_limits(outcome_fd, request->timeout_seconds);
    outcome = request->language == velkin::script_run::ScriptLanguage::JavaScript
                  ? handle_javascript(*request)
                  : handle_python(*request, before_script);
  }
  std::fflush(nullptr);
  // Nothing is left to release that the kernel does not release faster, so the host
  // ends with _exit.
  if (outcome_fd >= 0) {
    write_outcome(outcome_fd, outcome);
    ::_exit(0);
  }
  // The script's code ran (here, or in a process it forked): the process ends as the
  // script's own would, the engine having written any error to its stderr.
  ::_exit(outcome.status == Outcome::Status::Finished ? outcome.exit_status : 1);
}
