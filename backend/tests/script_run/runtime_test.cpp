#include "script_run/runtime.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cstdio>

#include "script_run/javascript_runtime.hpp"
#include "script_run/python_runtime.hpp"
#include "script_test_support.hpp"
#include "utils/redact.hpp"

namespace velkin::script_run {
namespace {

using velkin::testing::read_file;
using velkin::testing::TempDir;
using Clock = std::chrono::steady_clock;
using Result = tl::expected<ScriptResult, ScriptRunError>;

// The real script host, one process per run.
class Runtimes : public ::testing::Test {
 protected:
  Runtimes() : runtime_(2, 4), context_(std::make_shared<HostContext>(runtime_.blocking_executor(), HostOptions{testing::host_executable()})),
               python_(context_), javascript_(context_) {}

  Result run(ScriptLanguage language, std::string code, std::optional<std::uint64_t> timeout = 30,
             std::map<std::string, std::string> environment = {}, bool safety = false) {
    ScriptRequest r;
    r.code = std::move(code);
    r.language = language;
    r.timeout = timeout;
    r.environment = std::move(environment);
    r.safety_checks = safety;
    HostedRuntime& rt = language == ScriptLanguage::Python ? static_cast<HostedRuntime&>(python_) : javascript_;
    return testing::run(runtime_.executor(), rt.execute(std::move(r)));
  }
  ScriptResult py(std::string code) { return ok(run(ScriptLanguage::Python, std::move(code))); }
  ScriptResult js(std::string code) { return ok(run(ScriptLanguage::JavaScript, std::move(code))); }
  static ScriptResult ok(Result r) {
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : ScriptResult{};
  }
  // Under the address sanitizer JavaScriptCore allocates through the system allocator (its
  // own heap and cage step aside), so a typed array is a mapping of its own, which the data
  // limit refuses; in a release build it lies in the cage the engine reserved before the
  // script started, which only the run's reaper sees. Asked of the host, since the suite
  // may run a host built otherwise than itself.
  bool host_is_sanitized() {
    const auto r = py("print(any('libasan' in line for line in open('/proc/self/maps')))");
    EXPECT_TRUE(r.stdout_text == "True\n" || r.stdout_text == "False\n") << r.stderr_text;
    return r.stdout_text == "True\n";
  }
  std::string path(std::string_view name) const { return (dir_.path() / name).string(); }

  async::Runtime runtime_;
  std::shared_ptr<HostContext> context_;
  PythonRuntime python_;
  JavaScriptRun javascript_;
  TempDir dir_;
};

void expect_failed_with(const ScriptResult& r, std::string_view stderr_start) {
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.stderr_text.starts_with(stderr_start)) << r.stderr_text.substr(0, 200);
  // The error output as the page receives an error: a long one cut.
  EXPECT_EQ(r.error_message, utils::clip_for_page(r.stderr_text));
}

TEST_F(Runtimes, PythonPrintsToItsOwnStreams) {
  auto r = py("print('a')\nprint('b')");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout_text, "a\nb\n");
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.error_message);
  EXPECT_EQ(r.runtime_tier, RuntimeTier::Embedded);

  // Output written below Python's own streams is the script's output too, in order.
  r = py("import sys, os\nprint('é', flush=True)\nos.write(1, b'raw\\n')\nsys.stderr.write('warn')");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout_text, "é\nraw\n");
  EXPECT_EQ(r.stderr_text, "warn");
  EXPECT_FALSE(r.error_message);

  r = py("");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout_text, "");
}

TEST_F(Runtimes, PythonExceptionsAreFailedRunsWithTheirTraceback) {
  auto r = py("raise ValueError('x')");
  expect_failed_with(r, "Traceback (most recent call last):\n");
  // The line of the code as given: nothing is put in front of it.
  EXPECT_NE(r.stderr_text.find("File \"<script>\", line 1"), std::string::npos) << r.stderr_text;
  EXPECT_TRUE(r.stderr_text.ends_with("ValueError: x\n")) << r.stderr_text;

  // What the script wrote to stderr stays, and the traceback follows it as CPython
  // prints one.
  r = py("import sys\nsys.stderr.write('warn')\nraise KeyError('k')");
  expect_failed_with(r, "warnTraceback");
  EXPECT_TRUE(r.stderr_text.ends_with("KeyError: 'k'\n"));

  r = py("print('before')\ndef f(:\n  pass");
  expect_failed_with(r, "  File \"<script>\", line 2");
  EXPECT_NE(r.stderr_text.find("SyntaxError"), std::string::npos);
  EXPECT_EQ(r.stdout_text, "");

  r = py("def f(n):\n  return f(n + 1)\nf(0)");
  expect_failed_with(r, "Traceback");
  EXPECT_NE(r.stderr_text.find("RecursionError: maximum recursion depth exceeded"), std::string::npos);
}

// An uncaught SystemExit ends the run as it ends `python3`: with its status, and
// without a traceback.
TEST_F(Runtimes, PythonEndsWithTheStatusTheScriptGave) {
  struct Case {
    std::string code;
    int exit_code;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {"import sys\nprint('x')\nsys.exit(0)", 0, ""},
      {"import sys\nsys.exit()", 0, ""},
      {"raise SystemExit(None)", 0, ""},
      {"import sys\nprint('x')\nsys.exit(3)", 3, ""},
      {"import sys\nsys.exit(-1)", 255, ""},
      {"raise SystemExit(True)", 1, ""},
      {"import sys\nprint('x')\nsys.exit('text')", 1, "text\n"},
      {"raise SystemExit(1, 2)", 1, "(1, 2)\n"},
      {"import os\nprint('x', flush=True)\nos._exit(5)", 5, ""},
  };
  for (const auto& c : cases) {
    auto r = py(c.code);
    EXPECT_EQ(r.success, c.exit_code == 0) << c.code;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.code;
    EXPECT_EQ(r.stdout_text, c.code.find("print") != std::string::npos ? "x\n" : "") << c.code;
    EXPECT_EQ(r.stderr_text, c.stderr_text) << c.code;
    if (c.exit_code != 0) {
      EXPECT_EQ(r.error_message, c.stderr_text.empty() ? "The script exited with status " + std::to_string(c.exit_code)
                                                       : c.stderr_text)
          << c.code;
    }
  }
}

TEST_F(Runtimes, PythonIsIsolatedAndOffersItsStandardLibrary) {
  auto r = py(
      "import sys, sqlite3, json\n"
      "db = sqlite3.connect(':memory:')\n"
      "print(db.execute('select 40 + 2').fetchone()[0])\n"
      "print(sys.flags.isolated, sys.flags.no_site, sys.flags.ignore_environment, sys.flags.utf8_mode)\n"
      "print(sys.prefix, [p for p in sys.path if 'site-packages' in p or 'dist-packages' in p])\n"
      "print([l.split()[1] for l in open('/proc/self/status') if l.startswith('SigCgt')] == ['0' * 16])\n"
      "print(sys.stdin.read() == '')");
  EXPECT_EQ(r.stdout_text, "42\n1 1 1 1\n/usr []\nTrue\nTrue\n") << r.stderr_text;
}

// The interpreter is linked into the host: the standard library's extension modules find
// its symbols there, as they do in python3.
TEST_F(Runtimes, EveryExtensionModuleOfTheStandardLibraryLoads) {
  auto r = py(
      "import importlib, importlib.machinery, os, sys\n"
      "folder = next(p for p in sys.path if p.endswith('lib-dynload'))\n"
      "suffix = importlib.machinery.EXTENSION_SUFFIXES[0]\n"
      "names = sorted(f[:-len(suffix)] for f in os.listdir(folder) if f.endswith(suffix))\n"
      "failed = []\n"
      "for name in names:\n"
      "    try:\n"
      "        importlib.import_module(name)\n"
      "    except ImportError as e:\n"
      "        failed.append(f'{name}: {e}')\n"
      "print(len(names) > 20, failed)");
  EXPECT_EQ(r.stdout_text, "True []\n") << r.stderr_text;
}

TEST_F(Runtimes, PythonSeesTheRequestEnvironment) {
  auto r = ok(run(ScriptLanguage::Python, "import os\nprint(os.environ['VELKIN_X'])\nraise ValueError()", 30,
                  {{"VELKIN_X", "a b"}}));
  EXPECT_EQ(r.stdout_text, "a b\n");
  EXPECT_NE(r.stderr_text.find("line 3"), std::string::npos) << r.stderr_text;
}

TEST_F(Runtimes, NothingOfOneRunReachesTheNext) {
  const std::string dir = path("");
  auto first = py("import os, sys, signal\nos.environ['VELKIN_LEFT'] = '1'\nos.chdir('" + dir +
                  "')\nsys.modules['json'] = None\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nleft = 1");
  ASSERT_TRUE(first.success) << first.stderr_text;
  auto second = py(
      "import os, json, signal\nprint('VELKIN_LEFT' in os.environ, os.getcwd() == '" + dir +
      "'.rstrip('/'), 'left' in globals(), signal.getsignal(signal.SIGTERM) == signal.SIG_DFL)");
  EXPECT_EQ(second.stdout_text, "False False False True\n") << second.stderr_text;

  auto js1 = js("var left = 1; globalThis.more = 2; console.log('x')");
  ASSERT_TRUE(js1.success);
  auto js2 = js("console.log(typeof left, typeof more)");
  EXPECT_EQ(js2.stdout_text, "undefined undefined");
}

TEST_F(Runtimes, JavaScriptStdoutIsTheLoggedTextExactly) {
  auto r = js("console.log('a'); console.log('b')");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout_text, "a\nb");
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(r.exit_code, 0);

  struct Case {
    std::string code;
    std::string stdout_text;
  };
  const std::vector<Case> cases = {
      {"console.log(1, 'two', {a: 1}, [1, 2], null, undefined)", "1 two [object Object] 1,2 null undefined"},
      {"console.log('\"quoted\"')", "\"quoted\""},
      {"console.log(Symbol('s'))", "Symbol(s)"},
      {"1 + 1", "2"},
      {"'text'", "\"text\""},
      {"function f() {}", ""},
      {"void 0", ""},
      {"null", ""},
      {"console.log(''); 5", ""},
      {"Promise.resolve(7).then(v => console.log('then ' + v)); 'sync'", "then 7"},
      {"String = function () { return 'replaced'; }; console.log(1)", "1"},
      {"console.log('é')", "é"},
      // Whole texts: a NUL is a character like another, a lone surrogate one that UTF-8
      // cannot hold.
      {"console.log('a\\0b')", std::string("a\0b", 3)},
      {"'x\\0y'", std::string("\"x\0y\"", 5)},
      {"console.log('a\\uD800b', '\\uD83D\\uDE00')", "a\xEF\xBF\xBD" "b \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    auto got = js(c.code);
    EXPECT_TRUE(got.success) << c.code << ": " << got.stderr_text;
    EXPECT_EQ(got.stdout_text, c.stdout_text) << c.code;
  }
}

TEST_F(Runtimes, JavaScriptErrorsAndWarningsGoToStderr) {
  struct Case {
    std::string code;
    bool success;
    std::string stdout_text;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {"console.error('e'); console.warn('w', 1); console.log('o')", true, "o", "e\nw 1"},
      {"console.error('e'); 5", true, "5", "e"},
      {"console.warn('w'); throw new Error('x')", false, "", "w\nJavaScript execution error: Error: x"},
      {"console.error('a\\0b')", true, "", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    auto r = js(c.code);
    EXPECT_EQ(r.success, c.success) << c.code << ": " << r.stderr_text;
    EXPECT_EQ(r.stdout_text, c.stdout_text) << c.code;
    EXPECT_EQ(r.stderr_text, c.stderr_text) << c.code;
  }
}

TEST_F(Runtimes, JavaScriptThrowsAreFailedRunsThatKeepTheLinesBefore) {
  struct Case {
    std::string code;
    std::string stderr_text;
    std::string stdout_text;
  };
  const std::vector<Case> cases = {
      {"console.log('first'); throw new Error('boom')", "JavaScript execution error: Error: boom", "first"},
      {"throw 42", "JavaScript execution error: 42", ""},
      {"throw 'text'", "JavaScript execution error: text", ""},
      {"throw {a: 1}", "JavaScript execution error: [object Object]", ""},
      {"throw null", "JavaScript execution error: null", ""},
      {"undeclared + 1", "JavaScript execution error: ReferenceError: Can't find variable: undeclared", ""},
      {"let x = ;", "JavaScript execution error: SyntaxError: Unexpected token ';'", ""},
      {"console.table('e')", "JavaScript execution error: TypeError:", ""},
      {"throw 'p\\0q'", std::string("JavaScript execution error: p\0q", 31), ""},
      // A rejection nothing handles, and an error thrown in a job, fail the run.
      {"console.log('first'); Promise.reject(new Error('r'))",
       "JavaScript execution error: Unhandled promise rejection: Error: r", "first"},
      {"Promise.resolve().then(() => { throw new Error('job'); }); 'sync'",
       "JavaScript execution error: Unhandled promise rejection: Error: job", ""},
      {"(async () => { await null; throw 'late'; })()", "JavaScript execution error: Unhandled promise rejection: late", ""},
      {"Promise.resolve({then() { throw 1; }})", "JavaScript execution error: Unhandled promise rejection: 1", ""},
      {"function f() { return f() + 1; } f()", "JavaScript execution error: RangeError: Maximum call stack size exceeded.", ""},
      {"console.log({toString() { throw new Error('inner'); }})", "JavaScript execution error: Error: inner", ""},
  };
  for (const auto& c : cases) {
    auto r = js(c.code);
    expect_failed_with(r, c.stderr_text);
    EXPECT_EQ(r.stdout_text, c.stdout_text) << c.code;
  }
  // A throw or rejection the script handles is no failure, even when handled in a later job.
  for (std::string code : {"try { console.log({toString() { throw 1; }}); } catch (e) { console.log('caught', e); }",
                           "Promise.reject(1).catch(e => console.log('caught', e))",
                           "var p = Promise.reject(1); Promise.resolve().then(() => p.catch(e => console.log('caught', e)))"}) {
    auto caught = js(code);
    EXPECT_TRUE(caught.success) << code << ": " << caught.stderr_text;
    EXPECT_EQ(caught.stdout_text, "caught 1") << code;
  }
}

TEST_F(Runtimes, ALanguageOtherThanTheRuntimesIsNotAvailable) {
  ScriptRequest r;
  r.language = ScriptLanguage::JavaScript;
  auto refused = testing::run(runtime_.executor(), python_.execute(r));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Runtime not available: javascript");
  r.language = ScriptLanguage::Python;
  refused = testing::run(runtime_.executor(), javascript_.execute(r));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Runtime not available: python");
}

TEST_F(Runtimes, RunawayScriptsStopAtTheirLimitAndLeaveNothingBehind) {
  struct Case {
    ScriptLanguage language;
    std::string code;
    std::uint64_t limit = 1;
  };
  const std::string started = path("started");
  const std::string mark = testing::unique_marker("runaway");
  auto expect_stopped_at = [&](const Case& c) {
    const auto start = Clock::now();
    auto r = ok(run(c.language, c.code, c.limit));
    const auto took = Clock::now() - start;
    EXPECT_FALSE(r.success) << c.code;
    EXPECT_EQ(r.exit_code, std::nullopt) << c.code;
    EXPECT_EQ(r.error_message, "Execution timeout after " + std::to_string(c.limit) + " seconds");
    // Only a hang guard: the run ends at its limit, the rest is the kill and the drain.
    EXPECT_LT(took, std::chrono::seconds(c.limit + 9)) << c.code;
  };
  const std::vector<Case> cases = {
      {ScriptLanguage::Python, "while True: pass"},
      {ScriptLanguage::Python, "import time\ntime.sleep(1e6)"},
      {ScriptLanguage::JavaScript, "for (;;) {}"},
  };
  for (const auto& c : cases) expect_stopped_at(c);
  // The process a script started goes with it, once it did start one.
  testing::with_limits_until_reached({2, 10, 60}, [&](std::uint64_t limit) {
    std::filesystem::remove(started);
    expect_stopped_at({ScriptLanguage::Python,
                       "import subprocess\np = subprocess.Popen(['sleep', '600'], env={'VELKIN_TEST_MARK': '" + mark +
                           "'})\nopen('" + started + "', 'w').close()\nwhile True: pass",
                       limit});
    EXPECT_EQ(testing::marked_after(mark, std::chrono::seconds(10)), std::vector<std::string>{});
    return std::filesystem::exists(started);
  });
}

TEST_F(Runtimes, WhatAScriptWroteBeforeItsLimitIsKeptBesideTheError) {
  struct Case {
    ScriptLanguage language;
    std::string code;
    std::string stdout_text;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {ScriptLanguage::Python, "import sys, time\nprint('out')\nsys.stderr.write('err\\n')\ntime.sleep(600)", "out\n",
       "err\n"},
      {ScriptLanguage::JavaScript, "console.log('out'); console.log('more'); for (;;) {}", "out\nmore", ""},
  };
  for (const auto& c : cases) {
    testing::with_limits_until_reached({1, 5, 30}, [&](std::uint64_t limit) {
      auto r = ok(run(c.language, c.code, limit));
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error_message, "Execution timeout after " + std::to_string(limit) + " seconds") << c.code;
      // Nothing at all: the limit came before the script's first line.
      if (r.stdout_text.empty() && r.stderr_text.empty()) return false;
      EXPECT_EQ(r.stdout_text, c.stdout_text) << c.code;
      EXPECT_EQ(r.stderr_text, c.stderr_text) << c.code;
      return true;
    });
  }
}

TEST_F(Runtimes, AFinishedScriptLeavesNoProcessBehind) {
  const std::string mark = testing::unique_marker("finished");
  auto r = py("import subprocess\np = subprocess.Popen(['sleep', '600'], env={'VELKIN_TEST_MARK': '" + mark +
              "'})\nprint(p.pid)");
  ASSERT_TRUE(r.success) << r.stderr_text;
  EXPECT_EQ(testing::marked_after(mark, std::chrono::seconds(10)), std::vector<std::string>{});
}

// Every way out of the script's session or process group a child may take. Each child
// sleeps with `<mark>-<way>` in its argv (and in its environment, but for the one that
// clears it); once all run, the script touches `ready`, prints its PID namespace and
// ends, or waits for its limit.
std::string escaping_children(const std::string& mark, const std::string& ready, bool wait_for_limit) {
  std::string code = R"(import os, subprocess, time
MARK = '@MARK@'
PY = '/usr/bin/python3'
WAYS = ['setsid', 'new-session', 'posix-spawn', 'daemon', 'process-group', 'setpgid', 'empty-env']
def argv(way):
    return [PY, '-c', 'import time; time.sleep(600)', MARK + '-' + way]
env = dict(os.environ, VELKIN_TEST_MARK=MARK)
def fork_exec(way, before, environment):
    pid = os.fork()
    if pid == 0:
        try:
            before()
            os.execve(PY, argv(way), environment)
        finally:
            os._exit(1)
    return pid
def daemonize():
    os.setsid()
    if os.fork() != 0:
        os._exit(0)
fork_exec('setsid', os.setsid, env)
subprocess.Popen(argv('new-session'), env=env, start_new_session=True)
os.posix_spawn(PY, argv('posix-spawn'), env, setsid=True)
os.waitpid(fork_exec('daemon', daemonize, env), 0)
subprocess.Popen(argv('process-group'), env=env, process_group=0)
fork_exec('setpgid', lambda: os.setpgid(0, 0), env)
fork_exec('empty-env', os.setsid, {})
def running():
    seen = set()
    for pid in os.listdir('/proc'):
        try:
            with open('/proc/' + pid + '/cmdline', 'rb') as f:
                args = f.read().split(b'\0')
        except OSError:
            continue
        seen.update(way for way in WAYS if (MARK + '-' + way).encode() in args)
    return seen
deadline = time.monotonic() + 30
while running() != set(WAYS):
    if time.monotonic() > deadline:
        raise RuntimeError('not started: ' + ' '.join(sorted(set(WAYS) - running())))
    time.sleep(0.05)
open('@READY@', 'w').close()
print(os.readlink('/proc/self/ns/pid'))
)";
  if (wait_for_limit) code += "while True: time.sleep(1)\n";
  auto put = [&](std::string_view name, const std::string& value) {
    code.replace(code.find(name), name.size(), value);
  };
  put("@MARK@", mark);
  put("@READY@", ready);
  return code;
}

// Both ways the host contains a run: the PID namespace where the kernel allows one, and
// the host as child subreaper where it does not (forced here).
TEST_F(Runtimes, NothingAScriptStartsOutlivesItsRunWhateverSessionOrGroupItMovesTo) {
  const bool namespaces = testing::pid_namespaces_allowed();
  const std::string own_namespace = std::filesystem::read_symlink("/proc/self/ns/pid");
  std::printf("PID namespaces %s here\n", namespaces ? "allowed" : "refused");
  HostOptions no_namespace{testing::host_executable()};
  no_namespace.pid_namespace = false;
  auto subreaper_context = std::make_shared<HostContext>(runtime_.blocking_executor(), no_namespace);
  PythonRuntime subreaper(subreaper_context);
  struct Way {
    std::string name;
    HostedRuntime* runtime;
    bool own_namespace;
  };
  for (const Way& way : {Way{"namespace", &python_, namespaces}, Way{"subreaper", &subreaper, false}}) {
    auto execute = [&](const std::string& mark, const std::string& ready, bool past_limit, std::uint64_t limit) {
      ScriptRequest request;
      request.code = escaping_children(mark, ready, past_limit);
      request.timeout = limit;
      auto result = testing::run(runtime_.executor(), way.runtime->execute(std::move(request)));
      EXPECT_TRUE(result) << result.error().to_string();
      // Whether or not they all started, nothing of the run is left.
      EXPECT_EQ(testing::marked_after(mark, std::chrono::seconds(10)), std::vector<std::string>{});
      return result ? *result : ScriptResult{};
    };
    {
      SCOPED_TRACE(way.name + ", at its end");
      const std::string mark = testing::unique_marker(way.name);
      // The script gives its children 30 s to start; the limit lies well past that.
      auto result = execute(mark, path(mark), false, 90);
      EXPECT_TRUE(result.success) << result.stderr_text;
      EXPECT_EQ(result.stdout_text != own_namespace + "\n", way.own_namespace) << result.stdout_text;
      EXPECT_TRUE(std::filesystem::exists(path(mark))) << "the children did not all start";
    }
    SCOPED_TRACE(way.name + ", past its limit");
    testing::with_limits_until_reached({5, 20, 60}, [&](std::uint64_t limit) {
      const std::string mark = testing::unique_marker(way.name);
      auto result = execute(mark, path(mark), true, limit);
      EXPECT_FALSE(result.success);
      EXPECT_EQ(result.error_message, "Execution timeout after " + std::to_string(limit) + " seconds");
      return std::filesystem::exists(path(mark));
    });
  }
}

// Desktop users are not root: their runs take a user namespace to get a PID namespace.
// Run as root, the suite tries that path too, as another user, with the host started as
// the launcher starts it.
TEST_F(Runtimes, AnUnprivilegedUsersRunIsContainedToo) {
  if (::getuid() != 0) GTEST_SKIP() << "not root: the test above ran the unprivileged path";
  const std::string host = testing::host_executable().string();
  if (!testing::nobody_may_run(host)) GTEST_SKIP() << "user " << testing::kNobody << " cannot reach " << host;
  const bool namespaces = testing::pid_namespaces_allowed(true);
  std::printf("PID namespaces %s for an unprivileged user here\n", namespaces ? "allowed" : "refused");
  const std::string mark = testing::unique_marker("unprivileged");
  protocol::Request request;
  // It may write nowhere of ours: the ready file goes where anyone may write.
  request.code = escaping_children(mark, "/dev/null", false);
  request.timeout_seconds = 60;
  const std::string text = protocol::dump(request.to_json());
  const int input = ::memfd_create("request", MFD_CLOEXEC);
  ASSERT_EQ(::write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(input, 0, SEEK_SET);
  int outcome[2];
  int output[2];
  ASSERT_EQ(::pipe2(outcome, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(input, 0);
    ::dup2(outcome[1], 1);
    ::dup2(output[1], 3);
    ::dup2(output[1], 4);
    if (testing::become_nobody()) ::execl(host.c_str(), host.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(input);
  ::close(outcome[1]);
  ::close(output[1]);
  // Until the end of both streams, or until whatever survived the run would keep them
  // open.
  std::string printed;
  std::string reported;
  const auto until = Clock::now() + std::chrono::seconds(60);
  std::array<int, 2> fds = {output[0], outcome[0]};
  while ((fds[0] >= 0 || fds[1] >= 0) && Clock::now() < until) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    ::poll(p, 2, 100);
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? printed : reported).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << printed;
  // The host hands the channel over as the script starts; the exit status tells the rest.
  EXPECT_EQ(reported, R"({"status":"started"})") << printed;
  const std::string own_namespace = std::filesystem::read_symlink("/proc/self/ns/pid");
  EXPECT_EQ(printed != own_namespace + "\n", namespaces) << printed;
  EXPECT_EQ(testing::marked_after(mark, std::chrono::seconds(10)), std::vector<std::string>{});
}

TEST_F(Runtimes, AForkedChildLeavesTheOutcomeToTheHost) {
  // The parent waits for its child, so the child has reached the host's end first.
  auto r = py("import os, sys\npid = os.fork()\nif pid == 0: sys.exit(0)\nos.waitpid(pid, 0)\nprint('p')");
  EXPECT_TRUE(r.success) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "p\n");
  EXPECT_EQ(r.stderr_text, "");
  // A child that fails shows its traceback as a Python child would; the run is the parent's.
  r = py("import os\npid = os.fork()\nif pid == 0: raise ValueError('child')\nos.waitpid(pid, 0)\nprint('p')");
  EXPECT_TRUE(r.success) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "p\n");
  EXPECT_TRUE(r.stderr_text.starts_with("Traceback") && r.stderr_text.ends_with("ValueError: child\n"))
      << r.stderr_text;
}

// Whatever a script writes to the descriptors it can reach, the outcome is the one its
// process had.
TEST_F(Runtimes, TheScriptCannotWriteItsOwnOutcome) {
  struct Case {
    std::string record;
    std::string end;
    bool success;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {R"({"status":"finished","success":true})", "os._exit(1)", false, 1},
      {R"({"status":"refused","items":["forged"]})", "os._exit(0)", true, 0},
      {R"({"status":"refused","items":["forged"]})", "pass", true, 0},
  };
  for (const auto& c : cases) {
    auto r = py("import os\nfor fd in range(3, 1024):\n    try: os.write(fd, b'" + c.record +
                "')\n    except OSError: pass\n" + c.end);
    EXPECT_EQ(r.success, c.success) << c.record << " " << c.end << ": " << r.stderr_text;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.end;
    EXPECT_TRUE(r.safety_warnings.empty()) << c.end;
  }
}

// CPU time adds up over threads; work on several CPUs within the time limit is no fault.
// Eight seconds of work on two CPUs or more pass the limit of 14 in CPU time; the six left
// in wall time are for the interpreter to start and end on a loaded machine.
TEST_F(Runtimes, ThreadsOnSeveralCpusRunToTheirTimeLimit) {
  auto r = ok(run(ScriptLanguage::Python,
                  "import hashlib, threading, time\n"
                  "data = b'x' * (1 << 20)\n"
                  "def work():\n"
                  "    end = time.monotonic() + 8\n"
                  "    while time.monotonic() < end: hashlib.sha256(data).digest()\n"
                  "threads = [threading.Thread(target=work) for _ in range(4)]\n"
                  "for t in threads: t.start()\n"
                  "for t in threads: t.join()\n"
                  "print('done')",
                  14));
  EXPECT_TRUE(r.success) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "done\n");
}

// Each run takes seconds of work on a loaded machine; its limit is far beyond that, since
// it is not what these runs are about.
TEST_F(Runtimes, HugeErrorsAreCutAndTheRunStillFails) {
  constexpr std::uint64_t kLimit = 60;
  struct Case {
    ScriptLanguage language;
    std::string code;
    std::string stderr_start;
  };
  const std::vector<Case> cases = {
      {ScriptLanguage::JavaScript, "throw 'x'.repeat(25 << 20)", "JavaScript execution error: xxx"},
      {ScriptLanguage::Python, "raise ValueError('x' * (25 << 20))", "Traceback"},
  };
  for (const auto& c : cases) {
    auto r = ok(run(c.language, c.code, kLimit));
    expect_failed_with(r, c.stderr_start);
    EXPECT_TRUE(r.stderr_text.ends_with(kTruncationMark)) << c.code;
    EXPECT_LE(r.stderr_text.size(), protocol::kMaxReportBytes + kTruncationMark.size()) << c.code;
  }
  // A finding on each of many lines: the refusal lists what fits, and says it is cut.
  std::string code = "import os\n";
  for (int i = 0; i < 60000; ++i) code += "os.system\n";
  auto refused = ok(run(ScriptLanguage::Python, code, kLimit, {}, true));
  expect_failed_with(refused, "Not run: safety checks flagged ");
  ASSERT_FALSE(refused.safety_warnings.empty());
  EXPECT_EQ(refused.safety_warnings.front(), "line 2: os.system (spawns a process)");
  EXPECT_TRUE(refused.safety_warnings.back().ends_with(kTruncationMark));
  std::size_t total = 0;
  for (const auto& w : refused.safety_warnings) total += w.size();
  EXPECT_LE(total, protocol::kMaxReportBytes + kTruncationMark.size());
}

TEST_F(Runtimes, AZeroLimitTimesOutAtOnce) {
  auto r = run(ScriptLanguage::Python, "print(1)", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Execution timeout after 0 seconds");
}

TEST_F(Runtimes, ACrashIsAFailedRunThatKeepsWhatTheScriptWrote) {
  struct Case {
    std::string code;
    std::string signal;
  };
  const std::vector<Case> cases = {
      {"os.abort()", "signal 6 (Aborted)"},
      {"import ctypes\nctypes.string_at(0)", "signal 11 (Segmentation fault)"},
  };
  for (const auto& c : cases) {
    auto r = py("import os, sys\nprint('out')\nsys.stderr.write('err\\n')\n" + c.code);
    EXPECT_FALSE(r.success) << c.code;
    EXPECT_EQ(r.exit_code, std::nullopt) << c.code;
    EXPECT_EQ(r.stdout_text, "out\n") << c.code;
    EXPECT_EQ(r.stderr_text, "err\n") << c.code;
    EXPECT_EQ(r.error_message, "The script was killed by " + c.signal);
  }
  // The runtime is still there for the next run.
  EXPECT_TRUE(py("print(1)").success);
}

TEST_F(Runtimes, MemoryPastTheBudgetIsRefusedToTheScript) {
  auto r = py("a = bytearray(6 << 30)\nprint(len(a))");
  expect_failed_with(r, "Traceback");
  EXPECT_TRUE(r.stderr_text.ends_with("MemoryError\n")) << r.stderr_text;
  // The engine may fail the run or die of it; either way the script does not succeed.
  auto js = run(ScriptLanguage::JavaScript,
                "var a = []; for (let i = 0; i < 300; i++) a.push(new Array(1e6).fill(1.5)); console.log(a.length)");
  EXPECT_FALSE(js && js->success);
}

// 1.125 GiB touched page by page, in one mapping of either kind or in children that each
// stay within their own limit: each run ends at the memory limit that caught it, with that
// limit's own text, and keeps what it wrote. (Suites run two at a time: the sizes keep this
// test's peak near 1.2 GB.)
TEST_F(Runtimes, TheMemoryLimitCoversEveryMappingOfEveryProcessOfTheRun) {
  const bool sanitized = host_is_sanitized();
  const std::string touch = "def touch(m):\n    for i in range(0, len(m), 4096): m[i] = 1\n";
  // The reaper looks at memory held, not touched once: the scripts hold what they touch.
  const std::string js_hold = "; const until = Date.now() + 20000; while (Date.now() < until) {} console.log('held')";
  // The reaper's verdict: the run stopped, no exit status of its own.
  const std::string py_stopped = "MemoryError: the run used more memory than its limit of 1 GiB";
  const std::string js_stopped =
      "JavaScript execution error: RangeError: Out of memory (the run used more than its limit of 1 GiB)";
  // A mapping the process's own limit refuses: the script's error, exit status 1.
  const std::string py_refused = "OSError: [Errno 12] Cannot allocate memory\n";
  const std::string js_refused = "JavaScript execution error: RangeError: Out of memory";
  struct Case {
    std::string name;
    ScriptLanguage language;
    std::string code;
    bool stopped;       // by the reaper, else refused to the script
    std::string error;  // the whole error when stopped, else its end
  };
  const std::vector<Case> cases = {
      {"shared mapping", ScriptLanguage::Python,
       "import mmap\n" + touch + "print('started')\ntouch(mmap.mmap(-1, 9 << 27))\nprint('held')", false, py_refused},
      {"private mapping", ScriptLanguage::Python,
       "import mmap\n" + touch + "print('started')\ntouch(mmap.mmap(-1, 9 << 27, flags=mmap.MAP_PRIVATE))\nprint('held')",
       false, py_refused},
      {"forked children", ScriptLanguage::Python,
       "import mmap, os, time\n" + touch +
           "print('started', flush=True)\n"
           "pids = []\n"
           "for _ in range(4):\n"
           "    pid = os.fork()\n"
           "    if pid == 0:\n"
           "        m = mmap.mmap(-1, 9 << 25)\n"
           "        touch(m)\n"
           "        time.sleep(20)\n"
           "        os._exit(0)\n"
           "    pids.append(pid)\n"
           "for pid in pids: os.waitpid(pid, 0)\n"
           "print('held')",
       true, py_stopped},
      {"typed array", ScriptLanguage::JavaScript,
       "console.log('started'); var b = new Uint8Array(9 * 2 ** 27); for (let i = 0; i < b.length; i += 4096) b[i] = 1" +
           js_hold,
       !sanitized, sanitized ? js_refused : js_stopped},
      {"arrays", ScriptLanguage::JavaScript,
       "console.log('started'); var a = []; for (let i = 0; i < 150; i++) a.push(new Array(1e6).fill(1.5))" + js_hold,
       false, js_refused},
  };
  for (const auto& c : cases) {
    // The time limit is only a backstop: filling a gigabyte under the sanitizers on a loaded
    // machine can take longer than 30 s, and the holds end each run after 20 s anyway.
    auto r = ok(run(c.language, c.code, 120));
    EXPECT_FALSE(r.success) << c.name;
    // A JavaScript run's lines have no line feed after the last.
    EXPECT_EQ(r.stdout_text, c.language == ScriptLanguage::Python ? "started\n" : "started") << c.name;
    ASSERT_TRUE(r.error_message) << c.name;
    if (c.stopped) {
      EXPECT_EQ(r.exit_code, std::nullopt) << c.name;
      EXPECT_EQ(*r.error_message, c.error) << c.name;
    } else {
      EXPECT_EQ(r.exit_code, 1) << c.name;
      EXPECT_EQ(*r.error_message, r.stderr_text) << c.name;
      EXPECT_TRUE(r.stderr_text.ends_with(c.error)) << c.name << ": " << r.stderr_text;
    }
  }
}

TEST_F(Runtimes, AScriptThatEndsItsProcessIsAFailedRunWithItsStatus) {
  auto r = py("import os\nprint('partial', flush=True)\nos._exit(4)");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.stdout_text, "partial\n");
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(r.error_message, "The script exited with status 4");
}

TEST_F(Runtimes, OutputPastTheCapIsCutWithAMark) {
  auto small = std::make_shared<HostContext>(runtime_.blocking_executor(), HostOptions{testing::host_executable(), 1000});
  PythonRuntime python(small);
  auto r = ok(testing::run(runtime_.executor(), python.execute_python_code("print('a' * 5000000)", 30)));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout_text, std::string(1000, 'a') + std::string(kTruncationMark));
  JavaScriptRun javascript(small);
  r = ok(testing::run(runtime_.executor(),
                      javascript.execute_javascript_code("for (let i = 0; i < 100000; i++) console.log('b')", 30)));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout_text.size(), 1000 + kTruncationMark.size());
  EXPECT_TRUE(r.stdout_text.ends_with(kTruncationMark));
}

TEST_F(Runtimes, SafetyChecksRefuseBeforeRunning) {
  const std::string marker = path("ran");
  struct Case {
    std::string code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"import subprocess as sp", "line 1: imports subprocess (spawns a process)"},
      {"import os\nos.system('true')", "line 2: os.system (spawns a process)"},
      {"import shutil\nshutil.rmtree('/nonexistent')", "line 2: shutil.rmtree (deletes or moves files)"},
      {"from pathlib import Path\nPath('x').unlink()", "line 2: .unlink() (deletes or moves files)"},
      {"import os as o\no.rename('a', 'b')", "line 2: os.rename (deletes or moves files)"},
      {"import socket", "line 1: imports socket (opens a socket or URL)"},
      {"from urllib.request import urlopen", "line 1: imports urllib.request (opens a socket or URL)"},
      {"import ctypes", "line 1: imports ctypes (loads native code)"},
      {"import os\nos._exit(0)", "line 2: os._exit (ends the process at once)"},
      {"__import__('subprocess')", "line 1: imports subprocess (spawns a process)"},
  };
  for (const auto& c : cases) {
    auto r = ok(run(ScriptLanguage::Python, c.code + "\nopen('" + marker + "', 'w').close()", 30, {}, true));
    expect_failed_with(r, "Not run: safety checks flagged 1 issue:\n- " + c.reason);
    EXPECT_EQ(r.safety_warnings, std::vector<std::string>{c.reason});
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.code;
  }
  auto clean = ok(run(ScriptLanguage::Python, "import os, json, math\nprint(os.path.join('a', 'b'), math.pi > 3)", 30,
                      {}, true));
  EXPECT_TRUE(clean.success) << clean.stderr_text;
  EXPECT_EQ(clean.stdout_text, "a/b True\n");
  // Without the checks the same code runs.
  auto unchecked = ok(run(ScriptLanguage::Python, "import subprocess\nprint('ran')", 30, {}, false));
  EXPECT_EQ(unchecked.stdout_text, "ran\n");
}

TEST_F(Runtimes, SyntaxChecksParseWithoutRunning) {
  const std::string marker = path("ran");
  auto check = [&](HostedRuntime& rt, std::string code) {
    auto r = testing::run(runtime_.executor(), rt.validate_syntax(std::move(code)));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<std::string>{};
  };
  EXPECT_EQ(check(python_, "open('" + marker + "', 'w').close()\nundeclared()"), std::vector<std::string>{});
  EXPECT_EQ(check(javascript_, "undeclared(); console.log(1); while (true) {}"), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto py_issues = check(python_, "x = 1\ndef f(:\n  pass");
  ASSERT_EQ(py_issues.size(), 1u);
  EXPECT_TRUE(py_issues[0].starts_with("  File \"<syntax_check>\", line 2")) << py_issues[0];
  EXPECT_NE(py_issues[0].find("SyntaxError"), std::string::npos);

  auto js_issues = check(javascript_, "let x = 1;\nfoo(;");
  ASSERT_EQ(js_issues.size(), 1u);
  EXPECT_EQ(js_issues[0], "JavaScript syntax issue: <syntax_check>:2 SyntaxError: Unexpected token ';'");
}

TEST_F(Runtimes, ModuleListsComeFromTheEnginesThemselves) {
  auto python = testing::run(runtime_.executor(), python_.available_stdlib_modules());
  // What the same interpreter, isolated and without site, can find.
  const std::string expected_file = path("expected");
  const std::string command =
      "/usr/bin/python3 -I -S -c \"import sys, importlib.util as u; print('\\n'.join(sorted(n for n in "
      "sys.stdlib_module_names if not n.startswith('_') and u.find_spec(n) is not None)))\" > " +
      expected_file;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> expected;
  std::istringstream lines(read_file(expected_file));
  for (std::string line; std::getline(lines, line);) expected.push_back(line);
  EXPECT_EQ(python, expected);
  EXPECT_TRUE(std::is_sorted(python.begin(), python.end()));

  auto javascript = testing::run(runtime_.executor(), javascript_.available_stdlib_modules());
  EXPECT_TRUE(std::is_sorted(javascript.begin(), javascript.end()));
  for (const char* name : {"Array", "JSON", "Math", "Promise", "parseInt"}) {
    EXPECT_NE(std::find(javascript.begin(), javascript.end(), name), javascript.end()) << name;
  }
  for (const auto& name : javascript) {
    EXPECT_FALSE(name.starts_with("_") || name.starts_with("Symbol") || name == "NaN" || name == "Infinity" ||
                 name == "undefined")
        << name;
  }
}

TEST_F(Runtimes, PythonRunsDoNotLoadJavaScriptCore) {
  auto r = py("print(sum('javascriptcore' in line for line in open('/proc/self/maps')))");
  EXPECT_EQ(r.stdout_text, "0\n") << r.stderr_text;
}

// The host dies with the launcher, whether the launcher ends while the script runs or
// had already ended when the host started.
TEST_F(Runtimes, TheHostDoesNotOutliveItsParent) {
  const auto host = testing::host_executable().string();
  protocol::Request request;
  request.code = "import time\nopen('" + path("ran") + "', 'w').close()\ntime.sleep(60)";
  velkin::testing::write_file(path("request.json"), protocol::dump(request.to_json()));
  const std::string pidfile = path("host.pid");
  const std::string parent = "sh -c '\"$0\" --parent-pid $$ < " + path("request.json") +
                             " > /dev/null 3>/dev/null 4>/dev/null & echo $! > " + pidfile +
                             "; i=0; while [ ! -e " + path("ran") + " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done' " +
                             host;
  ASSERT_EQ(std::system(parent.c_str()), 0);
  const pid_t pid = testing::read_pid(pidfile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing::eventually_gone(pid));
  EXPECT_TRUE(std::filesystem::exists(path("ran")));  // it did start

  std::filesystem::remove(path("ran"));
  const std::string orphan = host + " --parent-pid 1 < " + path("request.json") + " > /dev/null";
  const int status = std::system(orphan.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 70) << status;
  EXPECT_FALSE(std::filesystem::exists(path("ran")));
}

TEST_F(Runtimes, ModuleListsAreAskedOfTheHostOncePerLanguage) {
  const std::string count = path("count");
  const auto fake = testing::fake_host(dir_.path(), "host.sh",
                                       "cat > /dev/null\necho x >> " + count +
                                           "\n[ -e " + path("broken") + " ] && exit 1\n"
                                           R"(printf '{"status":"modules","items":["a","b"]}')");
  auto context = std::make_shared<HostContext>(runtime_.blocking_executor(), HostOptions{fake});
  PythonRuntime first(context);
  PythonRuntime second(context);
  velkin::testing::write_file(path("broken"), "");
  // A listing that fails gives an empty list and is not kept.
  EXPECT_TRUE(testing::run(runtime_.executor(), first.available_stdlib_modules()).empty());
  std::filesystem::remove(path("broken"));
  for (PythonRuntime* rt : {&first, &second, &first}) {
    EXPECT_EQ(testing::run(runtime_.executor(), rt->get_available_stdlib_modules()),
              (std::vector<std::string>{"a", "b"}));
  }
  EXPECT_EQ(read_file(count), "x\nx\n");
}

TEST_F(Runtimes, BothRuntimesAreHealthy) {
  for (HostedRuntime* rt : {static_cast<HostedRuntime*>(&python_), static_cast<HostedRuntime*>(&javascript_)}) {
    auto healthy = testing::run(runtime_.executor(), rt->health_check());
    ASSERT_TRUE(healthy) << healthy.error().to_string();
    EXPECT_TRUE(*healthy);
  }
  EXPECT_EQ(python_.runtime_info(), "CPython");
  EXPECT_EQ(javascript_.runtime_info(), "JavaScriptCore JavaScript Engine (embedded JS interpreter)");
}

}  // namespace
}  // namespace velkin::script_run
