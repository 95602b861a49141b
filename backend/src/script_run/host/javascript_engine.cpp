#include "script_run/host/javascript_engine.hpp"

#include <jsc/jsc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using velkin::script_run::protocol::Action;
using velkin::script_run::protocol::Outcome;
using Status = Outcome::Status;

// The process ends right after the request, so engine objects are not released one by one.

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string take_text(char* text) {
  if (text == nullptr) return {};
  std::string out(text);
  g_free(text);
  return out;
}

// What the engine reports for an uncaught exception, most recent first.
struct Exceptions {
  JSCException* last = nullptr;

  static void on_exception(JSCContext*, JSCException* exception, gpointer self) {
    auto* s = static_cast<Exceptions*>(self);
    if (s->last != nullptr) g_object_unref(s->last);
    s->last = JSC_EXCEPTION(g_object_ref(exception));
  }
  JSCException* take() { return std::exchange(last, nullptr); }
};

std::string display(JSCException* exception) {
  const char* text = jsc_exception_to_string(exception);
  return text != nullptr ? std::string(text) : std::string("null");
}

std::string report(JSCException* exception) {
  std::string text = take_text(jsc_exception_report(exception));
  if (text.empty()) text = display(exception);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The script's console: each `console.log` is one line of fd 1, written at once (so a
// run cut off at its limit keeps it), its arguments turned into text by the context's
// own `String` (taken before the script can replace it).
struct Console {
  JSCContext* context = nullptr;
  JSCValue* to_string = nullptr;
  Exceptions* exceptions = nullptr;
  bool logged = false;

  void write_line(std::string_view line) {
    std::string text = logged ? "\n" : "";
    logged = true;
    text += line;
    write_all(1, text);
  }

  // String(value), or nullopt with the conversion's exception rethrown into the script.
  std::optional<std::string> text_of(JSCValue* value) {
    JSCValue* text = jsc_value_function_call(to_string, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    if (JSCException* thrown = exceptions->take()) {
      jsc_context_throw_exception(context, thrown);
      return std::nullopt;
    }
    return take_text(jsc_value_to_string(text));
  }

  static void log(GPtrArray* args, gpointer self) {
    auto* c = static_cast<Console*>(self);
    std::string line;
    for (guint i = 0; i < args->len; ++i) {
      auto part = c->text_of(JSC_VALUE(g_ptr_array_index(args, i)));
      if (!part) return;
      if (i > 0) line += ' ';
      line += *part;
    }
    c->write_line(line);
  }
};

// The completion value as a run that logged nothing shows it: a string between double
// quotes, other values as `String` gives them, nothing for undefined and null.
std::string completion_text(Console& console, JSCValue* value) {
  if (value == nullptr || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return {};
  if (jsc_value_is_string(value)) return "\"" + take_text(jsc_value_to_string(value)) + "\"";
  JSCValue* text = jsc_value_function_call(console.to_string, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (console.exceptions->take() != nullptr) return {};
  return take_text(jsc_value_to_string(text));
}

Outcome run(const std::string& code, void (*before_script)()) {
  JSCContext* context = jsc_context_new();
  Exceptions exceptions;
  jsc_context_push_exception_handler(context, &Exceptions::on_exception, &exceptions, nullptr);

  Console console;
  console.context = context;
  console.exceptions = &exceptions;
  console.to_string = jsc_context_get_value(context, "String");
  JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* log = jsc_value_new_function_variadic(context, "log", G_CALLBACK(&Console::log), &console, nullptr,
                                                  G_TYPE_NONE);
  jsc_value_object_set_property(object, "log", log);
  jsc_context_set_value(context, "console", object);
  if (JSCException* failed = exceptions.take()) {
    return Outcome::finished(false, "Failed to setup console: " + report(failed));
  }

  before_script();
  JSCValue* value = jsc_context_evaluate_with_source_uri(context, code.data(), static_cast<gssize>(code.size()),
                                                         "<script>", 1);
  // Promise reactions have run by now: the engine drains its job queue after evaluating.
  if (JSCException* thrown = exceptions.take()) {
    write_all(2, velkin::script_run::protocol::clip_report("JavaScript execution error: " + display(thrown)));
    return Outcome::exited(1);
  }
  if (!console.logged) {
    const std::string shown = completion_text(console, value);
    if (!shown.empty()) console.write_line(shown);
  }
  return Outcome::exited(0);
}

Outcome check(const std::string& code, void (*before_script)()) {
  JSCContext* context = jsc_context_new();
  before_script();
  JSCException* exception = nullptr;
  const JSCCheckSyntaxResult result = jsc_context_check_syntax(
      context, code.data(), static_cast<gssize>(code.size()), JSC_CHECK_SYNTAX_MODE_SCRIPT, "<syntax_check>", 1,
      &exception);
  if (result == JSC_CHECK_SYNTAX_RESULT_SUCCESS) return Outcome::list(Status::Checked, {});
  std::string issue = "JavaScript syntax issue: ";
  issue += exception != nullptr ? report(exception) : std::string("the code does not parse");
  return Outcome::list(Status::Checked, {std::move(issue)});
}

// The global object's own keys, less internal names, symbols and the three value
// properties, sorted by byte value.
Outcome modules() {
  JSCContext* context = jsc_context_new();
  Exceptions exceptions;
  jsc_context_push_exception_handler(context, &Exceptions::on_exception, &exceptions, nullptr);
  static constexpr std::string_view kKeys =
      "Reflect.ownKeys(globalThis).map(function (k) { return typeof k === 'symbol' ? k.toString() : String(k); })";
  JSCValue* keys = jsc_context_evaluate(context, kKeys.data(), static_cast<gssize>(kKeys.size()));
  std::vector<std::string> names;
  if (exceptions.take() == nullptr && jsc_value_is_array(keys)) {
    JSCValue* length = jsc_value_object_get_property(keys, "length");
    const auto count = static_cast<guint>(jsc_value_to_int32(length));
    for (guint i = 0; i < count; ++i) {
      std::string name = take_text(jsc_value_to_string(jsc_value_object_get_property_at_index(keys, i)));
      const bool hidden = name.starts_with("_") || name.starts_with("Symbol") || name == "NaN" ||
                          name == "Infinity" || name == "undefined";
      if (!hidden) names.push_back(std::move(name));
    }
  }
  std::stable_sort(names.begin(), names.end());
  return Outcome::list(Status::Modules, std::move(names));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void velkin_script_js_handle(
    const velkin::script_run::protocol::Request* request, velkin::script_run::protocol::Outcome* outcome,
    void (*before_script)()) {
  switch (request->action) {
    case Action::Run: *outcome = run(request->code, before_script); return;
    case Action::Check: *outcome = check(request->code, before_script); return;
    case Action::Modules: *outcome = modules(); return;
  }
  *outcome = Outcome::failed("unknown action");
}
