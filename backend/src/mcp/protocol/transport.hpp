#pragma once
// How JSON-RPC messages travel between two peers. The transport frames and carries them;
// the session (session.hpp) gives them meaning: ids, answers, time limits.
//
// A transport is started once and then sends one message per `send`. It reports through
// its handlers what the peer sent and what became of the connection:
//   on_message   each message the peer sent, parsed (jsonrpc::parse: size and depth
//                limits, JSON-RPC shape), or why it was refused; in arrival order;
//   on_error     the connection broke: whatever was in flight is lost, and with it the
//                peer's session state. A transport that restores connections (the SSE
//                client) then tries to, and reports either `on_restored` or `on_close`;
//   on_restored  a new connection is up, with its number; nothing has been sent on it;
//   on_close     the transport closed itself for good (the connection could not be
//                restored). Not called when its owner closes it.
// Handlers are set before `start`, called one at a time on the transport's own strand,
// and must not block.
//
// Connections are numbered from 1 (the one `start` opens); each restoration opens the
// next. A message is sent only on the connection it was meant for, so nothing written for
// a peer session that is gone reaches its successor before a new handshake.
//
// Thread-safe. `close` may be called from any thread, also from a handler; `wait_closed`
// returns once the transport's own coroutines have ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "mcp/protocol/jsonrpc.hpp"

namespace velkin::mcp::protocol {

struct SendError {
  enum class Kind : std::uint8_t {
    Failed,       // the peer refused the message, or the connection broke while sending
    Timeout,      // not delivered within the time given
    Interrupted,  // the connection it was meant for is gone
    Closed,       // the transport is closed
  };
  Kind kind;
  std::string description;
};

class Transport {
 public:
  struct Handlers {
    std::function<void(jsonrpc::Parsed)> on_message;
    std::function<void(const std::string& why)> on_error;
    std::function<void(std::uint64_t connection)> on_restored;
    std::function<void(const std::string& why)> on_close;
  };

  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Before `start`; not thread-safe with respect to the handlers' calls.
  void set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }

  // Opens connection 1. The error is a description ("server answered 404 Not Found").
  virtual async::Task<tl::expected<void, std::string>> start() = 0;

  // Sends one message (the JSON text) on `connection`, within `timeout`.
  virtual async::Task<tl::expected<void, SendError>> send(std::string message, std::uint64_t connection,
                                                          std::chrono::milliseconds timeout) = 0;

  // The peer seems gone although `connection` still looks open (requests go unanswered):
  // treat it as broken, as if the peer had dropped it. Nothing happens when that
  // connection is no longer the current one.
  virtual void abandon_connection(std::uint64_t connection, std::string why) = 0;

  // Closes without waiting; idempotent.
  virtual void close() = 0;
  virtual async::Task<void> wait_closed() = 0;

 protected:
  Transport() = default;
  Handlers handlers_;
};

}  // namespace velkin::mcp::protocol
