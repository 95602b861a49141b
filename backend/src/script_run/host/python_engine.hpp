#pragma once
// The embedded CPython 3.11 of the script host, in an isolated configuration: no site,
// no user site, the environment's PYTHON* variables ignored, no signal handlers, UTF-8
// for files and streams, and the standard library of the Python the host was built with.

#include <functional>

#include "script_run/host/process.hpp"

namespace velkin::script_host {

// Does one request with a Python action. `before_script` runs once the interpreter is
// up, just before user code is compiled or run; after it a run ends in
// `Outcome::exited`, its error text already written to fd 2.
Outcome handle_python(const Request& request, const std::function<void()>& before_script);

}  // namespace velkin::script_host
