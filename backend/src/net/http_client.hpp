#pragma once
// An HTTP/1.1 client on Boost.Beast: plain TCP or TLS (OpenSSL, the system's trust store,
// peer certificate and host name verified; never switched off).
//
// Each request opens its own connection (no pooling: MCP sessions and model requests are
// few and long). Every address the resolver returns is tried in turn until one connects.
// Every wait is bounded by the `timeout` given to the call; a call whose coroutine is
// cancelled (with_timeout, a closing session) stops at once and fails with `Cancelled`.
//
// Thread-safe: one client may serve any number of concurrent calls from any thread.
// Calls resume the caller on its own executor. A call that fails leaves nothing behind
// but a connection already closed; one that timed out or was cancelled answers at once,
// even while a name lookup (which cannot be interrupted) is still running.
//
// The request goes out as given plus Host, User-Agent (unless the caller set one) and
// Content-Length (when there is a body, or the method is POST, PUT or PATCH); a
// Host, Content-Length or Transfer-Encoding of the caller's is left out. A method that
// is no HTTP token, or a header holding a line break, fails with `Protocol` before
// anything is sent. User info in the URL is never sent. Interim 1xx answers (101 aside)
// are skipped. No proxies, no redirects followed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "async/runtime.hpp"

namespace velkin::net {

inline constexpr std::string_view kLogTarget = "velkin_lib::net";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpError {
  enum class Kind : std::uint8_t {
    InvalidUrl,   // not an absolute http(s) URL
    Resolve,      // the host name did not resolve
    Connect,      // no address accepted the connection
    Tls,          // handshake or certificate verification failed
    Timeout,      // a wait passed the call's time limit
    Io,           // the connection broke while sending or receiving
    Protocol,     // the peer's answer is not valid HTTP, or too large
    Cancelled,    // the calling coroutine was cancelled
  };
  Kind kind;
  std::string message;  // human-readable, already names the host and port where useful

  std::string to_string() const { return message; }
};

template <class T>
using HttpResult = tl::expected<T, HttpError>;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  Headers headers;  // sent as given; Host, Content-Length and User-Agent are added
  std::string body;
};

struct Response {
  unsigned status = 0;
  Headers headers;
  std::string body;

  // First header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A response whose body is read as it arrives (an event stream). Returned once the status
// line and headers are in; the body may be chunked, sized or delimited by the connection's
// end, and has no size limit (a reader bounds what it keeps). Its connection has TCP
// keep-alive (probes after 30 s idle, every 10 s, 3 unanswered end it), so a peer that
// vanished ends the stream with an error instead of leaving it open for ever. Owns its
// connection: destroying the stream closes it. Destroy it before the runtime whose
// executor the client was given.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual unsigned status() const = 0;
  virtual const Headers& headers() const = 0;
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body (up to 512 KiB: all that has arrived, across chunks), as soon
  // as any is there; an empty string at the body's end, and at every call after it.
  // `idle_timeout` bounds the wait for this piece (nullopt: wait as long as the peer
  // keeps the connection). Not to be called concurrently with itself. After an error
  // (timeout, cancellation, a broken connection) the stream is closed and every later
  // call fails the same way.
  virtual async::Task<HttpResult<std::string>> read_some(std::optional<std::chrono::milliseconds> idle_timeout) = 0;
  // Closes the connection; a pending read_some ends with `Cancelled`. Thread-safe.
  virtual void close() = 0;
};

struct ClientSettings {
  std::string user_agent = "Velkin/0.1";
  std::size_t max_body_bytes = 64 * 1024 * 1024;  // for `send`; beyond it: Protocol
  std::size_t max_header_bytes = 64 * 1024;
  // A PEM file of certificate authorities trusted besides the system's (a private CA, a
  // test CA). Empty: the system's only. A file that cannot be loaded fails every https
  // call with `Tls`.
  std::string extra_ca_file;
};

class HttpClient {
 public:
  explicit HttpClient(async::Executor executor, ClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and reads the whole response; `timeout` bounds the whole exchange.
  // Any status is a response (a 500 is not an error here). A `timeout` of zero fails at
  // once with `Timeout`, in both calls: it never means "no limit".
  async::Task<HttpResult<Response>> send(Request request, std::chrono::milliseconds timeout);

  // Sends `request` and returns once the response head is in; `timeout` bounds resolving,
  // connecting, the TLS handshake, sending and the head.
  async::Task<HttpResult<std::unique_ptr<ResponseStream>>> open_stream(Request request,
                                                                       std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velkin::net
