#pragma once
// A scripted HTTP peer for the client's tests: a listening socket on 127.0.0.1 (an
// ephemeral port) and one thread that accepts connections one after the other and runs a
// script on each. Plain blocking POSIX sockets (and OpenSSL for TLS) on purpose, so the
// peer shares no code with the client it tests. Every read is bounded by a receive
// timeout, so a broken test fails instead of hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkin::net::test {

inline constexpr std::chrono::seconds kPeerGuard{10};

// Opened by one thread, waited for by another; the wait gives up after the guard.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPeerGuard, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One accepted connection, as a script sees it.
class Peer {
 public:
  Peer(int fd, SSL* ssl, std::function<void(const std::string&)> record)
      : fd_(fd), ssl_(ssl), record_(std::move(record)) {}

  // The request head and its Content-Length body, recorded in the server; empty when the
  // client closed first.
  std::string read_request() {
    std::string in;
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(in)) return {};
    }
    std::size_t length = 0;
    const std::string head = lower(in.substr(0, end));
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 17));
    }
    while (in.size() < end + 4 + length) {
      if (!read_more(in)) return {};
    }
    record_(in);
    return in;
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                     : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Ends TLS properly (close_notify); plain connections just close after the script.
  void shutdown_tls() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }

  // Reads until the client closes the connection; false when the guard ran out first.
  bool wait_closed() {
    std::string sink;
    while (read_more(sink)) sink.clear();
    return !timed_out_;
  }

 private:
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  bool read_more(std::string& into) {
    char buf[4096];
    const long n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      return false;
    }
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  SSL* ssl_;
  std::function<void(const std::string&)> record_;
  bool timed_out_ = false;
};

class ScriptServer {
 public:
  using Script = std::function<void(Peer&)>;

  // `tls`: a server context (certificate and key loaded); nullptr for plain HTTP.
  explicit ScriptServer(Script script, int connections = 1, SSL_CTX* tls = nullptr)
      : script_(std::move(script)), remaining_(connections), tls_(tls) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listener_);
      throw std::runtime_error("listen failed");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~ScriptServer() {
    join();
    ::close(listener_);
  }

  // Waits until every script has run. A connection the test never made would keep
  // accept() waiting, so the server makes it itself (and runs no script on it).
  void join() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    for (int i = 0; i < pending(); ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::close(fd);
    }
    thread_.join();
  }

  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return std::string(tls_ != nullptr ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
           std::string(path);
  }

  // Requests read by scripts so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The TLS server name of each handshake ("" without one).
  std::vector<std::string> server_names() const {
    std::lock_guard lock(mutex_);
    return server_names_;
  }

  // A script that reads the request, writes `response` and closes.
  static Script answer(std::string response) {
    return [response](Peer& peer) {
      if (!peer.read_request().empty()) peer.write(response);
    };
  }

 private:
  int pending() {
    std::lock_guard lock(mutex_);
    return remaining_;
  }

  void run() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (remaining_ == 0) return;
      }
      const int fd = ::accept(listener_, nullptr, nullptr);
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        --remaining_;
        stopping = stopping_;
      }
      if (fd < 0) continue;
      timeval guard{static_cast<time_t>(kPeerGuard.count()), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
      if (!stopping) serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      const bool ok = SSL_accept(ssl) == 1;
      const char* name = ok ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
      {
        std::lock_guard lock(mutex_);
        server_names_.emplace_back(name != nullptr ? name : "");
      }
      if (!ok) {
        ERR_clear_error();
        SSL_free(ssl);
        return;
      }
    }
    Peer peer(fd, ssl, [this](const std::string& request) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    });
    script_(peer);
    if (ssl != nullptr) SSL_free(ssl);  // no close_notify: scripts send one when they mean to
  }

  Script script_;
  int remaining_;
  SSL_CTX* tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::vector<std::string> server_names_;
  std::thread thread_;
};

}  // namespace velkin::net::test
