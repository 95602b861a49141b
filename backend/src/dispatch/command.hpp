#pragma once
// Commands: a name, the parameters it decodes in order, and a handler.
//
//   table.add_task("mcp_call_tool",
//       [](std::string tool, json::JsonMap args, std::optional<std::string> server,
//          std::shared_ptr<MCPAppState> state) -> async::Task<MCPResponse> { ... },
//       arg<std::string>("toolName"), arg<json::JsonMap>("arguments"),
//       opt<std::string>("serverId"), state<MCPAppState>("state"));
//
// Parameters read from the call's JSON arguments by their camelCase key (`arg`, `opt`),
// or supplied by the system (`app`, `window`, `state`, `maybe_state`). The first parameter that cannot
// be decoded answers the call with its error text and the handler never runs:
//   "invalid args `<key>` for command `<name>`: <reader's message>"
// wrapping "command <name> missing required key <key>", "command <name> expected a value
// for key <key> but the IPC call used a bytes payload", or the JSON reader's text; and,
// for a state that was never registered, "state not registered for key `<key>` of
// command `<name>`".
//
// A handler returns its result R, or tl::expected<R, E> with E a BackendError (sent as
// its display text) or a plain text; task handlers return async::Task of the same.
// R becomes JSON through a member `to_json()`, nlohmann's conversions, or null for void.
// An exception escaping a handler answers "General error: <what>"; every call gets
// exactly one reply.

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "errors/backend_error.hpp"
#include "framework/app_handle.hpp"
#include "dispatch/state_registry.hpp"
#include "utils/json/decode.hpp"

namespace velkin::dispatch {

using json::Json;

// What parameter decoders see of one call.
struct CallContext {
  const std::string& command;
  const std::variant<Json, framework::Bytes>& args;
  const json::Value* args_value;  // the JSON arguments as a reader tree (null until prepared, and for bytes)
  const std::string& window_label;
  framework::AppHandle& app;
  const StateRegistry& states;
};

// The calling window, as the commands that act on "their" window receive it.
struct WindowRef {
  std::string label;
};

namespace param {

std::string invalid_args(const CallContext& ctx, std::string_view key, std::string_view message);
// The value under `key`, or a missing/bytes error text (already wrapped).
tl::expected<const json::Value*, std::string> lookup(const CallContext& ctx, std::string_view key, bool required);

template <class T>
struct Arg {
  using type = T;
  std::string key;
  tl::expected<T, std::string> decode(const CallContext& ctx) const {
    auto found = lookup(ctx, key, true);
    if (!found) return tl::unexpected(std::move(found.error()));
    auto value = json::decode<T>(**found);
    if (!value) return tl::unexpected(invalid_args(ctx, key, value.error().to_string()));
    return std::move(*value);
  }
};

template <class T>
struct Opt {
  using type = std::optional<T>;
  std::string key;
  tl::expected<type, std::string> decode(const CallContext& ctx) const {
    auto found = lookup(ctx, key, false);
    if (!found) return tl::unexpected(std::move(found.error()));
    if (*found == nullptr || (*found)->is_null()) return type{};
    auto value = json::decode<T>(**found);
    if (!value) return tl::unexpected(invalid_args(ctx, key, value.error().to_string()));
    return type{std::move(*value)};
  }
};

struct App {
  using type = framework::AppHandle*;
  tl::expected<type, std::string> decode(const CallContext& ctx) const { return &ctx.app; }
};

struct Window {
  using type = WindowRef;
  tl::expected<type, std::string> decode(const CallContext& ctx) const { return WindowRef{ctx.window_label}; }
};

template <class T>
struct State {
  using type = std::shared_ptr<T>;
  std::string key;
  tl::expected<type, std::string> decode(const CallContext& ctx) const {
    auto s = ctx.states.get<T>();
    if (!s) return tl::unexpected(fmt::format("state not registered for key `{}` of command `{}`", key, ctx.command));
    return s;
  }
};

// A state that may be missing: the handler gets nullptr and decides.
template <class T>
struct MaybeState {
  using type = std::shared_ptr<T>;
  tl::expected<type, std::string> decode(const CallContext& ctx) const { return ctx.states.get<T>(); }
};

}  // namespace param

template <class T>
param::Arg<T> arg(std::string key) {
  return {std::move(key)};
}
template <class T>
param::Opt<T> opt(std::string key) {
  return {std::move(key)};
}
inline param::App app() { return {}; }
inline param::Window window() { return {}; }
template <class T>
param::State<T> state(std::string key) {
  return {std::move(key)};
}
template <class T>
param::MaybeState<T> maybe_state() {
  return {};
}

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<tl::expected<T, E>> : std::true_type {};

// A result given as an rvalue hands its parts over to the reply where it can.
template <class R>
Json result_json(R&& r) {
  if constexpr (requires { { std::forward<R>(r).to_json() } -> std::convertible_to<Json>; }) {
    return std::forward<R>(r).to_json();
  } else {
    return Json(std::forward<R>(r));
  }
}

inline std::string error_text(const errors::BackendError& e) { return e.to_string(); }
inline std::string error_text(const std::string& e) { return e; }

// Turns whatever a handler returned into the call's reply.
template <class H>
framework::Reply to_reply(H&& h) {
  using D = std::decay_t<H>;
  if constexpr (is_expected<D>::value) {
    if (!h) return tl::unexpected(error_text(h.error()));
    if constexpr (std::is_void_v<typename D::value_type>) {
      return Json(nullptr);
    } else {
      return result_json(*std::forward<H>(h));
    }
  } else {
    return result_json(std::forward<H>(h));
  }
}

// Decodes the parameters in order, stopping at the first failure.
template <class... Params>
tl::expected<std::tuple<typename Params::type...>, std::string> decode_all(const CallContext& ctx,
                                                                           const std::tuple<Params...>& params) {
  std::optional<std::string> failure;
  std::tuple<std::optional<typename Params::type>...> slots;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       if (failure) return;
       auto v = std::get<I>(params).decode(ctx);
       if (!v) {
         failure = std::move(v.error());
         return;
       }
       std::get<I>(slots).emplace(std::move(*v));
     }()),
     ...);
  }(std::index_sequence_for<Params...>{});
  if (failure) return tl::unexpected(std::move(*failure));
  return std::apply([](auto&... s) { return std::tuple<typename Params::type...>(std::move(*s)...); }, slots);
}

}  // namespace detail

// One call in flight: owns what the call brought and guarantees exactly one reply.
class PendingCall {
 public:
  PendingCall(framework::InvokeCall call, framework::AppHandle& app, const StateRegistry& states);
  ~PendingCall();  // replies with a general error if nothing was sent
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // Builds the reader tree of the JSON arguments; done where the call runs, so large
  // arguments of task commands never hold up the main thread.
  void prepare();

  const CallContext& context() const { return ctx_; }
  const std::string& command() const { return call_.command; }
  void reply(framework::Reply reply);

 private:
  framework::InvokeCall call_;
  std::optional<json::Value> args_value_;
  CallContext ctx_;
  bool replied_ = false;
};

// Replies "General error: <what>" for the exception in flight, and logs it.
void reply_with_exception(PendingCall& call, std::exception_ptr ex);

namespace detail {

// The task body of one call. Handler and parameters are copies owned by the frame, so the
// task does not depend on the table entry's storage.
template <class F, class Tuple>
async::Task<void> run_task_call(F handler, Tuple params, std::shared_ptr<PendingCall> call) {
  std::exception_ptr failure;
  try {
    auto args = decode_all(call->context(), params);
    if (!args) {
      call->reply(tl::unexpected(std::move(args.error())));
      co_return;
    }
    auto result = co_await std::apply(handler, std::move(*args));
    call->reply(to_reply(std::move(result)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) reply_with_exception(*call, failure);
}

}  // namespace detail

class CommandTable {
 public:
  enum class Kind { Sync, Task };

  struct Entry {
    Kind kind;
    std::function<void(PendingCall&)> run_sync;                              // Kind::Sync
    std::function<async::Task<void>(std::shared_ptr<PendingCall>)> run_task;  // Kind::Task
  };

  // A command run on the thread that delivers the call, replying before dispatch returns.
  template <class F, class... Params>
  void add_sync(std::string name, F handler, Params... params) {
    Entry e{Kind::Sync, {}, {}};
    e.run_sync = [handler = std::move(handler), ps = std::tuple<Params...>(std::move(params)...)](PendingCall& call) {
      try {
        auto args = detail::decode_all(call.context(), ps);
        if (!args) return call.reply(tl::unexpected(std::move(args.error())));
        call.reply(detail::to_reply(std::apply(handler, std::move(*args))));
      } catch (...) {
        reply_with_exception(call, std::current_exception());
      }
    };
    insert(std::move(name), std::move(e));
  }

  // A command run in a task of its own on the worker pool; arguments are decoded there.
  template <class F, class... Params>
  void add_task(std::string name, F handler, Params... params) {
    Entry e{Kind::Task, {}, {}};
    e.run_task = [handler = std::move(handler),
                  ps = std::tuple<Params...>(std::move(params)...)](std::shared_ptr<PendingCall> call) {
      return detail::run_task_call(handler, ps, std::move(call));
    };
    insert(std::move(name), std::move(e));
  }

  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;  // in registration order

 private:
  void insert(std::string name, Entry entry);

  std::vector<std::pair<std::string, Entry>> entries_;
};

// The invoke handler: matches the name byte for byte, runs sync commands at once and
// moves every other call into a task. Keeps nothing between calls.
class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, async::Executor workers, const StateRegistry& states,
             framework::AppHandle& app);

  bool operator()(framework::InvokeCall& call) const;

 private:
  const CommandTable& table_;
  async::Executor workers_;
  const StateRegistry& states_;
  framework::AppHandle& app_;
};

}  // namespace velkin::dispatch
