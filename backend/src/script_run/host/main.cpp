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
  handle(&request, &outcome, &script_starting);
  return outcome;
}

// A child the script forked (os.fork) that returns from the engine instead of exiting
// ends here as a script's process would, with no outcome of its own: the outcome
// channel is the host's alone.
[[noreturn]] void end_forked_child(const Outcome& outcome) {
  const bool failed = outcome.status != Outcome::Status::Finished || !outcome.success;
  if (failed && outcome.error) {
    std::string text = *outcome.error;
    if (!text.empty() && text.back() != '\n') text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::fflush(nullptr);
  ::_exit(failed ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  follow_parent(argc, argv);
  int outcome_fd = take_outcome_channel();
  auto request = read_request();
  // From here on this is the script's process, below the run's reaper.
  if (request) outcome_fd = contain(outcome_fd, request->language, pid_namespace_wanted(argc, argv));
  const pid_t host = ::getpid();
  Outcome outcome;
  if (!request) {
    outcome = Outcome::failed(request.error());
  } else {
    apply_base_limits(request->timeout_seconds);
    outcome = request->language == velkin::script_run::ScriptLanguage::JavaScript
                  ? handle_javascript(*request)
                  : handle_python(*request, script_starting);
  }
  if (::getpid() != host) end_forked_child(outcome);
  write_outcome(outcome_fd, outcome);
  std::fflush(nullptr);
  // Nothing is left to release that the kernel does not release faster.
  ::_exit(0);
}
