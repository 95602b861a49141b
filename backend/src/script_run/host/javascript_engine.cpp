#include "script_run/host/javascript_engine.hpp"

#include <JavaScriptCore/JavaScript.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script_run/host/jsc_unhandled_rejection.hpp"
#include "script_run/host/process.hpp"
#include "utils/utf8.hpp"

namespace {

using velkin::script_run::protocol::Action;
using velkin::script_run::protocol::Outcome;
using Status = Outcome::Status;

// The process ends right after the request, so contexts are never released.

class JsString {
 public:
  explicit JsString(JSStringRef s) : s_(s) {}
  JsString(const JsString&) = delete;
  JsString& operator=(const JsString&) = delete;
  ~JsString() {
    if (s_ != nullptr) JSStringRelease(s_);
  }
  JSStringRef get() const { return s_; }

 private:
  JSStringRef s_;
};

// From the UTF-16 characters, not JSStringGetUTF8CString: that one's text ends at the
// first NUL or lone surrogate. A lone surrogate, which UTF-8 cannot hold, becomes U+FFFD.
std::string utf8_of(JSStringRef s) {
  const JSChar* c = JSStringGetCharactersPtr(s);
  const std::size_t n = JSStringGetLength(s);
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t u = c[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && c[i + 1] >= 0xDC00 && c[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (c[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    velkin::utils::append_utf8(out, u);
  }
  return out;
}

// NULs kept, each ill-formed byte as U+FFFD.
JSStringRef js_string(std::string_view utf8) {
  std::vector<JSChar> units;
  units.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t len = velkin::utils::utf8_sequence_length(utf8, i);
    if (len == 0) {
      units.push_back(0xFFFD);
      ++i;
      continue;
    }
    auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(utf8[i + k])); };
    char32_t c = byte(0);
    if (len > 1) c &= 0x7F >> len;
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (byte(k) & 0x3F);
    if (c >= 0x10000) {
      units.push_back(static_cast<JSChar>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<JSChar>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<JSChar>(c));
    }
    i += len;
  }
  return JSStringCreateWithCharacters(units.data(), units.size());
}

std::string string_of(JSContextRef ctx, JSValueRef value) {
  JsString s(JSValueToStringCopy(ctx, value, nullptr));
  return s.get() != nullptr ? utf8_of(s.get()) : std::string();
}

JSValueRef property(JSContextRef ctx, JSObjectRef object, const char* name) {
  JsString key(JSStringCreateWithUTF8CString(name));
  return JSObjectGetProperty(ctx, object, key.get(), nullptr);
}

// One of the script's streams, as lines joined by line feeds (none after the last),
// each written at once so a run cut off at its limit keeps it.
struct Stream {
  int fd;
  bool written = false;

  void write_line(std::string_view line) {
    std::string text = written ? "\n" : "";
    written = true;
    text += line;
    velkin::script_host::write_all(fd, text);
  }
};

// The state of the one run of this process, reached by the console's functions.
struct Engine {
  JSObjectRef to_string = nullptr;  // the context's own `String`, taken before the script can replace it
  Stream out{1};
  Stream err{2};
  std::optional<std::string> rejection;  // the reason of the first promise no handler took

  // String(value), or nullopt with the conversion's exception in `thrown`.
  std::optional<std::string> text_of(JSContextRef ctx, JSValueRef value, JSValueRef* thrown) const {
    JSValueRef text = JSObjectCallAsFunction(ctx, to_string, nullptr, 1, &value, thrown);
    if (text == nullptr || *thrown != nullptr) return std::nullopt;
    return string_of(ctx, text);
  }

  std::string display(JSContextRef ctx, JSValueRef value) const {
    JSValueRef thrown = nullptr;
    return text_of(ctx, value, &thrown).value_or("(a value that cannot be turned into text)");
  }
};

Engine* engine = nullptr;

// console.log, console.error, console.warn: their arguments turned into text, joined by
// blanks; a conversion's exception is thrown on into the script.
template <int Fd>
JSValueRef console_write(JSContextRef ctx, JSObjectRef, JSObjectRef, std::size_t argc, const JSValueRef argv[],
                         JSValueRef* exception) {
  std::string line;
  for (std::size_t i = 0; i < argc; ++i) {
    auto part = engine->text_of(ctx, argv[i], exception);
    if (!part) return JSValueMakeUndefined(ctx);
    if (i > 0) line += ' ';
    line += *part;
  }
  (Fd == 1 ? engine->out : engine->err).write_line(line);
  return JSValueMakeUndefined(ctx);
}

JSValueRef on_unhandled_rejection(JSContextRef ctx, JSObjectRef, JSObjectRef, std::size_t argc, const JSValueRef argv[],
                                  JSValueRef*) {
  if (!engine->rejection) engine->rejection = engine->display(ctx, argc > 1 ? argv[1] : JSValueMakeUndefined(ctx));
  return JSValueMakeUndefined(ctx);
}

void set(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value, JSValueRef* thrown) {
  JsString key(JSStringCreateWithUTF8CString(name));
  JSObjectSetProperty(ctx, object, key.get(), value, kJSPropertyAttributeNone, thrown);
}

JSObjectRef function(JSContextRef ctx, const char* name, JSObjectCallAsFunctionCallback body) {
  JsString key(JSStringCreateWithUTF8CString(name));
  return JSObjectMakeFunctionWithCallback(ctx, key.get(), body);
}

// Where an error was found, as "<uri>:line[:column] ", then its text.
std::string report(JSContextRef ctx, JSValueRef error) {
  std::string where;
  if (JSValueIsObject(ctx, error)) {
    JSObjectRef object = JSValueToObject(ctx, error, nullptr);
    JSValueRef uri = property(ctx, object, "sourceURL");
    if (JSValueIsString(ctx, uri)) where = string_of(ctx, uri);
    for (const char* name : {"line", "column"}) {
      JSValueRef n = property(ctx, object, name);
      const double number = JSValueIsNumber(ctx, n) ? JSValueToNumber(ctx, n, nullptr) : 0;
      if (number >= 1) where += ":" + std::to_string(static_cast<long long>(number));
    }
  }
  const std::string text = engine->display(ctx, error);
  return where.empty() ? text : where + " " + text;
}

// The completion value as a run that logged nothing shows it: a string between double
// quotes, other values as `String` gives them, nothing for undefined and null.
std::string completion_text(JSContextRef ctx, JSValueRef value) {
  if (value == nullptr || JSValueIsUndefined(ctx, value) || JSValueIsNull(ctx, value)) return {};
  if (JSValueIsString(ctx, value)) return "\"" + string_of(ctx, value) + "\"";
  JSValueRef thrown = nullptr;
  return engine->text_of(ctx, value, &thrown).value_or("");
}

// A fresh context and the engine state of this process's run.
JSGlobalContextRef new_context(Engine& state) {
  engine = &state;
  JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
  JSValueRef to_string = property(ctx, JSContextGetGlobalObject(ctx), "String");
  state.to_string = JSValueToObject(ctx, to_string, nullptr);
  JSValueProtect(ctx, state.to_string);
  return ctx;
}

Outcome run(const std::string& code, void (*before_script)()) {
  Engine state;
  JSGlobalContextRef ctx = new_context(state);
  JSValueRef thrown = nullptr;
  JSObjectRef console = JSObjectMake(ctx, nullptr, nullptr);
  set(ctx, console, "log", function(ctx, "log", &console_write<1>), &thrown);
  set(ctx, console, "error", function(ctx, "error", &console_write<2>), &thrown);
  set(ctx, console, "warn", function(ctx, "warn", &console_write<2>), &thrown);
  set(ctx, JSContextGetGlobalObject(ctx), "console", console, &thrown);
  if (thrown == nullptr) {
    JSGlobalContextSetUnhandledRejectionCallback(ctx, function(ctx, "unhandledRejection", &on_unhandled_rejection),
                                                 &thrown);
  }
  if (thrown != nullptr) return Outcome::finished(false, "Failed to setup console: " + report(ctx, thrown));

  before_script();
  JsString source(js_string(code));
  JsString uri(JSStringCreateWithUTF8CString("<script>"));
  // Promise jobs have run by now: the engine drains its job queue before it returns.
  JSValueRef value = JSEvaluateScript(ctx, source.get(), nullptr, uri.get(), 1, &thrown);
  if (thrown != nullptr || state.rejection) {
    const std::string why = thrown != nullptr ? state.display(ctx, thrown)
                                              : "Unhandled promise rejection: " + *state.rejection;
    state.err.write_line(velkin::script_run::protocol::clip_report("JavaScript execution error: " + why));
    return Outcome::exited(1);
  }
  if (!state.out.written) {
    const std::string shown = completion_text(ctx, value);
    if (!shown.empty()) state.out.write_line(shown);
  }
  return Outcome::exited(0);
}

Outcome check(const std::string& code, void (*before_script)()) {
  Engine state;
  JSGlobalContextRef ctx = new_context(state);
  before_script();
  JsString source(js_string(code));
  JsString uri(JSStringCreateWithUTF8CString("<syntax_check>"));
  JSValueRef error = nullptr;
  if (JSCheckScriptSyntax(ctx, source.get(), uri.get(), 1, &error)) return Outcome::list(Status::Checked, {});
  std::string issue = "JavaScript syntax issue: ";
  issue += error != nullptr ? report(ctx, error) : std::string("the code does not parse");
  return Outcome::list(Status::Checked, {std::move(issue)});
}

// The global object's own keys, less internal names, symbols and the three value
// properties, sorted by byte value.
Outcome modules() {
  Engine state;
  JSGlobalContextRef ctx = new_context(state);
  static constexpr std::string_view kKeys =
      "Reflect.ownKeys(globalThis).map(function (k) { return typeof k === 'symbol' ? k.toString() : String(k); })";
  JsString source(js_string(kKeys));
  JSValueRef thrown = nullptr;
  JSValueRef keys = JSEvaluateScript(ctx, source.get(), nullptr, nullptr, 1, &thrown);
  std::vector<std::string> names;
  if (thrown == nullptr && keys != nullptr && JSValueIsArray(ctx, keys)) {
    JSObjectRef list = JSValueToObject(ctx, keys, nullptr);
    const auto count = static_cast<unsigned>(JSValueToNumber(ctx, property(ctx, list, "length"), nullptr));
    for (unsigned i = 0; i < count; ++i) {
      std::string name = string_of(ctx, JSObjectGetPropertyAtIndex(ctx, list, i, nullptr));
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
