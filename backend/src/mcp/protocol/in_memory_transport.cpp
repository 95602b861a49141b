/*
 * Passes messages between two linked ends: `send` records the text and hands it to the peer's
 * `receive`, which parses it later on the peer's own strand. Each end guards its state with its
 * own mutex and releases it before calling the peer or a handler. Queued messages carry the
 * connection number they arrived under and are dropped if that connection has since broken. An end
 * carries nothing until `start` or `restore` has marked it alive.
 */
#include "mcp/protocol/in_memory_transport.hpp"

#include <boost/asio/post.hpp>

namespace velkin::mcp::protocol {

std::pair<std::shared_ptr<InMemoryTransport>, std::shared_ptr<InMemoryTransport>> InMemoryTransport::create_pair(
    async::Executor executor) {
  auto a = std::make_shared<InMemoryTransport>(executor);
  auto b = std::make_shared<InMemoryTransport>(executor);
  // Each end refers to the other weakly, so the caller's two pointers alone decide how long the
  // ends live.
  a->peer_ = b;
  b->peer_ = a;
  return {std::move(a), std::move(b)};
}

InMemoryTransport::InMemoryTransport(async::Executor executor) : strand_(boost::asio::make_strand(executor)) {}

void InMemoryTransport::post(std::function<void()> f) {
  // `self` keeps the transport alive until `f` has run, which is why the lambdas passed in may
  // capture a bare `this`. The object must already be owned by a shared_ptr.
  boost::asio::post(strand_, [self = shared_from_this(), f = std::move(f)] { f(); });
}

async::Task<tl::expected<void, std::string>> InMemoryTransport::start() {
  std::lock_guard lock(mutex_);
  if (!start_failure_.empty()) co_return tl::unexpected(start_failure_);
  if (closed_) co_return tl::unexpected(std::string("transport closed"));
  alive_ = true;
  // JsonRpcSession::start assumes the same number, 1, for the first connection.
  connection_ = 1;
  co_return tl::expected<void, std::string>{};
}

async::Task<tl::expected<void, SendError>> InMemoryTransport::send(std::string message, std::uint64_t connection,
                                                                   std::chrono::milliseconds) {
  std::shared_ptr<InMemoryTransport> peer;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return tl::unexpected(SendError{SendError::Kind::Closed, "transport closed"});
    if (!alive_ || connection != connection_) {
      co_return tl::unexpected(SendError{SendError::Kind::Interrupted, "the connection is interrupted"});
    }
    // Recorded before the peer is looked up, so a message to a vanished peer still appears in
    // `sent()`.
    sent_.push_back(message);
    peer = peer_.lock();
  }
  if (!peer) co_return tl::unexpected(SendError{SendError::Kind::Failed, "the peer is gone"});
  // Called with this end's mutex released; two ends sending to each other would otherwise lock the
  // two mutexes in opposite orders and could deadlock.
  peer->receive(std::move(message));
  co_return tl::expected<void, SendError>{};
}

void InMemoryTransport::receive(std::string message) {
  std::uint64_t connection = 0;
  {
    std::lock_guard lock(mutex_);
    // The sender still sees success. `deaf_` is tested only here, so a message already queued when
    // `deafen` is called is delivered.
    if (closed_ || !alive_ || deaf_) return;
    connection = connection_;
  }
  post([this, connection, message = std::move(message)] {
    {
      // Lost when the connection broke before the message was delivered.
      std::lock_guard lock(mutex_);
      // A message queued on connection 1 is dropped if `restore` has opened connection 2 by now.
      if (closed_ || !alive_ || connection != connection_) return;
    }
    for (auto& parsed : jsonrpc::parse(message)) {
      if (handlers_.on_message) handlers_.on_message(std::move(parsed));
    }
  });
}

void InMemoryTransport::abandon_connection(std::uint64_t connection, std::string why) {
  {
    std::lock_guard lock(mutex_);
    // Recorded even when the number is stale or the end is closed; only the interruption depends
    // on those.
    abandoned_.push_back(why);
    if (closed_ || !alive_ || connection != connection_) return;
  }
  interrupt(std::move(why));
}

void InMemoryTransport::interrupt(std::string why) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !alive_) return;
    alive_ = false;
  }
  post([this, why = std::move(why)] {
    if (handlers_.on_error) handlers_.on_error(why);
  });
}

void InMemoryTransport::restore() {
  std::uint64_t connection = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    alive_ = true;
    // After `start` the first restore yields 2; the number rises even if nothing was interrupted
    // before.
    connection = ++connection_;
  }
  post([this, connection] {
    if (handlers_.on_restored) handlers_.on_restored(connection);
  });
}

void InMemoryTransport::give_up(std::string why) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    alive_ = false;
  }
  post([this, why = std::move(why)] {
    if (handlers_.on_close) handlers_.on_close(why);
  });
}

void InMemoryTransport::deafen(bool deaf) {
  std::lock_guard lock(mutex_);
  deaf_ = deaf;
}

void InMemoryTransport::fail_start(std::string why) {
  std::lock_guard lock(mutex_);
  start_failure_ = std::move(why);
}

// Unlike `give_up`, this does not call `on_close`: the side that closes already knows.
void InMemoryTransport::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  alive_ = false;
}

async::Task<void> InMemoryTransport::wait_closed() { co_return; }

std::vector<std::string> InMemoryTransport::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

std::vector<std::string> InMemoryTransport::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool InMemoryTransport::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace velkin::mcp::protocol
