/*
 * Matches requests with their answers over one transport and its successive connections. `request`
 * waits for a ready connection, then `exchange` registers a Pending under a fresh id, sends the
 * message and awaits that entry's event; an incoming response finds the entry through `settle`,
 * which stores the outcome and wakes it. `mutex_` guards the connection number, flags, pending map
 * and end state, and is released before hooks or the transport are called. The expected order is
 * `create`, `start`, then `set_ready`; until then only the calls that name a connection go out.
 */
#include "mcp/protocol/session.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/timeout.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::mcp::protocol {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Kind = RequestError::Kind;

// The 0 fills the code field, which is given a real value only for errors the server sent.
RequestError error(Kind kind, std::string description) { return RequestError{kind, 0, std::move(description)}; }

jsonrpc::ErrorObject method_not_found() { return {jsonrpc::kMethodNotFound, "Method not found", std::nullopt}; }

// The client offers no capabilities: it answers pings and nothing else.
async::Task<tl::expected<Json, jsonrpc::ErrorObject>> default_handler(jsonrpc::Request request) {
  if (request.method == "ping") co_return Json::object();
  co_return tl::unexpected(method_not_found());
}

}  // namespace

milliseconds left_until(Clock::time_point deadline) {
  // Rounded up, so that 0.4 ms left becomes 1 ms and a result of 0 means the deadline has really
  // passed. A deadline in the past gives 0, not a negative time.
  return std::chrono::ceil<milliseconds>(std::max(deadline - Clock::now(), Clock::duration::zero()));
}

std::string describe_duration(milliseconds d) {
  // 30000 ms reads "30 s", while 1500 ms stays "1500 ms".
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

JsonRpcSession::JsonRpcSession(async::Executor executor, std::shared_ptr<Transport> transport, Options options,
                               Hooks hooks, RequestHandler handler)
    : executor_(std::move(executor)),
      transport_(std::move(transport)),
      options_(std::move(options)),
      hooks_(std::move(hooks)),
      handler_(handler ? std::move(handler) : RequestHandler(&default_handler)) {}

// The handlers need a weak pointer to the session, which exists only once a shared_ptr owns it;
// that is why they are installed here and not in the constructor.
std::shared_ptr<JsonRpcSession> JsonRpcSession::create(async::Executor executor, std::shared_ptr<Transport> transport,
                                                       Options options, Hooks hooks, RequestHandler handler) {
  std::shared_ptr<JsonRpcSession> session(
      new JsonRpcSession(std::move(executor), std::move(transport), std::move(options), std::move(hooks),
                         std::move(handler)));
  // Weak: the transport's coroutines must not keep the session alive.
  std::weak_ptr<JsonRpcSession> weak = session;
  Transport::Handlers handlers;
  handlers.on_message = [weak](jsonrpc::Parsed parsed) {
    if (auto s = weak.lock()) s->on_message(std::move(parsed));
  };
  handlers.on_error = [weak](const std::string& why) {
    if (auto s = weak.lock()) s->on_error(why);
  };
  handlers.on_restored = [weak](std::uint64_t connection) {
    if (auto s = weak.lock()) s->on_restored(connection);
  };
  handlers.on_close = [weak](const std::string& why) {
    if (auto s = weak.lock()) s->on_close(why);
  };
  session->transport_->set_handlers(std::move(handlers));
  return session;
}

// Only starts the closing: a destructor cannot await `wait_closed`, so a caller that needs the
// transport finished must await `close` first.
JsonRpcSession::~JsonRpcSession() { transport_->close(); }

async::Task<tl::expected<void, std::string>> JsonRpcSession::start() {
  {
    // Before the transport starts: messages may arrive before `start` returns.
    std::lock_guard lock(mutex_);
    connection_ = 1;
    // Alive but not yet ready: `request_on` and `notify_on` can use connection 1, while `request`
    // and `notify` wait for `set_ready`.
    alive_ = true;
  }
  auto started = co_await transport_->start();
  if (!started) co_return started;
  std::lock_guard lock(mutex_);
  // `stop` or `lose` may have run while the transport was starting.
  if (end_ != End::None) co_return tl::unexpected(std::string("session closed"));
  co_return started;
}

std::uint64_t JsonRpcSession::connection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

// Opens one particular connection to `request` and `notify`. If preparations made on connection 1
// finish after connection 2 was opened, the call returns false and connection 2 stays unready.
bool JsonRpcSession::set_ready(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  if (end_ != End::None || connection != connection_ || !alive_) return false;
  ready_ = true;
  // Set under the mutex so that flag and event change together and a concurrent `interrupt` cannot
  // leave them disagreeing. No waiter runs inside this call, as the event only posts.
  ready_event_.set();
  return true;
}

bool JsonRpcSession::ended() const {
  std::lock_guard lock(mutex_);
  return end_ != End::None;
}

// The caller holds `mutex_`. A lost session reports the reason for its loss; one that was stopped
// says only that it is closed.
RequestError JsonRpcSession::ended_error_locked() const {
  if (end_ == End::Lost) return error(Kind::Transport, end_reason_);
  return error(Kind::Closed, "session closed");
}

// Names the whole configured limit, not what was left of it when the last step began.
RequestError JsonRpcSession::timed_out() const {
  return error(Kind::Timeout, fmt::format("timed out after {}", describe_duration(options_.timeout)));
}

// Fails each request that has no outcome yet and returns those entries, so the caller can set
// their events after unlocking. An answer already stored is kept. The entries stay in the map
// until their `exchange` removes them.
std::vector<std::shared_ptr<JsonRpcSession::Pending>> JsonRpcSession::settle_all_locked(const RequestError& outcome) {
  std::vector<std::shared_ptr<Pending>> out;
  for (auto& [id, p] : pending_) {
    if (p->outcome) continue;
    p->outcome = tl::unexpected(outcome);
    out.push_back(p);
  }
  return out;
}

void JsonRpcSession::stop() {
  std::vector<std::shared_ptr<Pending>> failed;
  {
    std::lock_guard lock(mutex_);
    // A second call returns here. After `lose` the session stays Lost with its reason, and the
    // rest of the function is harmless repetition.
    if (end_ == End::Closed) return;
    if (end_ == End::None) {
      end_ = End::Closed;
      failed = settle_all_locked(error(Kind::Closed, "session closed"));
    }
    // Wakes the callers waiting in `acquire_ready`, which then see the end state instead of
    // waiting out their time.
    ready_event_.set();
  }
  for (auto& p : failed) p->done.set();
  transport_->close();
}

async::Task<void> JsonRpcSession::close() {
  stop();
  co_await transport_->wait_closed();
}

// Ends the session for good. Since `end_` leaves None only once, the `lost` hook runs at most
// once, and not at all after `stop`.
void JsonRpcSession::lose(std::string why) {
  std::vector<std::shared_ptr<Pending>> failed;
  {
    std::lock_guard lock(mutex_);
    if (end_ != End::None) return;
    end_ = End::Lost;
    end_reason_ = why;
    alive_ = false;
    ready_ = false;
    failed = settle_all_locked(error(Kind::Transport, why));
    ready_event_.set();
  }
  for (auto& p : failed) p->done.set();
  transport_->close();
  if (hooks_.lost) hooks_.lost(why);
}

// --- transport events --------------------------------------------------------------------

void JsonRpcSession::on_error(const std::string& why) { interrupt(std::nullopt, why); }

// Marks the connection broken and fails its open requests, leaving the session able to continue on
// a later one. Without a number the report applies to the current connection; with one, it is
// ignored if that connection is no longer current or already known to be broken.
void JsonRpcSession::interrupt(std::optional<std::uint64_t> connection, const std::string& why) {
  std::vector<std::shared_ptr<Pending>> failed;
  bool was_ready = false;
  {
    std::lock_guard lock(mutex_);
    if (end_ != End::None) return;
    if (connection && (*connection != connection_ || !alive_)) return;
    was_ready = ready_;
    alive_ = false;
    ready_ = false;
    // Without the reset, `acquire_ready` would find the event set but `ready_` false and loop
    // without suspending.
    ready_event_.reset();
    // Kept for `exchange` and `notify_on`, which give it as the reason when called for a
    // connection that is gone.
    last_break_ = why;
    failed = settle_all_locked(error(Kind::Transport, why));
  }
  for (auto& p : failed) p->done.set();
  // `was_ready` limits this to one warning per break, even when both a failed send and the
  // transport report it.
  if (was_ready) LOG_WARN("Connection to {} broke: {}", options_.peer_for_log, why);
}

void JsonRpcSession::on_restored(std::uint64_t connection) {
  {
    std::lock_guard lock(mutex_);
    if (end_ != End::None) return;
    connection_ = connection;
    alive_ = true;
    // A new connection is alive but closed to ordinary requests until the `restored` hook's owner
    // calls `set_ready`; without a hook that happens right below.
    ready_ = false;
    silent_timeouts_ = 0;
  }
  if (hooks_.restored) {
    hooks_.restored(connection);
  } else {
    set_ready(connection);
  }
}

void JsonRpcSession::on_close(const std::string& why) { lose(why); }

void JsonRpcSession::on_message(jsonrpc::Parsed parsed) {
  std::uint64_t connection = 0;
  {
    std::lock_guard lock(mutex_);
    silent_timeouts_ = 0;  // the peer is there
    // Remembered so that a reply is tied to the connection current when its request arrived, even
    // if another opens while the handler runs.
    connection = connection_;
  }
  if (!parsed) {
    LOG_DEBUG("Dropped an invalid message from {}: {}", options_.peer_for_log, parsed.error().reason);
    // Fails the matching request at once. A rejection without an integer id cannot be matched, so
    // any request it meant to answer waits for its timeout.
    if (parsed.error().response_id) {
      settle(*parsed.error().response_id,
             tl::unexpected(error(Kind::Invalid, "invalid response: " + parsed.error().reason)));
    }
    return;
  }
  if (auto* response = std::get_if<jsonrpc::Response>(&*parsed)) {
    const auto id = response->int_id();
    // Requests go out with integer ids, so a string id, or one beyond int64, cannot belong to any
    // of them.
    if (!id) {
      LOG_DEBUG("Dropped a response to unknown request id {} from {}", utils::clip_for_log(response->id.dump()),
                options_.peer_for_log);
      return;
    }
    if (!response->outcome) {
      const auto& e = response->outcome.error();
      settle(*id, tl::unexpected(RequestError{Kind::Server, e.code,
                                              fmt::format("server error {}: {}", e.code, utils::clip_for_log(e.message))}));
    } else if (!response->outcome->is_object()) {
      settle(*id, tl::unexpected(error(Kind::Invalid, "invalid response: the result is not an object")));
    } else {
      settle(*id, std::move(*response->outcome));
    }
    return;
  }
  if (auto* request = std::get_if<jsonrpc::Request>(&*parsed)) {
    answer(std::move(*request), connection);
    return;
  }
  const auto& notification = std::get<jsonrpc::Notification>(*parsed);
  if (hooks_.notified) {
    hooks_.notified(notification);
    return;
  }
  LOG_DEBUG("Dropped the notification {} from {}", utils::clip_for_log(notification.method), options_.peer_for_log);
}

// Stores the first outcome for an id and wakes its request. A late answer finds no entry once
// `exchange` has timed out and removed it, and a duplicate finds the outcome taken; both are
// dropped.
void JsonRpcSession::settle(std::int64_t id, Outcome outcome) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(id);
    if (it == pending_.end() || it->second->outcome) {
      LOG_DEBUG("Dropped a response to unknown request id {} from {}", id, options_.peer_for_log);
      return;
    }
    // This copy keeps the entry alive after unlocking, when `exchange` may return and erase it
    // from the map before the event is set.
    p = it->second;
    p->outcome = std::move(outcome);
  }
  p->done.set();
}

void JsonRpcSession::answer(jsonrpc::Request request, std::uint64_t connection) {
  // The lambda captures nothing on purpose: parameters are kept in the coroutine's frame, whereas
  // captures would die with the lambda when `answer` returns. `self` keeps the session alive until
  // the reply has been dealt with.
  auto task = [](std::shared_ptr<JsonRpcSession> self, jsonrpc::Request request,
                 std::uint64_t connection) -> async::Task<void> {
    try {
      // Copied before the request is moved into the handler, since both kinds of reply need it.
      const Json id = request.id;
      std::string reply;
      // The inner try turns a failing handler into a -32603 reply; the outer one catches what goes
      // wrong while sending, when there is nothing left to reply with.
      try {
        auto handled = co_await self->handler_(std::move(request));
        reply = handled ? jsonrpc::write_result(id, *handled) : jsonrpc::write_error(id, handled.error());
      } catch (const std::exception& e) {
        LOG_DEBUG("Answering a request from {} failed: {}", self->options_.peer_for_log, e.what());
        reply = jsonrpc::write_error(id, {jsonrpc::kInternalError, "Internal error", std::nullopt});
      }
      // Counted from the end of the handler, so a slow handler does not use up the time for
      // sending.
      const auto deadline = Clock::now() + self->options_.timeout;
      auto sent = co_await self->deliver(connection, std::move(reply), deadline);
      if (!sent) {
        LOG_DEBUG("Could not answer a request from {}: {}", self->options_.peer_for_log, sent.error().description);
      }
    } catch (const std::exception& e) {
      LOG_DEBUG("Could not answer a request from {}: {}", self->options_.peer_for_log, e.what());
    }
  };
  async::spawn(executor_, task(shared_from_this(), std::move(request), connection), "mcp session reply");
}

// --- sending -------------------------------------------------------------------------------

async::Task<tl::expected<void, RequestError>> JsonRpcSession::deliver(std::uint64_t connection, std::string body,
                                                                      Clock::time_point deadline, bool* interrupted) {
  // Sends one message within what is left of the deadline and translates the transport's error
  // into a RequestError. An expired deadline fails here without touching the transport.
  const auto left = left_until(deadline);
  if (left.count() == 0) co_return tl::unexpected(timed_out());
  auto sent = co_await transport_->send(std::move(body), connection, left);
  if (sent) co_return tl::expected<void, RequestError>{};
  // Written only when the send fails, so the caller must initialise it to false.
  if (interrupted) *interrupted = sent.error().kind == SendError::Kind::Interrupted;
  switch (sent.error().kind) {
    case SendError::Kind::Timeout:
      co_return tl::unexpected(timed_out());
    case SendError::Kind::Closed: {
      std::lock_guard lock(mutex_);
      // The transport can be closed before the session has recorded an end of its own; the plain
      // "session closed" covers that moment.
      co_return tl::unexpected(end_ == End::None ? error(Kind::Closed, "session closed") : ended_error_locked());
    }
    case SendError::Kind::Failed:
    case SendError::Kind::Interrupted:
      break;
  }
  co_return tl::unexpected(error(Kind::Transport, std::move(sent.error().description)));
}

// Returns the number of a ready connection, or fails on the end of the session or the deadline.
// The number is a snapshot: the connection may break right after, so `exchange` and the transport
// check it again.
async::Task<tl::expected<std::uint64_t, RequestError>> JsonRpcSession::acquire_ready(Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (end_ != End::None) co_return tl::unexpected(ended_error_locked());
      if (ready_) co_return connection_;
    }
    const auto left = left_until(deadline);
    if (left.count() == 0) co_return tl::unexpected(timed_out());
    // A successful wait only leads back to the top: by the time this coroutine resumes, another
    // break may have cleared `ready_` again.
    auto waited = co_await async::with_timeout(left, ready_event_.wait());
    if (!waited) co_return tl::unexpected(timed_out());
  }
}

async::Task<JsonRpcSession::Outcome> JsonRpcSession::request(std::string method, std::optional<Json> params) {
  // One deadline spans all attempts: with a limit of 30 s, 20 s spent waiting for a connection
  // leave 10 s for the exchange.
  const auto deadline = Clock::now() + options_.timeout;
  for (;;) {
    auto connection = co_await acquire_ready(deadline);
    if (!connection) co_return tl::unexpected(std::move(connection.error()));
    bool undelivered = false;
    // `method` and `params` are passed by reference and kept, because another round may need them.
    // Each round that gets as far as sending uses a new id.
    auto outcome = co_await exchange(*connection, method, params, deadline, /*cancel_on_timeout=*/true, &undelivered);
    // The message never reached the peer (its connection was gone, or the server had
    // forgotten our session): it goes out again on the next connection, within the time.
    if (outcome || !undelivered || left_until(deadline).count() == 0) co_return outcome;
  }
}

async::Task<tl::expected<void, RequestError>> JsonRpcSession::notify(std::string method, std::optional<Json> params) {
  const auto deadline = Clock::now() + options_.timeout;
  auto connection = co_await acquire_ready(deadline);
  if (!connection) co_return tl::unexpected(std::move(connection.error()));
  // A failed notification is not sent again, unlike an undelivered request; the caller gets the
  // error.
  co_return co_await deliver(*connection, jsonrpc::write_notification(method, params), deadline);
}

// For a connection that need not be ready yet, such as one still being prepared by the `restored`
// hook. It stays on that connection: nothing is repeated on a later one.
async::Task<JsonRpcSession::Outcome> JsonRpcSession::request_on(std::uint64_t connection, std::string method,
                                                                std::optional<Json> params, bool cancel_on_timeout) {
  const auto deadline = Clock::now() + options_.timeout;
  co_return co_await exchange(connection, method, params, deadline, cancel_on_timeout);
}

async::Task<tl::expected<void, RequestError>> JsonRpcSession::notify_on(std::uint64_t connection, std::string method,
                                                                        std::optional<Json> params) {
  {
    std::lock_guard lock(mutex_);
    if (end_ != End::None) co_return tl::unexpected(ended_error_locked());
    // Checked here so that a stale connection reports why it broke, without going to the
    // transport.
    if (connection != connection_ || !alive_) co_return tl::unexpected(error(Kind::Transport, last_break_));
  }
  const auto deadline = Clock::now() + options_.timeout;
  co_return co_await deliver(connection, jsonrpc::write_notification(method, params), deadline);
}

// Performs one attempt on one connection. `undelivered`, when given, is set only if the message
// surely did not reach the peer, which is what allows `request` to repeat it. The session must
// outlive the call, since the cleanup below uses a bare pointer to it.
async::Task<JsonRpcSession::Outcome> JsonRpcSession::exchange(std::uint64_t connection, std::string_view method,
                                                              const std::optional<Json>& params,
                                                              Clock::time_point deadline, bool cancel_on_timeout,
                                                              bool* undelivered) {
  std::int64_t id = 0;
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    if (end_ != End::None) co_return tl::unexpected(ended_error_locked());
    if (connection != connection_ || !alive_) {
      if (undelivered) *undelivered = true;
      co_return tl::unexpected(error(Kind::Transport, last_break_));
    }
    id = next_id_++;
    pending = std::make_shared<Pending>();
    // Registered before sending, because the answer can arrive before `send` returns and `settle`
    // would drop one without an entry.
    pending_.emplace(id, pending);
  }
  // Removes the entry on every way out, including an exception or the destruction of a suspended
  // coroutine. It locks `mutex_` itself, so the `co_return`s under a lock below sit in inner
  // blocks whose lock is released first.
  struct Unregister {
    JsonRpcSession* session;
    std::int64_t id;
    ~Unregister() {
      std::lock_guard lock(session->mutex_);
      session->pending_.erase(id);
    }
  } unregister{this, id};

  bool interrupted = false;
  auto sent = co_await deliver(connection, jsonrpc::write_request(id, method, params), deadline, &interrupted);
  if (!sent) {
    if (interrupted) {
      // It never reached the peer, so nothing settled meanwhile answers it: the break may
      // have been reported (and this request failed with it) before the send returned.
      if (undelivered) *undelivered = true;
      // Known before the transport reports it: the connection is gone for everyone.
      interrupt(connection, sent.error().description);
      co_return tl::unexpected(std::move(sent.error()));
    }
    {
      // An answer may have come while the message was on its way.
      std::lock_guard lock(mutex_);
      if (pending->outcome) co_return std::move(*pending->outcome);
    }
    // A send that timed out does not show whether the peer got the message, so `undelivered` stays
    // false and the request is not repeated.
    if (sent.error().kind == Kind::Timeout) {
      note_silent_timeout(connection);
      if (cancel_on_timeout) send_cancel(connection, id);
    }
    co_return tl::unexpected(std::move(sent.error()));
  }
  if (const auto left = left_until(deadline); left.count() > 0) {
    // The result is ignored because the stored outcome, read under the lock below, decides. The
    // event stays set, so an answer that came before this wait ends it at once.
    co_await async::with_timeout(left, pending->done.wait());
  }
  {
    std::lock_guard lock(mutex_);
    // An answer that landed as the time ran out still counts.
    if (pending->outcome) co_return std::move(*pending->outcome);
  }
  note_silent_timeout(connection);
  if (cancel_on_timeout) send_cancel(connection, id);
  co_return tl::unexpected(timed_out());
}

// Counts timeouts with no message from the peer in between and abandons the connection at the
// limit. With a limit of 3, the first two return early and the third resets the count and gives
// the connection up; a limit of 0 turns this off. Timeouts on an older connection are not counted.
void JsonRpcSession::note_silent_timeout(std::uint64_t connection) {
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (end_ != End::None || connection != connection_ || !alive_) return;
    count = ++silent_timeouts_;
    if (options_.max_silent_timeouts == 0 || count < options_.max_silent_timeouts) return;
    silent_timeouts_ = 0;
  }
  const auto why = fmt::format("{} requests in a row went unanswered", count);
  LOG_WARN("Connection to {} looks dead: {}", options_.peer_for_log, why);
  // The session's own flags are left alone here; they change when the transport reports the break
  // through `on_error`.
  transport_->abandon_connection(connection, why);
}

// Fire and forget, bounded by the session's time limit: the caller has had its answer.
void JsonRpcSession::send_cancel(std::uint64_t connection, std::int64_t id) {
  Json params = Json::object();
  // Written as the same integer that went out as the request's "id", so the peer can match it.
  params["requestId"] = id;
  params["reason"] = timed_out().description;
  LOG_DEBUG("Request {} to {} timed out; cancelling it", id, options_.peer_for_log);
  fire(connection, jsonrpc::write_notification("notifications/cancelled", params), "mcp request cancellation");
}

void JsonRpcSession::fire(std::uint64_t connection, std::string body, std::string name) {
  auto task = [](std::shared_ptr<JsonRpcSession> self, std::uint64_t connection, std::string body) -> async::Task<void> {
    try {
      // Takes a fresh time limit: a cancellation is sent when the request's own deadline has
      // passed, and with that one `deliver` would fail at once.
      auto sent = co_await self->deliver(connection, std::move(body), Clock::now() + self->options_.timeout);
      if (!sent) LOG_DEBUG("Could not send a message to {}: {}", self->options_.peer_for_log, sent.error().description);
    } catch (const std::exception& e) {
      LOG_DEBUG("Could not send a message to {}: {}", self->options_.peer_for_log, e.what());
    }
  };
  async::spawn(executor_, task(shared_from_this(), connection, std::move(body)), std::move(name));
}

}  // namespace velkin::mcp::protocol
