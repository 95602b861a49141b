/*
 * Matches an invoke call to its table entry and carries it through to a reply. The dispatcher
 * moves the call into a PendingCall, prepare() builds the argument tree, and the entry's closure
 * decodes parameters from it, runs the handler and replies. Sync entries do this on the delivering
 * thread, task entries on the worker executor. The table, states and app are held by reference and
 * must outlive the dispatcher; calls in flight still use the last two.
 */
#include "dispatch/command.hpp"

#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::dispatch {

namespace param {

std::string invalid_args(const CallContext& ctx, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, ctx.command, message);
}

// Success with a null pointer means an optional key is absent. A bytes payload is an error even
// for optional keys.
tl::expected<const json::Value*, std::string> lookup(const CallContext& ctx, std::string_view key, bool required) {
  if (std::holds_alternative<framework::Bytes>(ctx.args)) {
    return tl::unexpected(invalid_args(
        ctx, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", ctx.command, key)));
  }
  const json::Value* v = ctx.args_value != nullptr ? ctx.args_value->find(key) : nullptr;
  if (v == nullptr && required) {
    return tl::unexpected(
        invalid_args(ctx, key, fmt::format("command {} missing required key {}", ctx.command, key)));
  }
  return v;
}

}  // namespace param

// `ctx_` refers into the member `call_`, not the parameter, so `call_` must stay declared before
// it and the object must stay in place.
PendingCall::PendingCall(framework::InvokeCall call, framework::AppHandle& app, const StateRegistry& states)
    : call_(std::move(call)), ctx_{call_.command, call_.args, nullptr, call_.window_label, app, states} {}

void PendingCall::prepare() {
  if (args_value_) return;
  if (const auto* j = std::get_if<Json>(&call_.args)) {
    args_value_ = json::Value::from_json(*j);
    ctx_.args_value = &*args_value_;
  }
}

PendingCall::~PendingCall() {
  if (!replied_) reply(tl::unexpected("General error: command " + call_.command + " ended without a reply"));
}

void PendingCall::reply(framework::Reply reply) {
  if (replied_) return;
  // Set before respond runs, so a throw out of it cannot make reply_with_exception or the
  // destructor answer again.
  replied_ = true;
  // An error can quote a peer's whole body (a 15 MiB error page); the page gets its head.
  if (!reply) reply = tl::unexpected(utils::clip_for_page(std::move(reply.error())));
  if (call_.respond) call_.respond(std::move(reply));
}

void reply_with_exception(PendingCall& call, std::exception_ptr ex) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  LOG_ERROR("Command {} failed with an exception: {}", call.command(), what);
  call.reply(tl::unexpected(errors::BackendError::general(what).to_string()));
}

// The result points into the vector, so a later insert may invalidate it.
const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  for (const auto& [n, e] : entries_) {
    if (n == name) return &e;
  }
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [n, e] : entries_) out.push_back(n);
  return out;
}

// A repeated name replaces the entry but keeps its place: adding a, b, a lists a, b.
void CommandTable::insert(std::string name, Entry entry) {
  for (auto& [n, e] : entries_) {
    if (n == name) {
      e = std::move(entry);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(entry));
}

Dispatcher::Dispatcher(const CommandTable& table, async::Executor workers, const StateRegistry& states,
                       framework::AppHandle& app)
    : table_(table), workers_(std::move(workers)), states_(states), app_(app) {}

bool Dispatcher::operator()(framework::InvokeCall& call) const {
  const auto* entry = table_.find(call.command);
  // Nothing has been moved yet, so the caller still holds the whole call.
  if (entry == nullptr) return false;
  if (entry->kind == CommandTable::Kind::Sync) {
    PendingCall pending(std::move(call), app_, states_);
    pending.prepare();
    entry->run_sync(pending);
    return true;
  }
  // Should the task never run, destroying its frame still answers the call.
  auto pending = std::make_shared<PendingCall>(std::move(call), app_, states_);
  // Copied beforehand because `pending` is moved within the spawn call, whose arguments have no
  // fixed evaluation order.
  auto name = pending->command();
  // The lambda takes parameters instead of captures: a coroutine's frame keeps its parameters,
  // while captures would die with the temporary closure.
  async::spawn(
      workers_,
      [](std::function<async::Task<void>(std::shared_ptr<PendingCall>)> run,
         std::shared_ptr<PendingCall> pending) -> async::Task<void> {
        pending->prepare();
        co_await run(std::move(pending));
      }(entry->run_task, std::move(pending)),
      std::move(name));
  return true;
}

}  // namespace velkin::dispatch
