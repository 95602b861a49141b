#pragma once
// The server side of the HTTP + server-sent events transport (protocol revision
// 2024-11-05), on a TCP listener of its own.
//
//   GET  <stream path>                      opens a session: 200 text/event-stream whose first
//                                           event is "endpoint" with data
//                                           "<message path>?sessionId=<id>"; the session's
//                                           replies follow as "message" events
//   POST <message path>?sessionId=<id>      one JSON-RPC message (or a batch); 202 Accepted,
//                                           the reply goes out on that session's stream
//
// Every request is checked before anything else, since any web page the user opens can
// make the browser talk to a port on the loopback address: the Host header must be
// "127.0.0.1:<port>" or "localhost:<port>" and there must be no Origin header (403
// otherwise; this guards against DNS rebinding and cross-site posts), and no CORS headers
// are ever sent. A POST must be `Content-Type: application/json` (415), its body at most
// `max_body_bytes` (413) and JSON-RPC (400), for a session that exists (404). A batch of
// more than 100 messages is refused the same way (400), and its session also gets the
// refusal as a JSON-RPC error -32600 with id null on its stream. Session ids are 128
// random bits; at most `max_sessions` streams are open at once: past that, a new stream
// closes the session that has gone longest without a POST, once that is
// `session_idle_age` or more by the timings' clock (503 when none has). Nothing a client
// sends stops the listener.
//
// No peer can hold the others out: a connection has `head_timeout` for its request head
// (from connecting, or from the previous answer), `body_timeout` more for its body and
// `answer_write_timeout` for its answer, then reads what the client still sends for up to
// `linger_timeout` before it closes. When `max_connections` connections are open besides
// the streams, a new one makes room: it closes one that has had its answer and lingers
// (the one lingering longest), else the one open longest.
//
// Each POST is handled in a task of its own on the worker pool (a batch's messages one
// after the other), so a slow handler holds up neither its session nor any other. Replies
// of one session go out in the order they are ready. A stream whose client reads nothing
// is closed once `max_queued_bytes` wait, and so is one whose batch's replies outgrow
// that (its handling stops there); the same goes for a session whose reply would take the
// replies held for all sessions together past `max_total_queued_bytes`. Memory a burst of
// large replies took is handed back to the system once they are sent.
//
// Thread-safe: `shutdown` may be called from any thread; it stops accepting, closes every
// stream and connection (a stream asked for meanwhile is closed too), and `wait_closed`
// returns once they are all gone and the port is free.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "mcp/protocol/jsonrpc.hpp"

namespace velkin::mcp::protocol {

// How long the listener waits on its clients, and the clock idle sessions are aged by.
// Tests give short deadlines, or long ones where only making room may let a client in.
struct SseServerTimings {
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  // An answer the client does not read.
  std::chrono::milliseconds answer_write_timeout = std::chrono::seconds(10);
  // After the answer that ends a connection: reading what the client still sends, so that
  // closing on unread bytes does not reset the connection and lose the answer.
  std::chrono::milliseconds linger_timeout = std::chrono::seconds(2);
  // An event the client does not take within this closes its stream, so that what it
  // holds of the replies' budget goes back to the others.
  std::chrono::milliseconds stream_write_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds session_idle_age = std::chrono::seconds(60);
  // Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

struct SseServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: one the system picks
  std::string stream_path = "/sse";
  std::string message_path = "/messages";
  std::size_t max_body_bytes = std::size_t{1} << 20;
  std::size_t max_sessions = 64;
  std::size_t max_queued_bytes = std::size_t{64} << 20;
  // Across all sessions: two sessions' worth, room for a large tool list on every stream.
  std::size_t max_total_queued_bytes = std::size_t{128} << 20;
  // Connections besides the open streams; also at most a quarter of the process's
  // descriptors, which the streams, our own client and the desktop share.
  std::size_t max_connections = 256;
  SseServerTimings timings;
};

namespace detail {
struct SseServerShared;
}

class SseServerTransport {
 public:
  // Handles one client message of a session; the reply text, or nothing.
  using MessageHandler = std::function<async::Task<std::optional<std::string>>(jsonrpc::Message)>;
  // Called once per opened stream: the handler of that session.
  using SessionFactory = std::function<MessageHandler()>;

  // Binds and listens before it returns, so a port that is taken is this call's error
  // (the system's text, "Address already in use"); then serves on `executor`.
  static tl::expected<std::shared_ptr<SseServerTransport>, std::string> listen(async::Executor executor,
                                                                               SseServerOptions options,
                                                                               SessionFactory sessions);
  ~SseServerTransport();  // shuts down
  SseServerTransport(const SseServerTransport&) = delete;
  SseServerTransport& operator=(const SseServerTransport&) = delete;

  std::uint16_t port() const;
  std::size_t session_count() const;

  // Puts `message` (one JSON-RPC message, a notification of the server's) on every open
  // stream as a "message" event, behind what each already has queued; returns how many.
  std::size_t broadcast(const std::string& message);

  void shutdown();
  async::Task<void> wait_closed();

 private:
  explicit SseServerTransport(std::shared_ptr<detail::SseServerShared> shared);
  std::shared_ptr<detail::SseServerShared> shared_;
};

// 128 random bits as 32 lower-case hex digits.
std::string random_session_id();

}  // namespace velkin::mcp::protocol
