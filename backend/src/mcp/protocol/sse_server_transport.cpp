#include "mcp/protocol/sse_server_transport.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "mcp/protocol/detail/event.hpp"
#include "net/sse.hpp"
#include "utils/json/read.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::mcp::protocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_result = asio::as_tuple(asio::use_awaitable);
// An idle connection between two requests, or one that sends its request slowly.
constexpr auto kRequestTimeout = 30s;
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr auto kLingerTimeout = 2s;
constexpr std::size_t kLingerBytes = std::size_t{4} << 20;
// Connections beyond the streams: POSTs in flight, idle keep-alive connections.
constexpr std::size_t kExtraConnections = 64;

struct StreamSession;

}  // namespace

namespace detail {

// Holds no I/O object: the acceptor, the sockets and timers live in the coroutine frames
// that use them, so they go with the runtime even when this outlives it.
struct SseServerShared {
  SseServerShared(async::Executor ex, SseServerOptions opts, SseServerTransport::SessionFactory f)
      : executor(std::move(ex)), options(std::move(opts)), factory(std::move(f)) {}

  async::Executor executor;
  SseServerOptions options;
  SseServerTransport::SessionFactory factory;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  bool stopping = false;
  std::uint64_t next_task = 0;
  std::map<std::uint64_t, std::function<void()>> closers;  // one per live coroutine that owns a socket
  std::map<std::string, std::weak_ptr<StreamSession>, std::less<>> sessions;
  // Set once stopping and the last task is gone (never reset).
  Event closed;
};

}  // namespace detail

namespace {

using Shared = std::shared_ptr<detail::SseServerShared>;

// Registers a live coroutine with the closer that ends it; refused once shutting down or
// when too many connections are open.
class TaskGuard {
 public:
  TaskGuard(detail::SseServerShared& shared, std::function<void()> closer, std::size_t limit) : shared_(shared) {
    std::lock_guard lock(shared_.mutex);
    if (shared_.stopping || shared_.closers.size() >= limit) return;
    id_ = ++shared_.next_task;
    shared_.closers.emplace(*id_, std::move(closer));
  }
  ~TaskGuard() {
    if (!id_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_.mutex);
      shared_.closers.erase(*id_);
      last = shared_.stopping && shared_.closers.empty();
    }
    if (last) shared_.closed.set();
  }
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;

  explicit operator bool() const { return id_.has_value(); }
  // With `shared.mutex` held, so that a shutdown either sees the new closer or is seen.
  void rebind_locked(std::function<void()> closer) {
    if (auto found = shared_.closers.find(*id_); found != shared_.closers.end()) found->second = std::move(closer);
  }

 private:
  detail::SseServerShared& shared_;
  std::optional<std::uint64_t> id_;
};

// One open event stream. Everything but `send` and `close` runs on the stream's strand.
struct StreamSession : std::enable_shared_from_this<StreamSession> {
  StreamSession(std::string session_id, beast::tcp_stream s, SseServerTransport::MessageHandler h, std::size_t max)
      : id(std::move(session_id)),
        stream(std::move(s)),
        wake(stream.get_executor(), asio::steady_timer::time_point::max()),
        handler(std::move(h)),
        max_queued(max) {}

  void send(std::string event) {
    asio::post(stream.get_executor(), [self = shared_from_this(), event = std::move(event)]() mutable {
      self->enqueue(std::move(event));
    });
  }
  void close() {
    asio::post(stream.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

  void enqueue(std::string event) {
    if (closed) return;
    if (queued + event.size() > max_queued) {
      LOG_WARN("Closing MCP session {}: its client reads nothing", id);
      close_now();
      return;
    }
    queued += event.size();
    queue.push_back(std::move(event));
    wake.cancel();
  }
  void close_now() {
    if (closed) return;
    closed = true;
    wake.cancel();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
  }

  const std::string id;
  beast::tcp_stream stream;
  asio::steady_timer wake;
  SseServerTransport::MessageHandler handler;
  const std::size_t max_queued;
  std::deque<std::string> queue;
  std::size_t queued = 0;
  bool closed = false;
  bool chunked = true;
};

std::string chunk(std::string_view data, bool chunked) {
  if (!chunked) return std::string(data);
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only the names this listener answers to: a page on any other host name (a rebound DNS
// name that resolves here) is refused.
bool host_allowed(std::string_view host, std::uint16_t port) {
  const auto suffix = ":" + std::to_string(port);
  return beast::iequals(host, "127.0.0.1" + suffix) || beast::iequals(host, "localhost" + suffix);
}

bool is_json_content(std::string_view content_type) {
  return beast::iequals(trim(content_type.substr(0, content_type.find(';'))), "application/json");
}

http::response<http::string_body> plain(http::status status, unsigned version, std::string body, bool keep_alive) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  auto params = url->params();
  auto found = params.find(name);
  if (found == params.end() || !(*found).has_value) return std::nullopt;
  return std::string((*found).value);
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

struct PostedMessages {
  std::vector<jsonrpc::Message> messages;
  bool batch = false;
};

// The messages of one POST body, or why it is refused (400).
tl::expected<PostedMessages, std::string> read_messages(std::string_view body, std::size_t max_bytes) {
  auto value = json::read_json(body, {max_bytes, 128});
  if (!value) return tl::unexpected("Invalid JSON: " + utils::clip_for_log(value.error().to_string()));
  PostedMessages out;
  out.batch = value->is_array();
  auto take = [&out](const json::Json& item) -> tl::expected<void, std::string> {
    auto parsed = jsonrpc::parse_message(item);
    if (!parsed) return tl::unexpected("Invalid JSON-RPC message: " + parsed.error().reason);
    out.messages.push_back(std::move(*parsed));
    return {};
  };
  if (out.batch) {
    if (value->empty()) return tl::unexpected(std::string("Invalid JSON-RPC message: an empty batch"));
    for (const auto& item : *value) {
      if (auto ok = take(item); !ok) return tl::unexpected(std::move(ok.error()));
    }
  } else if (auto ok = take(*value); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  return out;
}

// Handles one POST's messages and puts the reply (one message, or an array for a batch) on
// the session's stream. A batch whose replies outgrow what the session may queue could
// never be sent: it is given up as soon as they do, and the session closed as for a client
// that reads nothing, so one POST costs at most `max_queued` of replies.
async::Task<void> handle_messages(std::shared_ptr<StreamSession> session, std::vector<jsonrpc::Message> messages,
                                  bool batch) {
  if (!batch) {
    auto reply = co_await session->handler(std::move(messages.front()));
    if (reply) session->send(net::format_sse_event("message", *reply));
    co_return;
  }
  std::string data;
  for (auto& message : messages) {
    auto reply = co_await session->handler(std::move(message));
    if (!reply) continue;
    // One byte for the separator before it, one for the closing bracket.
    if (data.size() + reply->size() + 2 > session->max_queued) {
      LOG_WARN("Closing MCP session {}: the replies to one batch exceed {} bytes", session->id, session->max_queued);
      session->close();
      co_return;
    }
    data += data.empty() ? '[' : ',';
    data += *reply;
  }
  if (data.empty()) co_return;
  data += ']';
  session->send(net::format_sse_event("message", data));
}

async::Task<void> drain_reads(std::shared_ptr<StreamSession> session) {
  // The client sends nothing on its stream; reading only tells when it goes away.
  std::array<char, 512> scratch{};
  while (!session->closed) {
    auto [ec, n] = co_await session->stream.socket().async_read_some(asio::buffer(scratch), use_result);
    if (ec) break;
  }
  session->close_now();
}

async::Task<void> run_stream(Shared shared, std::shared_ptr<StreamSession> session, unsigned version) {
  session->stream.expires_never();
  session->chunked = version >= 11;
  std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-cache, no-transform\r\n";
  head += session->chunked ? "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
  const auto endpoint = shared->options.message_path + "?sessionId=" + session->id;
  head += chunk(net::format_sse_event("endpoint", endpoint), session->chunked);
  auto [hec, hn] = co_await asio::async_write(session->stream.socket(), asio::buffer(head), use_result);
  if (hec) {
    session->close_now();
    co_return;
  }
  LOG_DEBUG("MCP session {} opened", session->id);
  async::spawn(session->stream.get_executor(), drain_reads(session), "MCP stream reader");
  while (!session->closed) {
    if (session->queue.empty()) {
      session->wake.expires_at(asio::steady_timer::time_point::max());
      co_await session->wake.async_wait(use_result);
      continue;
    }
    auto event = chunk(session->queue.front(), session->chunked);
    session->queued -= session->queue.front().size();
    session->queue.pop_front();
    auto [ec, n] = co_await asio::async_write(session->stream.socket(), asio::buffer(event), use_result);
    if (ec) break;
  }
  session->close_now();
  LOG_DEBUG("MCP session {} closed", session->id);
}

// Opens a session for a GET of the stream path; refused (503) past the session limit, and
// closed at once when shutting down.
async::Task<void> open_stream(Shared shared, TaskGuard& guard, beast::tcp_stream& stream, unsigned version) {
  std::shared_ptr<StreamSession> session;
  {
    std::lock_guard lock(shared->mutex);
    // The connection's closer may already have run, on the stream that is about to move.
    if (shared->stopping) co_return;
    if (shared->sessions.size() < shared->options.max_sessions) {
      auto id = random_session_id();
      while (shared->sessions.contains(id)) id = random_session_id();
      session = std::make_shared<StreamSession>(id, std::move(stream), shared->factory(),
                                                shared->options.max_queued_bytes);
      shared->sessions.emplace(id, session);
      guard.rebind_locked([weak = std::weak_ptr(session)] {
        if (auto s = weak.lock()) s->close();
      });
    }
  }
  if (!session) {
    LOG_WARN("Refused an MCP session: {} sessions are open", shared->options.max_sessions);
    auto res = plain(http::status::service_unavailable, version, "Too many sessions\n", false);
    co_await http::async_write(stream, res, use_result);
    co_return;
  }
  co_await run_stream(shared, session, version);
  std::lock_guard lock(shared->mutex);
  shared->sessions.erase(session->id);
}

// The answer to a POST of the message path; accepted messages go to the session's handler.
http::response<http::string_body> accept_post(const Shared& shared, const http::request<http::string_body>& req) {
  const auto version = req.version();
  const bool keep_alive = req.keep_alive();
  if (!is_json_content(req[http::field::content_type])) {
    return plain(http::status::unsupported_media_type, version, "Content-Type must be application/json\n", keep_alive);
  }
  auto id = query_param(req.target(), "sessionId");
  if (!id) return plain(http::status::bad_request, version, "Missing sessionId\n", keep_alive);
  std::shared_ptr<StreamSession> session;
  {
    std::lock_guard lock(shared->mutex);
    if (auto found = shared->sessions.find(*id); found != shared->sessions.end()) session = found->second.lock();
  }
  if (!session) return plain(http::status::not_found, version, "Session not found\n", keep_alive);
  auto messages = read_messages(req.body(), shared->options.max_body_bytes);
  if (!messages) return plain(http::status::bad_request, version, messages.error() + "\n", keep_alive);
  async::spawn(shared->executor, handle_messages(std::move(session), std::move(messages->messages), messages->batch),
               "MCP message");
  return plain(http::status::accepted, version, "Accepted", keep_alive);
}

async::Task<void> run_connection(Shared shared, tcp::socket socket) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  const std::weak_ptr<beast::tcp_stream> weak = stream;
  TaskGuard guard(
      *shared,
      [weak] {
        if (auto s = weak.lock()) {
          asio::post(s->get_executor(), [weak] {
            if (auto s = weak.lock()) s->close();
          });
        }
      },
      shared->options.max_sessions + kExtraConnections);
  if (!guard) co_return;

  beast::flat_buffer buffer;
  while (true) {
    stream->expires_after(kRequestTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(shared->options.max_body_bytes);
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, use_result);
    if (ec == http::error::body_limit) {
      auto res = plain(http::status::payload_too_large, 11, "Request body too large\n", false);
      co_await http::async_write(*stream, res, use_result);
      break;
    }
    if (ec) {
      // A request that is not HTTP gets an answer; a client that went away does not.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        auto res = plain(http::status::bad_request, 11, "Bad request\n", false);
        co_await http::async_write(*stream, res, use_result);
      }
      break;
    }
    const auto& req = parser.get();
    const auto version = req.version();
    const auto path = path_of(req.target());
    std::optional<http::response<http::string_body>> res;
    if (req.count(http::field::host) != 1) {
      // HTTP/1.1 asks for exactly one; with two, which one a check reads is a guess.
      LOG_WARN("Refused an MCP request with {} Host headers", req.count(http::field::host));
      res = plain(http::status::bad_request, version, "Exactly one Host header is needed\n", false);
    } else if (!host_allowed(req[http::field::host], shared->port) || req.count(http::field::origin) > 0) {
      LOG_WARN("Refused an MCP request for host {}", utils::clip_for_log(std::string(req[http::field::host])));
      res = plain(http::status::forbidden, version, "Forbidden\n", false);
    } else if (path == shared->options.stream_path) {
      if (req.method() != http::verb::get) {
        res = plain(http::status::method_not_allowed, version, "Method not allowed\n", false);
      } else {
        co_await open_stream(shared, guard, *stream, version);
        co_return;
      }
    } else if (path == shared->options.message_path) {
      res = req.method() == http::verb::post
                ? accept_post(shared, req)
                : plain(http::status::method_not_allowed, version, "Method not allowed\n", false);
    } else {
      res = plain(http::status::not_found, version, "Not found\n", false);
    }
    const bool keep_alive = res->keep_alive();
    auto [wec, wn] = co_await http::async_write(*stream, *res, use_result);
    if (wec || !keep_alive) break;
  }
  // Read what the client still sends before closing, so that closing with unread bytes
  // does not reset the connection and lose the answer (a 413 sent before the body).
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream->expires_after(kLingerTimeout);
  std::array<char, 16 * 1024> scratch{};
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    auto [rec, n] = co_await stream->async_read_some(asio::buffer(scratch), use_result);
    if (rec) break;
    drained += n;
  }
}

async::Task<void> accept_loop(Shared shared, std::shared_ptr<tcp::acceptor> acceptor) {
  TaskGuard guard(
      *shared,
      [weak = std::weak_ptr(acceptor)] {
        if (auto a = weak.lock()) {
          asio::post(a->get_executor(), [weak] {
            if (auto a = weak.lock()) {
              beast::error_code ignored;
              a->close(ignored);
            }
          });
        }
      },
      std::numeric_limits<std::size_t>::max());
  if (!guard) co_return;
  while (true) {
    async::Executor strand = asio::make_strand(shared->executor);
    auto [ec, socket] = co_await acceptor->async_accept(strand, use_result);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      // Out of descriptors and the like: keep serving the connections there are.
      LOG_WARN("MCP server accept failed: {}", ec.message());
      asio::steady_timer pause(strand, 100ms);
      co_await pause.async_wait(use_result);
      continue;
    }
    async::spawn(strand, run_connection(shared, std::move(socket)), "MCP server connection");
  }
}

}  // namespace

std::string random_session_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No kernel source (never seen on Linux 3.17+): the C++ library's own.
      std::random_device device;
      for (auto& b : bytes) b = static_cast<unsigned char>(device());
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  std::string id;
  id.reserve(32);
  for (auto b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

SseServerTransport::SseServerTransport(std::shared_ptr<detail::SseServerShared> shared) : shared_(std::move(shared)) {}

SseServerTransport::~SseServerTransport() { shutdown(); }

tl::expected<std::shared_ptr<SseServerTransport>, std::string> SseServerTransport::listen(async::Executor executor,
                                                                                          SseServerOptions options,
                                                                                          SessionFactory sessions) {
  auto shared = std::make_shared<detail::SseServerShared>(std::move(executor), std::move(options), std::move(sessions));
  beast::error_code ec;
  const auto address = asio::ip::make_address(shared->options.address, ec);
  if (ec) return tl::unexpected(ec.message());
  const tcp::endpoint endpoint(address, shared->options.port);
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(shared->executor));
  acceptor->open(endpoint.protocol(), ec);
  // Without SO_REUSEADDR a port whose last connections are in TIME_WAIT could not be bound
  // again at once; on Linux it does not let two listeners share a port.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected(ec.message());
  shared->port = acceptor->local_endpoint().port();
  const async::Executor strand = acceptor->get_executor();
  async::spawn(strand, accept_loop(shared, std::move(acceptor)), "MCP server accept");
  return std::shared_ptr<SseServerTransport>(new SseServerTransport(std::move(shared)));
}

std::uint16_t SseServerTransport::port() const { return shared_->port; }

std::size_t SseServerTransport::session_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sessions.size();
}

std::size_t SseServerTransport::broadcast(const std::string& message) {
  std::vector<std::shared_ptr<StreamSession>> open;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [id, weak] : shared_->sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  const auto event = net::format_sse_event("message", message);
  for (const auto& session : open) session->send(event);
  return open.size();
}

void SseServerTransport::shutdown() {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->stopping = true;
    for (const auto& [id, closer] : shared_->closers) closers.push_back(closer);
  }
  // No task left to end: nobody else would set it.
  if (closers.empty()) shared_->closed.set();
  for (const auto& closer : closers) closer();
}

async::Task<void> SseServerTransport::wait_closed() {
  const auto shared = shared_;
  co_await shared->closed.wait();
}

}  // namespace velkin::mcp::protocol
