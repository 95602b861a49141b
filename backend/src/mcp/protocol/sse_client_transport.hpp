#pragma once
// The client side of MCP's HTTP + server-sent events transport (revision 2024-11-05).
//
// `start` opens the event stream (GET, Accept: text/event-stream), checks the answer (2xx,
// Content-Type text/event-stream) and reads up to the "endpoint" event, whose data names
// where messages go (resolve_endpoint, endpoint.hpp: another origin is refused). Each
// message is then one POST to that endpoint; a status outside 2xx fails it. Server
// messages arrive as "message" events on the stream; other events are ignored.
//
// Limits. Every wait is bounded by `timeout`: the stream's head, the endpoint event, each
// POST, each reconnection. One event (its data) holds at most `max_event_bytes`; a larger
// one breaks the stream. The stream's socket has TCP keep-alive, so a peer that vanished
// (a machine asleep, a network gone) ends the stream instead of leaving it open for ever.
//
// Broken streams. The stream counts as broken when it ends or fails, when a POST is
// answered 404 (the server no longer knows our session), or when the session abandons it
// (its requests go unanswered). Then `on_error` is reported and the transport tries once
// to open the stream again, after `reconnect_delay` or the server's `retry` interval
// (clamped to 1 s .. 5 min), whichever is longer, sending Last-Event-Id when an event id
// was seen. Success is `on_restored` with the next connection number (a new server
// session: it needs a new handshake); failure closes the transport (`on_close`, with both
// reasons). Bringing a failed server back later is the client manager's business.
//
// Lifetime: shared; its coroutines hold it while they run. The runtime whose executor it
// was created on must outlive it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "mcp/protocol/transport.hpp"
#include "utils/json/read.hpp"

namespace velkin::mcp::protocol {

// One event's data at most: the most a JSON-RPC message may hold (json::ReadLimits), so
// any reply our reader would take fits, a tools/list with every app's icon among them.
inline constexpr std::size_t kMaxEventBytes = json::ReadLimits{}.max_bytes;

struct SseClientOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // The least wait before the stream is opened again; a longer `retry` of the server wins.
  // Shortened only by tests.
  std::chrono::milliseconds reconnect_delay{std::chrono::seconds(1)};
  std::size_t max_event_bytes = kMaxEventBytes;
};

// The bounds of a server's `retry` interval.
inline constexpr std::chrono::milliseconds kMinRetry{std::chrono::seconds(1)};
inline constexpr std::chrono::milliseconds kMaxRetry{std::chrono::minutes(5)};

// How long to wait before opening a broken stream again: `least`, or the server's `retry`
// clamped to [kMinRetry, kMaxRetry] when that is longer.
std::chrono::milliseconds reconnect_wait(std::chrono::milliseconds least, std::optional<std::chrono::milliseconds> retry);

// `url`: the event-stream address (absolute http/https, checked by the caller).
std::shared_ptr<Transport> make_sse_client_transport(async::Executor executor, std::string url,
                                                     SseClientOptions options);

}  // namespace velkin::mcp::protocol
