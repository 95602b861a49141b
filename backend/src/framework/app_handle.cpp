/*
 * Keeps the listener list and routes events and page calls. An event reaches back-end listeners
 * first and is then queued for the pages on the main thread. A page call passes the access policy,
 * then the installed handler, and is rejected as not found if the handler declines. The mutex
 * guards the listener list and the id counter, but not the handler or the policy.
 */
#include "framework/app_handle.hpp"

#include <exception>

#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::framework {

void AppHandle::emit(std::string_view event, Json payload) {
  // Shared pointers are copied out so that no lock is held while listeners run: one may call
  // listen or unlisten without deadlock, and one removed meanwhile still receives this event.
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : listeners_) {
      if (e.event == event) targets.push_back(e.listener);
    }
  }
  for (const auto& listener : targets) {
    try {
      (*listener)(payload);
    } catch (const std::exception& ex) {
      LOG_ERROR("Listener of {} failed: {}", event, ex.what());
    } catch (...) {
      LOG_ERROR("Listener of {} failed: unknown exception", event);
    }
  }
  post_to_main_impl(
      [this, name = std::string(event), payload = std::move(payload)] { deliver_to_pages_impl(name, payload); });
}

ListenerId AppHandle::listen(std::string event, Listener listener) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  listeners_.push_back({id, std::move(event), std::make_shared<Listener>(std::move(listener))});
  return id;
}

void AppHandle::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
}

void AppHandle::run_on_main(std::function<void()> fn) { post_to_main_impl(std::move(fn)); }

void AppHandle::exit(int code) { exit_impl(code); }

void AppHandle::set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }

void AppHandle::set_access_policy(AccessPolicy policy) { access_ = std::move(policy); }

bool AppHandle::allows(std::string_view window, PageOperation operation) const {
  return !access_.operation || access_.operation(window, operation);
}

void AppHandle::invoke(InvokeCall call) {
  if (access_.command) {
    // A byte payload has no JSON to show, so the policy judges such a call by an empty object.
    static const Json kNoArgs = Json::object();
    const auto* args = std::get_if<Json>(&call.args);
    if (!access_.command(call.window_label, call.command, args != nullptr ? *args : kNoArgs)) {
      // The name comes from the page: cut it before it enters the log or the reply.
      const std::string command = utils::clip_for_log(call.command);
      LOG_WARN("Refused {} from window {}", command, call.window_label);
      call.respond(tl::unexpected("Command " + command + " is not allowed in window " + call.window_label));
      return;
    }
  }
  const bool handled = invoke_handler_ && invoke_handler_(call);
  // A handler that returns false must leave respond usable, since the rejection goes through it.
  if (!handled) call.respond(tl::unexpected("Command " + utils::clip_for_log(call.command) + " not found"));
}

}  // namespace velkin::framework
