#pragma once
// A JSON-RPC 2.0 session over a transport: the half of the protocol that client and server
// share. It numbers and sends requests, routes each answer to its request, bounds every
// request by a time limit, cancels what ran out of time, answers the peer's requests and
// follows the transport's connection.
//
// Requests. `request` waits until the session is ready (see below), registers the request
// before sending it (an answer may arrive before `send` returns), and waits for the
// answer. Its time limit covers all of that. A request that runs out of time is cancelled
// on the peer with "notifications/cancelled" (unless its caller asked otherwise) and fails
// with `Timeout`.
//
// A request whose message never reached the peer (its connection was gone, or the server
// answered that it no longer knows our session) goes out again once the connection is
// restored, within its time limit; one that did reach it is never sent twice.
//
// Readiness. The session carries the caller's requests only while it is ready: the role
// on top (the MCP client's handshake, client_session.hpp) calls `set_ready` once its
// handshake on the current connection is done, and sends its own handshake with
// `request_on` / `notify_on` meanwhile. When the connection breaks, every request waiting
// for an answer fails at once with `Transport`, and the session is not ready until the role
// has shaken hands again on the restored connection (`Hooks::restored`).
//
// Dead peers. A peer whose connection looks open but that answers nothing (half-open TCP,
// a frozen process) is recognised by its silence: after `max_silent_timeouts` requests in a
// row ran out of time with nothing at all received meanwhile, the connection is abandoned
// (Transport::abandon_connection) and treated as broken.
//
// End. The session ends when its owner closes it (`stop` / `close`: everything fails with
// `Closed`) or when it is lost: the transport could not restore the connection, or the
// role gave up (`lose`). Then everything fails with `Transport` and the loss's reason, and
// `Hooks::lost` is called once.
//
// The peer's requests are answered by the request handler, each in a task of its own (by
// default `ping` with {} and anything else with -32601 Method not found); notifications
// go to `Hooks::notified`; invalid messages are logged and dropped, failing the request
// they answer when they name one of our ids.
//
// Thread-safe. Hooks and the handler run on the transport's strand or a worker and must
// not block. The session is shared: whoever runs a request holds it; the transport's
// handlers hold it weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "mcp/protocol/detail/event.hpp"
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/protocol/transport.hpp"
#include "utils/json/value.hpp"

namespace velkin::mcp::protocol {

using json::Json;

// Why a request failed; `description` is what callers put after their prefix.
struct RequestError {
  enum class Kind : std::uint8_t {
    Transport,  // the message could not be sent, the connection broke, or the session was lost
    Server,     // a JSON-RPC error response; `code` holds its code
    Timeout,    // no answer within the time limit (cancelled on the peer)
    Invalid,    // an answer that is not a JSON-RPC result or error, or not an object
    Closed,     // the session was closed by its owner
  };
  Kind kind;
  std::int32_t code = 0;
  std::string description;  // e.g. "server error -32601: Method not found", "timed out after 30 s"
};

// "30 s", "1500 ms".
std::string describe_duration(std::chrono::milliseconds d);
// What is left until `deadline`, rounded up; zero once it has passed.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline);

class JsonRpcSession : public std::enable_shared_from_this<JsonRpcSession> {
 public:
  struct Options {
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Unanswered requests in a row, with nothing received meanwhile, that make the
    // connection count as broken; 0: never.
    std::size_t max_silent_timeouts = 3;
    std::string peer_for_log;  // how log lines name the peer (a redacted address)
  };

  struct Hooks {
    // A new connection is up; the role shakes hands on it, then calls `set_ready`.
    std::function<void(std::uint64_t connection)> restored;
    // The session ended for good, not by its owner.
    std::function<void(const std::string& why)> lost;
    // A notification of the peer's, in arrival order; without this hook they are dropped.
    std::function<void(const jsonrpc::Notification&)> notified;
  };

  using Outcome = tl::expected<Json, RequestError>;
  // Answers one request of the peer: its result object, or the error to send back.
  using RequestHandler = std::function<async::Task<tl::expected<Json, jsonrpc::ErrorObject>>(jsonrpc::Request)>;

  // Takes over `transport` (not started yet) and sets its handlers. `handler` empty: the
  // default one.
  static std::shared_ptr<JsonRpcSession> create(async::Executor executor, std::shared_ptr<Transport> transport,
                                                Options options, Hooks hooks = {}, RequestHandler handler = {});
  ~JsonRpcSession();

  // Starts the transport: connection 1 is up (not ready yet). The error is the
  // transport's description.
  async::Task<tl::expected<void, std::string>> start();

  // The caller's request: waits until ready (within the time limit), then as described.
  // `params` absent: the message has no "params" member.
  async::Task<Outcome> request(std::string method, std::optional<Json> params);
  async::Task<tl::expected<void, RequestError>> notify(std::string method, std::optional<Json> params);

  // The role's own messages on `connection`, ready or not (a handshake).
  async::Task<Outcome> request_on(std::uint64_t connection, std::string method, std::optional<Json> params,
                                  bool cancel_on_timeout);
  async::Task<tl::expected<void, RequestError>> notify_on(std::uint64_t connection, std::string method,
                                                          std::optional<Json> params);

  // The current connection (1 once started).
  std::uint64_t connection() const;
  // Ready on `connection`; false (and nothing changes) when that connection is gone.
  bool set_ready(std::uint64_t connection);
  // The session cannot go on (a handshake on a restored connection failed): it is lost.
  void lose(std::string why);
  // Ended, by its owner or lost.
  bool ended() const;

  // Closes without waiting: everything pending fails with `Closed`. Idempotent.
  void stop();
  // Stops and waits until the transport's coroutines have ended.
  async::Task<void> close();

  const Options& options() const { return options_; }

 private:
  struct Pending {
    detail::Event done;
    std::optional<Outcome> outcome;  // under mutex_
  };
  enum class End : std::uint8_t { None, Closed, Lost };

  JsonRpcSession(async::Executor executor, std::shared_ptr<Transport> transport, Options options, Hooks hooks,
                 RequestHandler handler);

  // Transport handlers, on its strand.
  void on_message(jsonrpc::Parsed parsed);
  void on_error(const std::string& why);
  void on_restored(std::uint64_t connection);
  void on_close(const std::string& why);

  async::Task<tl::expected<std::uint64_t, RequestError>> acquire_ready(std::chrono::steady_clock::time_point deadline);
  // `undelivered`: set when the message never reached the peer (its connection was gone).
  async::Task<Outcome> exchange(std::uint64_t connection, std::string_view method, const std::optional<Json>& params,
                                std::chrono::steady_clock::time_point deadline, bool cancel_on_timeout,
                                bool* undelivered = nullptr);
  async::Task<tl::expected<void, RequestError>> deliver(std::uint64_t connection, std::string body,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        bool* interrupted = nullptr);
  // The connection broke: what is pending fails, nothing is ready. With `connection`, only
  // when that is still the current one.
  void interrupt(std::optional<std::uint64_t> connection, const std::string& why);
  void answer(jsonrpc::Request request, std::uint64_t connection);
  void fire(std::uint64_t connection, std::string body, std::string name);
  void send_cancel(std::uint64_t connection, std::int64_t id);
  void note_silent_timeout(std::uint64_t connection);
  void settle(std::int64_t id, Outcome outcome);
  // Under mutex_: marks every unanswered request; the caller sets their events unlocked.
  std::vector<std::shared_ptr<Pending>> settle_all_locked(const RequestError& outcome);
  RequestError ended_error_locked() const;
  RequestError timed_out() const;

  const async::Executor executor_;
  const std::shared_ptr<Transport> transport_;
  const Options options_;
  const Hooks hooks_;
  const RequestHandler handler_;
  detail::Event ready_event_;  // set while ready or ended

  mutable std::mutex mutex_;  // everything below; never held across a co_await
  std::uint64_t connection_ = 0;
  bool alive_ = false;  // the current connection is up
  bool ready_ = false;  // the role has shaken hands on it
  End end_ = End::None;
  std::string end_reason_;
  std::string last_break_ = "the connection is not open";
  std::size_t silent_timeouts_ = 0;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
};

}  // namespace velkin::mcp::protocol
