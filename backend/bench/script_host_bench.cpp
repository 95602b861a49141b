// A trivial script's whole run through the script host (run queue, blocking pool, host
// process, outcome), Python and JavaScript, beside the same program run by
// `/usr/bin/python3 -c` and `node -e`. script_host.sh runs it and reports the ratios.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "script_run/javascript_runtime.hpp"
#include "script_run/python_runtime.hpp"

extern char** environ;

namespace {

using namespace velkin::script_run;

// Runs the task on `ex` and blocks the benchmark thread until its result, or its exception,
// arrives.
template <class T>
T run(velkin::async::Executor ex, velkin::async::Task<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

// `context` is built from the runtime's blocking executor, so `runtime` must stay declared before
// it.
struct Host {
  velkin::async::Runtime runtime{2, 4};
  std::shared_ptr<HostContext> context = std::make_shared<HostContext>(runtime.blocking_executor());
};

// Both runtimes are constructed before the loop, so only execute_code is timed. The cast gives the
// two branches of the conditional a common base type to bind to.
void through_host(benchmark::State& state, ScriptLanguage language, const std::string& code) {
  Host host;
  PythonRuntime python(host.context);
  JavaScriptRun javascript(host.context);
  HostedRuntime& rt = language == ScriptLanguage::Python ? static_cast<HostedRuntime&>(python) : javascript;
  for (auto _ : state) {
    auto r = run(host.runtime.executor(), rt.execute_code(code, 30));
    // A run counts only if its output contains "ok"; a script that reports success but prints
    // nothing ends the benchmark with an error instead of yielding a time.
    if (!r || !r->success || r->stdout_text.find("ok") == std::string::npos) {
      state.SkipWithError(r ? r->stderr_text.c_str() : r.error().to_string().c_str());
      break;
    }
  }
}

// The program run directly, its output read to the end as the host's is.
void directly(benchmark::State& state, std::vector<std::string> args) {
  // The pointers refer to the strings in `args`, which is this function's own copy and is not
  // changed afterwards. posix_spawnp needs the closing null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    // Returns an error number instead of setting errno. "node" is looked up in PATH, while the
    // Python path contains a slash and is used as it is.
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // End of file arrives only when no write end is open, hence the parent's close just above.
    // Reading comes before waitpid because a child blocked on a full pipe would never exit.
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    // `pid` is meaningful only after a successful spawn.
    if (spawned == 0) ::waitpid(pid, &status, 0);
    if (spawned != 0 || text.find("ok") == std::string::npos) {
      state.SkipWithError(("cannot run " + args[0]).c_str());
      break;
    }
  }
}

void host_python(benchmark::State& s) { through_host(s, ScriptLanguage::Python, "print('ok')"); }
void host_javascript(benchmark::State& s) { through_host(s, ScriptLanguage::JavaScript, "console.log('ok')"); }
void python3_c(benchmark::State& s) { directly(s, {"/usr/bin/python3", "-c", "print('ok')"}); }
void node_e(benchmark::State& s) { directly(s, {"node", "-e", "console.log('ok')"}); }

// Each host benchmark is followed by its direct counterpart, with the same unit, clock and minimum
// time.
BENCHMARK(host_python)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(python3_c)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(host_javascript)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(node_e)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
