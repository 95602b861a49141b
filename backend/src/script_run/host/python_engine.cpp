/*
 * Runs a script, checks its syntax or lists the standard modules in an embedded Python
 * interpreter. handle_python starts the interpreter, and handle loads the Python helpers into a
 * Support object and picks the action. run and check call before_script just before they compile
 * user code. Until then run reports trouble through the returned outcome; afterwards it writes
 * error text to fd 2 itself and returns only an exit status. Ref objects must be destroyed before
 * Py_FinalizeEx, so they live inside handle and its callees.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <marshal.h>

#include "script_run/host/python_engine.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script_run/host/process.hpp"

namespace velkin::embedded {
extern const std::uint8_t python_support_py[];
extern const std::size_t python_support_py_size;
// The bytecode magic of the Python that compiled it (4 bytes), then the marshalled code.
extern const std::uint8_t python_support_code[];
extern const std::size_t python_support_code_size;
}  // namespace velkin::embedded

namespace velkin::script_host {

namespace {

using Status = Outcome::Status;

// An owned reference.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference without adding one; a borrowed pointer passed here would be
  // released once too often. Null is allowed and marks a failed call.
  explicit Ref(PyObject* o) : o_(o) {}
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    // Without this test a self-move would release the object and then keep the dangling pointer.
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

std::optional<std::string> start_interpreter() {
  PyPreConfig pre;
  // Pre-initialisation comes first because setting a PyConfig string would otherwise trigger it
  // with default settings, too late for UTF-8 mode.
  PyPreConfig_InitIsolatedConfig(&pre);
  pre.utf8_mode = 1;
  PyStatus status = Py_PreInitialize(&pre);
  if (PyStatus_Exception(status)) return std::string(status.err_msg ? status.err_msg : "pre-initialisation failed");

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);  // no environment, no user site, safe path
  // Startup skips the site module, so it adds no site-packages folder and no exit or quit
  // builtins.
  config.site_import = 0;
  // SIGINT keeps its existing action instead of raising KeyboardInterrupt.
  config.install_signal_handlers = 0;
  config.write_bytecode = 0;
  config.parse_argv = 0;
  status = PyConfig_SetString(&config, &config.program_name, L"velkin-script-host");
  // The standard library of the libpython we link, wherever the host is installed.
  if (!PyStatus_Exception(status)) status = PyConfig_SetString(&config, &config.home, L"" VELKIN_PYTHON_HOME);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) return std::string(status.err_msg ? status.err_msg : "initialisation failed");
  return std::nullopt;
}

std::string utf8(PyObject* text) {
  Ref bytes(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// The helper namespace of support.py.
class Support {
 public:
  std::optional<std::string> load() {
    // The helpers get a dict of their own, apart from __main__, so their names do not appear among
    // the script's globals. The builtins go in first because the helper code is evaluated against
    // this dict.
    dict_ = Ref(PyDict_New());
    if (!dict_ || PyDict_SetItemString(dict_.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
      return "cannot create the helper namespace";
    }
    Ref code = compiled();
    Ref done(code ? PyEval_EvalCode(code.get(), dict_.get(), dict_.get()) : nullptr);
    if (!done) {
      PyErr_Clear();
      return "cannot load the host's helpers";
    }
    return std::nullopt;
  }

  // The helpers' code: as compiled at build time when this interpreter's bytecode is the
  // same, else compiled from the source now.
  static Ref compiled() {
    const std::uint8_t* code = embedded::python_support_code;
    const std::size_t size = embedded::python_support_code_size;
    // The magic is read lowest byte first: bytes 1, 2, 3, 4 give 0x04030201. An array with nothing
    // after the magic gives -1, which selects the source below.
    const long ours = size > 4 ? code[0] | code[1] << 8 | code[2] << 16 | static_cast<long>(code[3]) << 24 : -1;
    const long magic = PyImport_GetMagicNumber();
    if (magic == -1) PyErr_Clear();
    if (ours != -1 && ours == magic) {
      Ref loaded(PyMarshal_ReadObjectFromString(reinterpret_cast<const char*>(code + 4),
                                                static_cast<Py_ssize_t>(size - 4)));
      // Marshal data can hold any kind of object, so only a code object is accepted; anything else
      // falls through to the source.
      if (loaded && PyCode_Check(loaded.get())) return loaded;
      PyErr_Clear();
    }
    // The copy supplies the terminating NUL that the compiler needs and the sized array does not
    // promise.
    const std::string source(reinterpret_cast<const char*>(embedded::python_support_py), embedded::python_support_py_size);
    return Ref(Py_CompileStringExFlags(source.c_str(), "support.py", Py_file_input, nullptr, 0));
  }

  // Calls a helper; null with the Python error set when it raised.
  Ref call(const char* name, PyObject* arg) const {
    // An undefined name gives a null Ref with no error set, so callers test the Ref and not the
    // error indicator.
    PyObject* fn = PyDict_GetItemString(dict_.get(), name);  // borrowed
    if (fn == nullptr) return Ref();
    return arg ? Ref(PyObject_CallOneArg(fn, arg)) : Ref(PyObject_CallNoArgs(fn));
  }

  // The exception now set, as the interpreter prints it, and cleared.
  std::string render_exception() const {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Fetching also clears the indicator, so the helper below starts with no exception pending.
    // The Refs are made only after normalising, which may replace all three pointers.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t(type), v(value), b(tb);
    if (!v) return "unknown error\n";
    // A fetched traceback is separate from the exception, so it is attached for the helper, which
    // receives only the value.
    if (b) PyException_SetTraceback(v.get(), b.get());
    Ref text = call("format_exception", v.get());
    if (text && PyUnicode_Check(text.get())) return utf8(text.get());
    PyErr_Clear();
    const char* name = PyExceptionClass_Check(type) ? PyExceptionClass_Name(type) : "Exception";
    return std::string(name) + ": (the exception could not be rendered)\n";
  }

  // Keeps a failed helper (nullopt) apart from an empty list; run refuses the code on the first
  // and proceeds on the second.
  std::optional<std::vector<std::string>> strings(const char* name, PyObject* arg) const {
    Ref list = call(name, arg);
    if (!list || !PyList_Check(list.get())) {
      PyErr_Clear();
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) out.push_back(utf8(PyList_GET_ITEM(list.get(), i)));
    return out;
  }

 private:
  Ref dict_;
};

// Writes an error of the script's after what the script itself wrote to its stderr.
void write_error(std::string text) {
  // The report goes straight to fd 2, past Python's buffers, so these are flushed first to keep
  // the order. The script may have removed a stream, set it to None or given it a failing flush;
  // each case is skipped.
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) continue;
    Ref flushed(PyObject_CallMethod(stream, "flush", nullptr));
    if (!flushed) PyErr_Clear();
  }
  write_all(2, script_run::protocol::clip_report(std::move(text)));
}

Outcome run(const Support& support, const std::string& code, bool safety_checks,
            const std::function<void()>& before_script) {
  if (safety_checks) {
    Ref source(PyUnicode_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size())));
    // Code that is not valid UTF-8 fails here, and the decoding error becomes the result.
    if (!source) return Outcome::finished(false, support.render_exception());
    auto reasons = support.strings("safety_flags", source.get());
    if (!reasons) return Outcome::list(Status::Refused, {"the safety checks could not read this code"});
    if (!reasons->empty()) return Outcome::list(Status::Refused, std::move(*reasons));
  }
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  PyObject* globals = main ? PyModule_GetDict(main) : nullptr;
  if (globals == nullptr) return Outcome::failed("cannot create the __main__ module");
  // This must precede before_script, while a failure can still be reported as an outcome.
  if (!support.call("line_buffered", nullptr)) {
    PyErr_Clear();
    return Outcome::failed("cannot set up the script's streams");
  }

  before_script();
  // A syntax error leaves compiled null and takes the same path as an uncaught exception: text on
  // stderr, status 1.
  Ref compiled(Py_CompileStringExFlags(code.c_str(), "<script>", Py_file_input, nullptr, -1));
  Ref result(compiled ? PyEval_EvalCode(compiled.get(), globals, globals) : nullptr);
  if (result) return Outcome::exited(0);
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
    write_error(support.render_exception());
    return Outcome::exited(1);
  }
  // As `python3` ends on sys.exit: its status, and no traceback.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t(type), v(value), b(tb);
  Ref ending = v ? support.call("system_exit", v.get()) : Ref();
  // Status 1 stands if the helper fails or returns something other than a pair.
  int status = 1;
  std::string text;
  if (ending && PyTuple_Check(ending.get()) && PyTuple_GET_SIZE(ending.get()) == 2) {
    // The parent sees only the low 8 bits of an exit status, so 256 would read as 0 and -1 as 255.
    status = static_cast<int>(PyLong_AsLong(PyTuple_GET_ITEM(ending.get(), 0)));
    text = utf8(PyTuple_GET_ITEM(ending.get(), 1));
  }
  PyErr_Clear();
  if (!text.empty()) write_error(std::move(text));
  return Outcome::exited(status);
}

// Compiles without executing; an empty list means the code parsed, otherwise it holds one rendered
// error.
Outcome check(const Support& support, const std::string& code, const std::function<void()>& before_script) {
  before_script();
  Ref compiled(Py_CompileStringExFlags(code.c_str(), "<syntax_check>", Py_file_input, nullptr, -1));
  if (compiled) return Outcome::list(Status::Checked, {});
  return Outcome::list(Status::Checked, {support.render_exception()});
}

Outcome handle(const Request& request, const std::function<void()>& before_script) {
  Support support;
  if (auto failed = support.load()) return Outcome::failed(*failed);
  // The compiler reads up to the first NUL; code holding one is not Python.
  if (request.code.find('\0') != std::string::npos && request.action != script_run::protocol::Action::Modules) {
    // Raising the error by hand lets it be rendered like one from the compiler.
    PyErr_SetString(PyExc_SyntaxError, "source code cannot contain null bytes");
    const std::string text = support.render_exception();
    if (request.action == script_run::protocol::Action::Check) return Outcome::list(Status::Checked, {text});
    return Outcome::finished(false, text);
  }
  switch (request.action) {
    case script_run::protocol::Action::Run: return run(support, request.code, request.safety_checks, before_script);
    case script_run::protocol::Action::Check: return check(support, request.code, before_script);
    case script_run::protocol::Action::Modules: {
      // No user code is involved, so before_script is not called.
      auto names = support.strings("stdlib_modules", nullptr);
      if (!names) return Outcome::failed("cannot list the standard library");
      return Outcome::list(Status::Modules, std::move(*names));
    }
  }
  return Outcome::failed("unknown action");
}

}  // namespace

Outcome handle_python(const Request& request, const std::function<void()>& before_script) {
  if (auto failed = start_interpreter()) return Outcome::failed("cannot start Python: " + *failed);
  Outcome outcome = handle(request, before_script);
  // As at the end of `python3 -c`: wait for the script's threads, run its atexit
  // handlers, flush its streams. Every reference of ours is gone by now.
  if (request.action == script_run::protocol::Action::Run) Py_FinalizeEx();
  // The outcome holds no Python objects, so it outlives the interpreter.
  return outcome;
}

}  // namespace velkin::script_host
