#pragma once
// An MCP client session: the client role over a JSON-RPC session (session.hpp) over a
// transport (transport.hpp), by default the HTTP + server-sent events one
// (sse_client_transport.hpp).
//
// `open` starts the transport, runs the handshake (`initialize`, then
// `notifications/initialized`) and returns the session ready for requests. Every wait is
// bounded by `SessionOptions::timeout`: the stream's head, the endpoint event, each POST,
// each request (see session.hpp for what a request's time limit covers and for the
// cancellation of requests that ran out of time; `initialize` is never cancelled).
//
// When the connection breaks, every pending request fails at once with `Transport`, and
// the transport opens a new one once (sse_client_transport.hpp). On the new connection the
// handshake runs again before any other message is sent; requests made meanwhile wait for
// it within their own time limit. `initialize_result` keeps the last handshake's result.
// When the connection cannot be restored (or the new handshake fails), or the peer stays
// silent until the connection is abandoned and that restoration fails, the session is
// lost: `initialize_result` is empty from then on (the session is no longer connected),
// every request fails at once with `Transport` and the reason, and `on_lost` is called
// once with it.
//
// Server-to-client requests are answered: `ping` with {}, anything else with -32601.
// Of the server's notifications only "notifications/tools/list_changed" is acted on
// (`on_tools_changed`); the others are dropped.
//
// Lifetime: the session is shared; when the last handle goes, it is closed without
// waiting. `close` does the same and waits until the transport's coroutines have ended;
// afterwards every request fails with `Closed`. The runtime whose executor the session
// was opened on must outlive it. Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "mcp/protocol/session.hpp"
#include "mcp/protocol/transport.hpp"
#include "utils/json/value.hpp"

namespace velkin::mcp::protocol {

using json::Json;

struct SessionOptions {
  // The `params` of the initialize request: {protocolVersion, capabilities, clientInfo}.
  Json initialize_params;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // The least wait before a broken stream is opened again; a longer `retry` announced by
  // the server wins. Shortened only by tests.
  std::chrono::milliseconds reconnect_delay{std::chrono::seconds(1)};
  // Unanswered requests in a row (nothing received meanwhile) after which the connection
  // counts as broken.
  std::size_t max_silent_timeouts = 3;
  // Called once, on a transport or worker thread, when the session is lost (never after
  // `close`). Must not block; must not own the session.
  std::function<void(const std::string& why)> on_lost;
  // Called on a transport thread each time the server sends
  // "notifications/tools/list_changed", from the handshake on. Must not block; must not
  // own the session.
  std::function<void()> on_tools_changed;
};

// Why `open` failed: before the endpoint was known (Transport) or in the handshake.
struct OpenError {
  enum class Stage : std::uint8_t { Transport, Handshake };
  Stage stage;
  std::string description;  // "server answered 404 Not Found", "no endpoint event", ...
};

class ClientSession {
 public:
  using OpenResult = tl::expected<std::shared_ptr<ClientSession>, OpenError>;

  // `url`: the event-stream address (absolute http/https).
  static async::Task<OpenResult> open(async::Executor executor, std::string url, SessionOptions options);
  // Over a transport of the caller's (not started yet); `url` names the peer.
  static async::Task<OpenResult> open_over(async::Executor executor, std::shared_ptr<Transport> transport,
                                           std::string url, SessionOptions options);
  virtual ~ClientSession() = default;

  const std::string& url() const { return url_; }
  // The server's InitializeResult of the last handshake, as it sent it; empty once the
  // session is lost.
  virtual std::optional<Json> initialize_result() const = 0;
  // Whether `initialize_result` has one, without copying it: snapshots of every server ask
  // this for each of them.
  virtual bool is_initialized() const { return initialize_result().has_value(); }

  // Sends one request and waits for its result object (the "result" member, whole).
  // `params` absent: the request has no "params" member.
  virtual async::Task<tl::expected<Json, RequestError>> request(std::string method, std::optional<Json> params) = 0;
  // Sends one notification (no response is awaited beyond the transport's delivery).
  virtual async::Task<tl::expected<void, RequestError>> notify(std::string method, std::optional<Json> params) = 0;

  // Closes and waits until the transport's coroutines have ended. Idempotent.
  virtual async::Task<void> close() = 0;

 protected:
  explicit ClientSession(std::string url) : url_(std::move(url)) {}

 private:
  std::string url_;
};

}  // namespace velkin::mcp::protocol
