#pragma once
// Two transports linked in memory: what one end sends, the other receives, parsed as a
// real transport would deliver it (jsonrpc::parse, with its limits). For tests of sessions
// and roles without a network, and for wiring a client to a server in one process.
//
// Each end numbers its connections like any transport. The controls below play what a
// network does to a connection, on one end: `interrupt` breaks it (the end reports
// `on_error`; what either side sends meanwhile is lost), `restore` opens the next one
// (`on_restored`), `give_up` closes the end for good (`on_close`), `deafen` swallows what
// the peer sends without breaking anything (a half-open connection). `abandon_connection`
// (asked by the end's session) is recorded and interrupts the end.
//
// Deliveries and handler calls run on each end's own strand, in order. Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>

#include "async/runtime.hpp"
#include "mcp/protocol/transport.hpp"

namespace velkin::mcp::protocol {

class InMemoryTransport final : public Transport, public std::enable_shared_from_this<InMemoryTransport> {
 public:
  static std::pair<std::shared_ptr<InMemoryTransport>, std::shared_ptr<InMemoryTransport>> create_pair(
      async::Executor executor);

  explicit InMemoryTransport(async::Executor executor);

  async::Task<tl::expected<void, std::string>> start() override;
  async::Task<tl::expected<void, SendError>> send(std::string message, std::uint64_t connection,
                                                  std::chrono::milliseconds timeout) override;
  void abandon_connection(std::uint64_t connection, std::string why) override;
  void close() override;
  async::Task<void> wait_closed() override;

  // --- the network's doings, on this end ---------------------------------------------
  void interrupt(std::string why);
  void restore();
  void give_up(std::string why);
  void deafen(bool deaf);
  // `start` fails with `why` (set before it runs).
  void fail_start(std::string why);

  // What this end's session abandoned, in order.
  std::vector<std::string> abandoned() const;
  // Messages this end has sent, as written.
  std::vector<std::string> sent() const;
  bool closed() const;

 private:
  void receive(std::string message);
  void post(std::function<void()> f);

  boost::asio::strand<async::Executor> strand_;
  std::weak_ptr<InMemoryTransport> peer_;

  mutable std::mutex mutex_;
  bool alive_ = false;
  bool closed_ = false;
  bool deaf_ = false;
  std::uint64_t connection_ = 0;
  std::string start_failure_;
  std::vector<std::string> abandoned_;
  std::vector<std::string> sent_;
};

}  // namespace velkin::mcp::protocol
