/*
 * Starts Node scripts as child processes with their standard output on a pipe, and talks to a
 * running one over loopback. NodePeer's constructor spawns the script and reads its first line to
 * learn the port; after that `url`, `http` and `signal` work from the stored port and pid, and
 * `stop` releases the process and the pipe. `run_node_script` is the one-shot form: it collects
 * the output up to end of file, then reaps the child and checks how it ended.
 */
#include "support/node_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace velkin::testing {
namespace {

// Only catches a peer that will never start: on a machine loaded past its cores node can
// take tens of seconds.
constexpr auto kStartGuard = std::chrono::seconds(60);
constexpr int kHttpGuardSeconds = 10;

std::filesystem::path fixtures() { return VELKIN_MCP_FIXTURES; }

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

// Looks just for the SDK's directory under the fixtures' node_modules; whether node itself can be
// found shows up later, when a peer is spawned.
std::optional<std::string> node_peers_missing() {
  if (!std::filesystem::exists(fixtures() / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    return "the MCP test peers are not installed (" + (fixtures() / "node_modules").string() +
           " is missing); run `make test-peers`";
  }
  return std::nullopt;
}

NodePeer::NodePeer(std::string script, std::vector<std::string> args) {
  int pipe_fds[2];
  // Both ends are close-on-exec, so the child keeps no stray copy of the pipe. The dup2 action
  // below makes its descriptor 1 without that flag, so standard output survives the exec.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe2");
  std::vector<std::string> argv_strings{"node", (fixtures() / script).string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // These pointers lead into argv_strings, which must not grow or go away before the spawn call
  // returns.
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, the child's exit shows up as end of file on the read end
  // instead of a wait that lasts until the guard runs out.
  close(pipe_fds[1]);
  stdout_fd_ = pipe_fds[0];
  // posix_spawnp returns its error code, while `fail` reads errno, hence the copy. The pipe is
  // closed by hand because a constructor that throws never gets its destructor run.
  if (rc != 0) {
    close(stdout_fd_);
    errno = rc;
    fail("cannot start node");
  }

  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kStartGuard;
  // The line may arrive in pieces, so chunks are gathered until a newline is seen. Each poll gets
  // just the time left to the one deadline, which bounds the whole wait and not a single read; a
  // timeout (poll gives 0) and end of file (read gives 0) both end in the throw.
  while (out.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_fd_, POLLIN, 0};
    char buf[256];
    ssize_t n = 0;
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
        (n = read(stdout_fd_, buf, sizeof buf)) <= 0) {
      stop();
      throw std::runtime_error("node " + script + " did not say it was listening; it printed: " + out);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  // "listening " is 10 characters long, so "listening 4123" is parsed from the "4" and gives 4123.
  // atoi gives 0 when no digits follow, which is rejected like a wrong prefix.
  if (out.rfind("listening ", 0) != 0 || (port_ = std::atoi(out.c_str() + 10)) <= 0) {
    stop();
    throw std::runtime_error("node " + script + " printed an unexpected first line: " + out);
  }
}

NodePeer::~NodePeer() { stop(); }

// Can be called repeatedly: pid and descriptor go back to -1 once released. SIGKILL also ends a
// peer that `signal` has frozen with SIGSTOP, so the waitpid that follows does not hang on it.
void NodePeer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

void NodePeer::signal(int sig) const {
  if (pid_ > 0 && kill(pid_, sig) != 0) fail("kill");
}

std::string NodePeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string NodePeer::http(std::string_view method, std::string_view path, std::string_view body) const {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  // The limit applies to a single send or receive that makes no progress, not to the exchange as a
  // whole.
  timeval guard{kHttpGuardSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    fail("connect to the peer");
  }
  // HTTP/1.0 without keep-alive makes the server close the connection after its answer, and the
  // receive loop below takes that close as the end of the response.
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                        std::to_string(port_) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  // send may take just part of the request, so the rest is offered again. MSG_NOSIGNAL turns a
  // closed connection into an error here instead of a SIGPIPE that would kill the test process.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      fail("send to the peer");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) != 0;) {
    if (n < 0) {
      close(fd);
      fail("read from the peer");
    }
    response.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  const auto head_end = response.find("\r\n\r\n");
  const auto space = response.find(' ');
  // The status code follows the first space: in "HTTP/1.1 204 No Content" the character after it
  // is '2', so the call succeeds, while a 404 throws.
  if (head_end == std::string::npos || space == std::string::npos || response[space + 1] != '2') {
    throw std::runtime_error(std::string(method) + " " + std::string(path) + " failed: " + response.substr(0, 200));
  }
  return response.substr(head_end + 4);
}

std::string run_node_script(const std::string& script, const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe2");
  // The `timeout` program is the direct child and kills node after 60 seconds, which also ends the
  // read loop below, so no deadline is needed in this function.
  std::vector<std::string> argv_strings{"timeout", "-s", "KILL", "60", "node", (fixtures() / script).string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    errno = rc;
    fail("cannot start node");
  }
  std::string out;
  char buf[4096];
  // The pipe is drained before waitpid: a script that prints more than the pipe holds would block
  // on its write, and waiting for its exit first would never end.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as a failure as well as a non-zero exit code; the message carries the
  // raw wait status, not the exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("node " + script + " failed (status " + std::to_string(status) + "); it printed: " + out);
  }
  return out;
}

}  // namespace velkin::testing
