#pragma once
// The JavaScriptCore engine of the script host (libjavascriptcoregtk-4.1's GLib API).
// It is built as a module of its own, loaded by the host only for JavaScript work.

#include "script_run/protocol.hpp"

extern "C" {

// Does one request with a JavaScript action. `before_script` runs once the context
// exists, just before user code is parsed or run; after it a run ends in
// `Outcome::exited`, its error text already written to fd 2.
using VelkinScriptJsHandle = void (*)(const velkin::script_run::protocol::Request* request,
                                      velkin::script_run::protocol::Outcome* outcome, void (*before_script)());

void velkin_script_js_handle(const velkin::script_run::protocol::Request* request,
                             velkin::script_run::protocol::Outcome* outcome, void (*before_script)());
}

inline constexpr const char* kVelkinScriptJsHandle = "velkin_script_js_handle";
