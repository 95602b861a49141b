#pragma once
// An MCP client session: JSON-RPC 2.0 over the HTTP + server-sent events transport.
//
// `open` connects the event stream (GET, Accept: text/event-stream), waits for the
// "endpoint" event, runs the handshake (`initialize`, then `notifications/initialized`)
// and starts the session's loop, which reads the stream and routes responses to their
// requests. Requests are POSTed to the endpoint one message each; a response may arrive
// on the stream before the POST returns.
//
// Time limits: every wait (the stream's head, the endpoint event, each POST, each
// response) is bounded by `SessionOptions::timeout`. A request that runs out of time is
// cancelled with `notifications/cancelled` (never `initialize`) and fails with `Timeout`.
//
// When the stream breaks, every pending request fails at once with `Transport`; the loop
// opens the stream again (after 1 s or the server's `retry`, whichever is longer, sending
// Last-Event-Id when an id was seen), takes the new endpoint and repeats the handshake
// before any other message is sent. Requests made meanwhile wait for it (within their
// own time limit). `initialize_result` keeps the last handshake's result throughout.
// A request's time limit covers all of it: waiting for the session to be ready, the POST
// and the response.
//
// An endpoint naming another origin than the stream's is refused (open fails; after a
// reconnection the attempt counts as failed). Relative endpoints: data beginning with "?"
// keeps the stream's path; any other data is a path (a "/" put in front when missing,
// "//x" stays a path) that replaces the stream URL's path and query.
//
// Server-to-client requests are answered: `ping` with {}, anything else with -32601.
// Server notifications are dropped.
//
// Lifetime: the session is shared; when the last handle goes, its loop is stopped and the
// transport dropped (no waiting). `close` does the same and waits until the loop ended;
// afterwards every request fails with `Closed`. The runtime whose executor the session
// was opened on must outlive it. Thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "utils/json/value.hpp"

namespace velkin::mcp::protocol {

using json::Json;

struct SessionOptions {
  // The `params` of the initialize request: {protocolVersion, capabilities, clientInfo}.
  Json initialize_params;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // The least wait before the stream is opened again after it broke; a longer `retry`
  // announced by the server wins. Shortened only by tests.
  std::chrono::milliseconds reconnect_delay{std::chrono::seconds(1)};
};

// Why `open` failed: before the endpoint was known (Transport) or in the handshake.
struct OpenError {
  enum class Stage : std::uint8_t { Transport, Handshake };
  Stage stage;
  std::string description;  // "server answered 404 Not Found", "no endpoint event", ...
};

// Why a request failed; `description` is what callers put after their prefix.
struct RequestError {
  enum class Kind : std::uint8_t {
    Transport,  // the POST failed or the stream broke
    Server,     // a JSON-RPC error response; `code` holds its code
    Timeout,    // no response within the time limit (cancelled on the server)
    Invalid,    // a response that is not a JSON-RPC result or error
    Closed,     // the session was closed
  };
  Kind kind;
  std::int32_t code = 0;
  std::string description;  // e.g. "server error -32601: Method not found", "timed out after 30 s"
};

class ClientSession {
 public:
  // `url`: the event-stream address (absolute http/https).
  static async::Task<tl::expected<std::shared_ptr<ClientSession>, OpenError>> open(async::Executor executor,
                                                                                   std::string url,
                                                                                   SessionOptions options);
  virtual ~ClientSession() = default;

  const std::string& url() const { return url_; }
  // The server's InitializeResult of the last handshake, as it sent it.
  virtual std::optional<Json> initialize_result() const = 0;

  // Sends one request and waits for its result object (the "result" member, whole).
  // `params` absent: the request has no "params" member.
  virtual async::Task<tl::expected<Json, RequestError>> request(std::string method, std::optional<Json> params) = 0;
  // Sends one notification (no response is awaited beyond the POST's status).
  virtual async::Task<tl::expected<void, RequestError>> notify(std::string method, std::optional<Json> params) = 0;

  // Stops the loop and waits until it has ended. Idempotent.
  virtual async::Task<void> close() = 0;

 protected:
  explicit ClientSession(std::string url) : url_(std::move(url)) {}

 private:
  std::string url_;
};

}  // namespace velkin::mcp::protocol
