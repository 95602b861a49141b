#pragma once
// A Node peer for network tests: `node <fixture script> <args>` as a child process, on a
// port of its own choosing on 127.0.0.1.
//
// The scripts live in backend/tests/fixtures/mcp (see the CLI at the top of each); they
// print "listening <port>" on stdout once they accept connections. The constructor waits
// for that line (a generous guard against hangs, not a timing) and throws
// std::runtime_error when the peer cannot start. The destructor kills the process and
// reaps it. node is found through PATH; the child's stderr is the test's.
//
// Tests that need the peers start with VELKIN_SKIP_WITHOUT_NODE_PEERS(): when the
// fixture's node_modules is missing (tests run by hand before `make test-peers`), the
// test is skipped with a message saying so.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace velkin::testing {

// Why the peers cannot run ("... run `make test-peers`"), or nullopt when they can.
std::optional<std::string> node_peers_missing();

class NodePeer {
 public:
  NodePeer(std::string script, std::vector<std::string> args = {});
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string url(std::string_view path) const;

  // Sends `sig` to the peer's process: SIGSTOP freezes it (its sockets stay open, the
  // kernel still accepts connections: a half-open peer), SIGCONT wakes it.
  void signal(int sig) const;

  // A plain HTTP/1.0 exchange with the peer, for its /control routes; the response body.
  // Throws std::runtime_error unless the status is 2xx.
  std::string http(std::string_view method, std::string_view path, std::string_view body = {}) const;

 private:
  void stop();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

// Runs `node <fixture script> <args>` to its end (killed after a generous guard) and
// returns what it printed on stdout; throws std::runtime_error when it exits non-zero.
std::string run_node_script(const std::string& script, const std::vector<std::string>& args);

}  // namespace velkin::testing

#define VELKIN_SKIP_WITHOUT_NODE_PEERS()                                 \
  do {                                                                   \
    if (auto velkin_missing_ = ::velkin::testing::node_peers_missing()) { \
      GTEST_SKIP() << *velkin_missing_;                                  \
    }                                                                    \
  } while (false)
