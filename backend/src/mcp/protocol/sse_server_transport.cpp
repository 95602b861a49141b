#include "mcp/protocol/sse_server_transport.hpp"

#include <sys/random.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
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
using Clock = std::chrono::steady_clock;
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kLingerBytes = std::size_t{4} << 20;
constexpr std::size_t kMaxBatchMessages = 100;
// glibc keeps what a burst of replies this large freed; it is handed back once they are
// sent (down to `kTrimBelowBytes` still held).
constexpr std::size_t kTrimAfterBytes = std::size_t{8} << 20;
constexpr std::size_t kTrimBelowBytes = std::size_t{1} << 20;

struct StreamSession;

// The bytes of replies held across all sessions: built for a batch, queued, or being
// written.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }

  bool take(std::size_t n) {
    auto used = used_.load();
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    for (auto peak = peak_.load(); used + n > peak && !peak_.compare_exchange_weak(peak, used + n);) {
    }
    return true;
  }

  void give(std::size_t n) {
    const auto left = used_.fetch_sub(n) - n;
    if (left > kTrimBelowBytes || peak_.load() < kTrimAfterBytes) return;
    if (peak_.exchange(left) < kTrimAfterBytes) return;  // another thread trims
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
};

// A share of the budget that goes back with its owner.
class BudgetShare {
 public:
  explicit BudgetShare(std::shared_ptr<ReplyBudget> budget) : budget_(std::move(budget)) {}
  BudgetShare(BudgetShare&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::move(other.budget_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BudgetShare() { release(); }

  // False, holding what it held, when the budget has no room for it.
  bool resize(std::size_t bytes) {
    if (bytes > bytes_ && !budget_->take(bytes - bytes_)) return false;
    if (bytes < bytes_) budget_->give(bytes_ - bytes);
    bytes_ = bytes;
    return true;
  }
  void release() {
    if (budget_ && bytes_ > 0) budget_->give(bytes_);
    bytes_ = 0;
  }

 private:
  std::shared_ptr<ReplyBudget> budget_;
  std::size_t bytes_ = 0;
};

enum class TaskKind { acceptor, connection, evicted, stream };

struct TaskEntry {
  std::function<void()> closer;
  TaskKind kind;
  // A connection that has had its last answer and reads what its client still sends.
  bool lingering = false;
  // When it connected, or began to linger, in the order of all such events.
  std::uint64_t since = 0;
};

struct SessionEntry {
  std::weak_ptr<StreamSession> session;
  Clock::time_point last_post;
};

}  // namespace

namespace detail {

// Holds no I/O object: the acceptor, the sockets and timers live in the coroutine frames
// that use them, so they go with the runtime even when this outlives it.
struct SseServerShared {
  SseServerShared(async::Executor ex, SseServerOptions opts, SseServerTransport::SessionFactory f,
                  std::size_t max_connections)
      : executor(std::move(ex)),
        options(std::move(opts)),
        factory(std::move(f)),
        connection_limit(max_connections),
        budget(std::make_shared<ReplyBudget>(options.max_total_queued_bytes)) {}

  async::Executor executor;
  SseServerOptions options;
  SseServerTransport::SessionFactory factory;
  const std::size_t connection_limit;
  const std::shared_ptr<ReplyBudget> budget;
  std::uint16_t port = 0;

  Clock::time_point now() const { return options.timings.clock ? options.timings.clock() : Clock::now(); }

  mutable std::mutex mutex;
  bool stopping = false;
  std::uint64_t next_task = 0;
  std::uint64_t next_event = 0;  // orders the entries' `since`
  std::map<std::uint64_t, TaskEntry> tasks;  // one per live coroutine that owns a socket
  std::size_t connections = 0;               // the tasks of kind `connection`
  std::map<std::string, SessionEntry, std::less<>> sessions;
  // Set once stopping and the last task is gone (never reset).
  Event closed;
};

}  // namespace detail

namespace {

using Shared = std::shared_ptr<detail::SseServerShared>;

// Registers a live coroutine with the closer that ends it; refused once shutting down. A
// connection past the limit makes room by closing another: one that lingers after its
// last answer first (it has had what it came for), else the one open longest, so the
// idle, the slow senders and the slow readers go before a fresh client, however they come
// again.
class TaskGuard {
 public:
  TaskGuard(detail::SseServerShared& shared, std::function<void()> closer, TaskKind kind) : shared_(shared) {
    std::function<void()> evicted;
    {
      std::lock_guard lock(shared_.mutex);
      if (shared_.stopping) return;
      if (kind == TaskKind::connection && shared_.connections >= shared_.connection_limit) {
        const auto room = make_room_locked();
        if (room == shared_.tasks.end()) return;
        room->second.kind = TaskKind::evicted;
        --shared_.connections;
        evicted = room->second.closer;
      }
      id_ = ++shared_.next_task;
      if (kind == TaskKind::connection) ++shared_.connections;
      shared_.tasks.emplace(*id_, TaskEntry{std::move(closer), kind, false, ++shared_.next_event});
    }
    if (evicted) {
      LOG_DEBUG("Closing an MCP connection to make room for a new one: {} are open", shared_.connection_limit);
      evicted();
    }
  }
  ~TaskGuard() {
    if (!id_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_.mutex);
      if (auto found = shared_.tasks.find(*id_); found != shared_.tasks.end()) {
        if (found->second.kind == TaskKind::connection) --shared_.connections;
        shared_.tasks.erase(found);
      }
      last = shared_.stopping && shared_.tasks.empty();
    }
    if (last) shared_.closed.set();
  }
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;

  explicit operator bool() const { return id_.has_value(); }

  // The connection has had its last answer.
  void linger() {
    std::lock_guard lock(shared_.mutex);
    auto found = shared_.tasks.find(*id_);
    if (found == shared_.tasks.end() || found->second.kind != TaskKind::connection) return;
    found->second.lingering = true;
    found->second.since = ++shared_.next_event;
  }

  // With `shared.mutex` held. An evicted connection's closer may already have run, on the
  // stream that is about to move.
  bool evicted_locked() const {
    auto found = shared_.tasks.find(*id_);
    return found == shared_.tasks.end() || found->second.kind == TaskKind::evicted;
  }

  // With `shared.mutex` held, so that a shutdown either sees the new closer or is seen. A
  // stream is bounded by the session limit, no longer by the connections'.
  void rebind_locked(std::function<void()> closer) {
    auto found = shared_.tasks.find(*id_);
    if (found == shared_.tasks.end()) return;
    if (found->second.kind == TaskKind::connection) --shared_.connections;
    found->second.kind = TaskKind::stream;
    found->second.closer = std::move(closer);
  }

 private:
  // With `shared.mutex` held: the connection to close for a new one, or `tasks.end()`.
  std::map<std::uint64_t, TaskEntry>::iterator make_room_locked() {
    auto rank = [](const TaskEntry& t) { return std::pair(t.lingering ? 0 : 1, t.since); };
    auto best = shared_.tasks.end();
    for (auto it = shared_.tasks.begin(); it != shared_.tasks.end(); ++it) {
      if (it->second.kind != TaskKind::connection) continue;
      if (best == shared_.tasks.end() || rank(it->second) < rank(best->second)) best = it;
    }
    return best;
  }

  detail::SseServerShared& shared_;
  std::optional<std::uint64_t> id_;
};

// One open event stream. Everything but `send` and `close` runs on the stream's strand.
struct StreamSession : std::enable_shared_from_this<StreamSession> {
  struct Queued {
    std::string event;
    BudgetShare share;
  };

  StreamSession(std::string session_id, beast::tcp_stream s, SseServerTransport::MessageHandler h, std::size_t max,
                std::shared_ptr<ReplyBudget> b)
      : id(std::move(session_id)),
        stream(std::move(s)),
        wake(stream.get_executor(), asio::steady_timer::time_point::max()),
        handler(std::move(h)),
        max_queued(max),
        budget(std::move(b)) {}

  // `share` holds what the event was built under, if anything.
  void send(std::string event, std::optional<BudgetShare> share = std::nullopt) {
    asio::post(stream.get_executor(),
               [self = shared_from_this(), event = std::move(event), share = std::move(share)]() mutable {
                 self->enqueue(std::move(event), std::move(share));
               });
  }
  void close() {
    asio::post(stream.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

  void enqueue(std::string event, std::optional<BudgetShare> share) {
    if (closed) return;
    if (queued + event.size() > max_queued) {
      LOG_WARN("Closing MCP session {}: its client reads nothing", id);
      close_now();
      return;
    }
    if (!share) share.emplace(budget);
    if (!share->resize(event.size())) {
      warn_budget_exceeded();
      close_now();
      return;
    }
    queued += event.size();
    queue.push_back({std::move(event), std::move(*share)});
    wake.cancel();
  }
  void close_now() {
    if (closed) return;
    closed = true;
    wake.cancel();
    queue.clear();
    queued = 0;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
  }
  void warn_budget_exceeded() const {
    LOG_WARN("Closing MCP session {}: the replies waiting for all sessions exceed {} bytes", id, budget->limit());
  }

  const std::string id;
  beast::tcp_stream stream;
  asio::steady_timer wake;
  SseServerTransport::MessageHandler handler;
  const std::size_t max_queued;
  const std::shared_ptr<ReplyBudget> budget;
  std::deque<Queued> queue;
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

// Why a POST body is refused (400); what the session's stream is told too, if anything.
struct Refusal {
  std::string text;
  std::optional<jsonrpc::ErrorObject> on_stream;
};

Refusal refusal(std::string text) { return {std::move(text), std::nullopt}; }

// The messages of one POST body, or why it is refused.
tl::expected<PostedMessages, Refusal> read_messages(std::string_view body, std::size_t max_bytes) {
  auto value = json::read_json(body, {max_bytes, 128});
  if (!value) return tl::unexpected(refusal("Invalid JSON: " + utils::clip_for_log(value.error().to_string())));
  PostedMessages out;
  out.batch = value->is_array();
  auto take = [&out](const json::Json& item) -> tl::expected<void, Refusal> {
    auto parsed = jsonrpc::parse_message(item);
    if (!parsed) return tl::unexpected(refusal("Invalid JSON-RPC message: " + parsed.error().reason));
    out.messages.push_back(std::move(*parsed));
    return {};
  };
  if (out.batch) {
    if (value->empty()) return tl::unexpected(refusal("Invalid JSON-RPC message: an empty batch"));
    // The replies of a batch go out as one event, built whole first: its length is memory
    // the peer asks for.
    if (value->size() > kMaxBatchMessages) {
      const auto why =
          fmt::format("a batch may hold at most {} messages, this one holds {}", kMaxBatchMessages, value->size());
      return tl::unexpected(
          Refusal{"Invalid JSON-RPC message: " + why,
                  jsonrpc::ErrorObject{jsonrpc::kInvalidRequest, "Invalid Request: " + why, std::nullopt}});
    }
    out.messages.reserve(value->size());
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
  BudgetShare share(session->budget);
  for (auto& message : messages) {
    auto reply = co_await session->handler(std::move(message));
    if (!reply) continue;
    // One byte for the separator before it, one for the closing bracket.
    const auto size = data.size() + reply->size() + 2;
    if (size > session->max_queued) {
      LOG_WARN("Closing MCP session {}: the replies to one batch exceed {} bytes", session->id, session->max_queued);
      session->close();
      co_return;
    }
    if (!share.resize(size)) {
      session->warn_budget_exceeded();
      session->close();
      co_return;
    }
    data += data.empty() ? '[' : ',';
    data += *reply;
  }
  if (data.empty()) co_return;
  data += ']';
  auto event = net::format_sse_event("message", data);
  data = std::string();
  session->send(std::move(event), std::move(share));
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
    // Its share of the budget goes once it is written.
    auto next = std::move(session->queue.front());
    session->queue.pop_front();
    session->queued -= next.event.size();
    const auto size = session->chunked ? fmt::format("{:x}\r\n", next.event.size()) : std::string();
    const std::array<asio::const_buffer, 3> buffers{
        asio::buffer(size), asio::buffer(next.event),
        asio::buffer(session->chunked ? "\r\n" : "", session->chunked ? 2 : 0)};
    // Through the stream, for its deadline: a client that stops reading holds no budget.
    session->stream.expires_after(shared->options.timings.stream_write_timeout);
    auto [ec, n] = co_await asio::async_write(session->stream, buffers, use_result);
    session->stream.expires_never();
    if (ec) {
      if (ec == beast::error::timeout) {
        LOG_WARN("Closing MCP session {}: its client took no event for {} ms", session->id,
                 shared->options.timings.stream_write_timeout.count());
      }
      break;
    }
  }
  session->close_now();
  LOG_DEBUG("MCP session {} closed", session->id);
}

// With `shared.mutex` held: takes out the session that has gone longest without a POST,
// if that is long enough; the caller closes it. Nothing when none has been idle so long.
std::optional<std::pair<std::shared_ptr<StreamSession>, Clock::duration>> take_idle_session_locked(
    detail::SseServerShared& shared) {
  const auto now = shared.now();
  auto oldest = shared.sessions.end();
  for (auto it = shared.sessions.begin(); it != shared.sessions.end(); ++it) {
    if (oldest == shared.sessions.end() || it->second.last_post < oldest->second.last_post) oldest = it;
  }
  if (oldest == shared.sessions.end() || now - oldest->second.last_post < shared.options.timings.session_idle_age) {
    return std::nullopt;
  }
  auto taken = std::make_pair(oldest->second.session.lock(), now - oldest->second.last_post);
  shared.sessions.erase(oldest);
  return taken;
}

// Opens a session for a GET of the stream path; past the session limit it takes the place
// of the longest idle one, or is refused (503). Closed at once when shutting down.
async::Task<void> open_stream(Shared shared, TaskGuard& guard, beast::tcp_stream& stream, unsigned version) {
  std::shared_ptr<StreamSession> session;
  std::optional<std::pair<std::shared_ptr<StreamSession>, Clock::duration>> idle;
  {
    std::lock_guard lock(shared->mutex);
    // The connection's closer may already have run, on the stream that is about to move.
    if (shared->stopping || guard.evicted_locked()) co_return;
    if (shared->sessions.size() >= shared->options.max_sessions) idle = take_idle_session_locked(*shared);
    if (shared->sessions.size() < shared->options.max_sessions) {
      auto id = random_session_id();
      while (shared->sessions.contains(id)) id = random_session_id();
      session = std::make_shared<StreamSession>(id, std::move(stream), shared->factory(),
                                                shared->options.max_queued_bytes, shared->budget);
      shared->sessions.emplace(id, SessionEntry{session, shared->now()});
      guard.rebind_locked([weak = std::weak_ptr(session)] {
        if (auto s = weak.lock()) s->close();
      });
    }
  }
  if (idle && idle->first) {
    LOG_INFO("Closing MCP session {}: no message for {} s, and a new session needs its place", idle->first->id,
             std::chrono::duration_cast<std::chrono::seconds>(idle->second).count());
    idle->first->close();
  }
  if (!session) {
    LOG_WARN("Refused an MCP session: {} sessions are open", shared->options.max_sessions);
    auto res = plain(http::status::service_unavailable, version, "Too many sessions\n", false);
    co_await http::async_write(stream, res, use_result);
    co_return;
  }
  co_await run_stream(shared, session, version);
  std::lock_guard lock(shared->mutex);
  // Unless it was closed to make room, when the place may be another's by now.
  if (auto found = shared->sessions.find(session->id);
      found != shared->sessions.end() && found->second.session.lock() == session) {
    shared->sessions.erase(found);
  }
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
    if (auto found = shared->sessions.find(*id); found != shared->sessions.end()) {
      session = found->second.session.lock();
      found->second.last_post = shared->now();
    }
  }
  if (!session) return plain(http::status::not_found, version, "Session not found\n", keep_alive);
  auto messages = read_messages(req.body(), shared->options.max_body_bytes);
  if (!messages) {
    if (const auto& error = messages.error().on_stream) {
      session->send(net::format_sse_event("message", jsonrpc::write_error(nullptr, *error)));
    }
    return plain(http::status::bad_request, version, messages.error().text + "\n", keep_alive);
  }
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
      TaskKind::connection);
  if (!guard) {
    LOG_DEBUG("Refused an MCP connection: no room among {} connections", shared->connection_limit);
    co_return;
  }

  const auto& timings = shared->options.timings;
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(shared->options.max_body_bytes);
    // Deadlines for the whole head and the whole body, however slowly their bytes come.
    stream->expires_after(timings.head_timeout);
    auto [ec, n] = co_await http::async_read_header(*stream, buffer, parser, use_result);
    if (!ec && !parser.is_done()) {
      stream->expires_after(timings.body_timeout);
      auto [body_ec, body_n] = co_await http::async_read(*stream, buffer, parser, use_result);
      ec = body_ec;
    }
    stream->expires_after(timings.answer_write_timeout);
    if (ec == beast::error::timeout) {
      LOG_DEBUG("Closing an MCP connection: its request did not arrive in time");
      break;
    }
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
  guard.linger();
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream->expires_after(timings.linger_timeout);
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
      TaskKind::acceptor);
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

// At most a quarter of the descriptors the process may open.
std::size_t connection_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  return std::min(wanted, std::max<std::size_t>(limit.rlim_cur / 4, 16));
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
  const auto max_connections = connection_limit(options.max_connections);
  auto shared = std::make_shared<detail::SseServerShared>(std::move(executor), std::move(options), std::move(sessions),
                                                          max_connections);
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
    for (const auto& [id, entry] : shared_->sessions) {
      if (auto session = entry.session.lock()) open.push_back(std::move(session));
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
    for (const auto& [id, task] : shared_->tasks) closers.push_back(task.closer);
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
