/*
 * Receives JSON-RPC messages over one long-lived GET event stream and sends them as POSTs to the
 * address that the stream's "endpoint" event names. `start` opens the first stream with `connect`,
 * makes it current with `attach`, which numbers it and spawns `read_stream`, and then spawns
 * `supervise`, which waits for each stream to end and opens the next. Reading and the handlers run
 * on the strand, while `send`, `close` and `abandon_connection` may come from other threads, so
 * the current connection's state sits behind one mutex.
 */
#include "mcp/protocol/sse_client_transport.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "mcp/protocol/detail/event.hpp"
#include "mcp/protocol/endpoint.hpp"
#include "mcp/protocol/session.hpp"
#include "net/http_client.hpp"
#include "net/sse.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::mcp::protocol {

// The server's `retry` is clamped first and then compared with `least`, so it can lengthen the
// wait but never shorten it. With `least` 5 s, a retry that clamps to 2 s still gives 5 s, and one
// that clamps to 8 s gives 8 s.
std::chrono::milliseconds reconnect_wait(std::chrono::milliseconds least, std::optional<std::chrono::milliseconds> retry) {
  if (!retry) return least;
  return std::max(least, std::clamp(*retry, kMinRetry, kMaxRetry));
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using detail::Event;

std::string describe_status(unsigned status) {
  namespace http = boost::beast::http;
  const auto code = http::int_to_status(status);
  // A code Beast does not know is reported by number alone: 299 gives "server answered 299", while
  // 404 gives "server answered 404 Not Found".
  if (code == http::status::unknown) return fmt::format("server answered {}", status);
  const auto reason = http::obsolete_reason(code);
  return fmt::format("server answered {} {}", status, std::string_view(reason.data(), reason.size()));
}

// Compares only the prefix, so "Text/Event-Stream; charset=utf-8" matches "text/event-stream". The
// size check comes first because the three-iterator std::equal would otherwise read past the end
// of a shorter `text`.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // std::tolower is undefined for negative values, which a plain char can hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

SendError send_error(SendError::Kind kind, std::string description) { return SendError{kind, std::move(description)}; }

// One opened event stream. `queue` and `reader` belong to whoever reads the stream: first
// `connect`, then the stream's reading coroutine.
struct Stream {
  Stream(std::unique_ptr<net::ResponseStream> s, std::size_t max_event_bytes)
      : http(std::move(s)), reader([this](net::SseEvent e) { queue.push_back(std::move(e)); }, max_event_bytes) {}
  // The reader's callback holds this object's address, so a copied or moved Stream would push
  // events into the queue of the old one.
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::unique_ptr<net::ResponseStream> http;  // its close() is thread-safe
  std::deque<net::SseEvent> queue;
  net::SseReader reader;
  // Written by `connect` before `attach` publishes the stream, and not changed afterwards.
  std::string endpoint;
  // 0 until `attach` assigns the number; attached streams count from 1.
  std::uint64_t connection = 0;
  Event ended;  // set when the reading coroutine is done with the stream
};

class SseClientTransport final : public Transport, public std::enable_shared_from_this<SseClientTransport> {
  // The supervisor's cancellation (emitted on strand_) and its end. Shared with the
  // supervisor's frame, which may outlive the transport.
  struct Control {
    boost::asio::cancellation_signal signal;
    Event stopped;
  };

 public:
  // `log_url_` is built from `url_`, not from the moved-from parameter, and so relies on `url_`
  // being declared before it.
  SseClientTransport(async::Executor executor, std::string url, SseClientOptions options)
      : strand_(boost::asio::make_strand(executor)),
        url_(std::move(url)),
        log_url_(utils::url_for_log(url_)),
        options_(options),
        http_(executor) {}

  async::Task<tl::expected<void, std::string>> start() override {
    auto self = shared_from_this();
    auto stream = co_await connect(/*again=*/false);
    if (!stream) co_return tl::unexpected(std::move(stream.error()));
    // Fails when `close` ran while `connect` was waiting; `attach` has then closed the new stream
    // itself.
    if (!attach(*stream)) co_return tl::unexpected(std::string("transport closed"));
    // Must follow `attach`, because `supervise` dereferences `stream_` straight away. A `close`
    // that slips in between is noticed by its `closed()` check once the stream has ended.
    start_supervisor();
    co_return tl::expected<void, std::string>{};
  }

  async::Task<tl::expected<void, SendError>> send(std::string message, std::uint64_t connection,
                                                  milliseconds timeout) override {
    auto self = shared_from_this();
    std::string endpoint;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return tl::unexpected(send_error(SendError::Kind::Closed, "transport closed"));
      // A message meant for connection 1 is refused once connection 2 is up, rather than posted to
      // the new endpoint. Before `start` the stream is not alive either, so the caller gets the
      // initial `last_break_` text. Past this check `stream_` is not null, since only `attach`
      // sets `stream_alive_`.
      if (connection != connection_ || !stream_alive_) {
        co_return tl::unexpected(send_error(SendError::Kind::Interrupted, last_break_));
      }
      endpoint = stream_->endpoint;
    }
    net::Request request;
    request.method = "POST";
    request.url = std::move(endpoint);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(message);
    // A 2xx status only means the message was accepted; the peer's JSON-RPC answer is taken from
    // the event stream, in `dispatch`.
    auto response = co_await http_.send(std::move(request), timeout);
    if (!response) {
      // After a timeout the server may or may not have the message, so this is kept apart from
      // `Interrupted`, which stands for a message that was not delivered.
      if (response.error().kind == net::HttpError::Kind::Timeout) {
        co_return tl::unexpected(
            send_error(SendError::Kind::Timeout, fmt::format("timed out after {}", describe_duration(timeout))));
      }
      co_return tl::unexpected(
          send_error(SendError::Kind::Failed, fmt::format("could not send the message: {}", response.error().message)));
    }
    if (response->status == 404) {
      // The server has forgotten our session (it restarted, or dropped us): its stream is
      // as good as broken.
      abandon_connection(connection, "the server answered 404 Not Found for this session");
      co_return tl::unexpected(send_error(SendError::Kind::Interrupted, describe_status(response->status)));
    }
    if (response->status < 200 || response->status > 299) {
      co_return tl::unexpected(send_error(SendError::Kind::Failed, describe_status(response->status)));
    }
    co_return tl::expected<void, SendError>{};
  }

  // Only records the reason and closes the stream. The closed stream ends the loop in
  // `read_stream`, whose `stream_ended` reports the break with this reason, and `supervise` then
  // reconnects.
  void abandon_connection(std::uint64_t connection, std::string why) override {
    std::shared_ptr<Stream> stream;
    {
      std::lock_guard lock(mutex_);
      // The first reason wins: when two sends on one connection both get a 404, the second call
      // returns here.
      if (closed_ || connection != connection_ || !stream_alive_ || !abandoned_.empty()) return;
      abandoned_ = std::move(why);
      stream = stream_;
    }
    LOG_DEBUG("Abandoning the event stream of {}: {}", log_url_, abandoned_for_log());
    stream->http->close();
  }

  void close() override {
    if (!mark_closed()) return;
    // A cancellation signal is not thread-safe, so it is emitted on the strand where the
    // supervisor runs. This interrupts a reconnect delay or a `connect` in progress, which closing
    // the current stream would not. The lambda holds `control_`, so the transport itself may go
    // first.
    boost::asio::post(strand_, [control = control_] { control->signal.emit(boost::asio::cancellation_type::terminal); });
  }

  // Call it after `close`: from then on `attach` refuses new streams, so the one copied here is
  // the last. Without `close` it waits until reconnecting fails.
  async::Task<void> wait_closed() override {
    auto self = shared_from_this();
    std::shared_ptr<Stream> stream;
    bool supervised = false;
    {
      std::lock_guard lock(mutex_);
      stream = stream_;
      supervised = supervised_;
    }
    // `stopped` is set only by the supervisor, so waiting for it when none was spawned would never
    // end.
    if (supervised) co_await control_->stopped.wait();
    if (stream) co_await stream->ended.wait();
  }

 private:
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::string abandoned_for_log() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

  // GET the stream and read it up to the "endpoint" event; later events stay queued.
  async::Task<tl::expected<std::shared_ptr<Stream>, std::string>> connect(bool again) {
    using Failure = tl::unexpected<std::string>;
    net::Request request;
    request.method = "GET";
    request.url = url_;
    request.headers.emplace_back("Accept", "text/event-stream");
    if (again) {
      std::lock_guard lock(mutex_);
      // Lets the server resume after the last event received, if it numbers its events.
      if (!last_event_id_.empty()) request.headers.emplace_back("Last-Event-Id", last_event_id_);
    }
    LOG_DEBUG("Opening the event stream {}", log_url_);
    // One deadline covers opening the stream and waiting for the endpoint: with a 30 s timeout and
    // 12 s spent opening, 18 s remain for the event.
    const auto deadline = Clock::now() + options_.timeout;
    auto opened = co_await http_.open_stream(std::move(request), options_.timeout);
    if (!opened) co_return Failure(opened.error().message);
    auto s = std::make_shared<Stream>(std::move(*opened), options_.max_event_bytes);
    const unsigned status = s->http->status();
    if (status < 200 || status > 299) {
      s->http->close();
      co_return Failure(describe_status(status));
    }
    const auto type = s->http->header("Content-Type");
    if (!type || !starts_with_nocase(*type, "text/event-stream")) {
      s->http->close();
      co_return Failure(type ? fmt::format("server answered with Content-Type {}, not text/event-stream",
                                           utils::clip_for_log(*type))
                             : std::string("server answered without a Content-Type"));
    }
    // One piece may complete several events or none, so the queue is emptied before each further
    // read.
    for (;;) {
      while (!s->queue.empty()) {
        auto event = std::move(s->queue.front());
        s->queue.pop_front();
        // A "message" event that arrives before the endpoint is dropped here as well.
        if (event.type != "endpoint") {
          LOG_DEBUG("Skipped a \"{}\" event before the endpoint from {}", utils::clip_for_log(event.type), log_url_);
          continue;
        }
        auto endpoint = resolve_endpoint(url_, event.data);
        if (!endpoint) {
          s->http->close();
          co_return Failure(std::move(endpoint.error()));
        }
        s->endpoint = std::move(*endpoint);
        // Records the id and retry that came along with the endpoint, so they are kept even if the
        // stream breaks before `read_stream` gets another piece.
        remember(*s);
        co_return s;
      }
      // Checked before each read, so a server that keeps sending other events cannot stretch the
      // wait past the deadline.
      const auto left = left_until(deadline);
      if (left.count() == 0) {
        s->http->close();
        co_return Failure(fmt::format("no endpoint event within {}", describe_duration(options_.timeout)));
      }
      auto piece = co_await s->http->read_some(left);
      if (!piece) {
        s->http->close();
        if (piece.error().kind == net::HttpError::Kind::Timeout) {
          co_return Failure(fmt::format("no endpoint event within {}", describe_duration(options_.timeout)));
        }
        co_return Failure(fmt::format("no endpoint event: {}", piece.error().message));
      }
      // An empty piece is the orderly end of the stream, not an error.
      if (piece->empty()) {
        s->http->close();
        co_return Failure("no endpoint event: the event stream ended");
      }
      if (!s->reader.feed(*piece)) {
        s->http->close();
        co_return Failure("no endpoint event: an event-stream line is too long");
      }
    }
  }

  // Makes `s` the current stream (the next connection) and starts reading it; false once
  // the transport is closed.
  bool attach(const std::shared_ptr<Stream>& s) {
    {
      // `mark_closed` sets `closed_` and picks up `stream_` under the same mutex. So either it
      // sees this stream and closes it, or this check sees `closed_`; no stream stays open after a
      // close.
      std::lock_guard lock(mutex_);
      if (closed_) {
        s->http->close();
        return false;
      }
      s->connection = ++connection_;
      stream_ = s;
      stream_alive_ = true;
      // Otherwise a later break of this stream would be reported with the previous stream's
      // reason.
      abandoned_.clear();
    }
    auto done = [](std::exception_ptr) {};
    // The reading coroutine owns the transport and the stream, so a started transport lives until
    // its stream ends, even if its owner drops it.
    boost::asio::co_spawn(strand_, read_stream(shared_from_this(), s), std::move(done));
    return true;
  }

  void start_supervisor() {
    std::weak_ptr<SseClientTransport> weak = shared_from_this();
    // The supervisor's cancellation state lives in `control_`'s signal, so its completion
    // keeps `control_` (not the transport) and lets it go on a later strand turn.
    auto done = [control = control_, strand = strand_](std::exception_ptr) mutable {
      boost::asio::post(strand, [c = std::move(control)] {});
    };
    {
      std::lock_guard lock(mutex_);
      supervised_ = true;
    }
    // Binding the slot lets one emit cancel whatever `supervise` is waiting for at that moment.
    boost::asio::co_spawn(strand_, supervise(weak, control_),
                          boost::asio::bind_cancellation_slot(control_->signal.slot(), std::move(done)));
  }

  // Each stream has a fresh reader that knows nothing of earlier ones. The values are therefore
  // kept in the transport, and a stream that sends no id or retry leaves the older ones in place.
  void remember(const Stream& s) {
    std::lock_guard lock(mutex_);
    if (!s.reader.last_event_id().empty()) last_event_id_ = s.reader.last_event_id();
    if (s.reader.retry()) retry_ = *s.reader.retry();
  }

  // On the strand.
  void dispatch(const std::shared_ptr<Stream>& s) {
    while (!s->queue.empty()) {
      auto event = std::move(s->queue.front());
      s->queue.pop_front();
      // This includes a second "endpoint" event: the address is fixed for the stream's life.
      if (event.type != "message") {
        LOG_DEBUG("Ignored a \"{}\" event from {}", utils::clip_for_log(event.type), log_url_);
        continue;
      }
      // One event can hold several JSON-RPC messages; each goes to the handler separately, in
      // order.
      for (auto& parsed : jsonrpc::parse(event.data)) {
        if (handlers_.on_message) handlers_.on_message(std::move(parsed));
      }
    }
  }

  // On the strand.
  void stream_ended(const std::shared_ptr<Stream>& s, std::string why) {
    {
      std::lock_guard lock(mutex_);
      // Lets each connection report its break at most once.
      if (s->connection != connection_ || !stream_alive_) return;
      stream_alive_ = false;
      // The read error would only tell that the stream was closed; the recorded reason tells why.
      if (!abandoned_.empty()) why = abandoned_;
      last_break_ = why;
      if (closed_) return;
    }
    // Called without the mutex, because a handler may call back into methods that lock it.
    if (handlers_.on_error) handlers_.on_error(why);
  }

  // On the strand: closed for good without its owner asking.
  void close_self(const std::string& why) {
    // `mark_closed` succeeds once, so `on_close` runs at most once and not after the owner's
    // `close`.
    if (mark_closed() && handlers_.on_close) handlers_.on_close(why);
  }

  // Marks the transport closed and closes its stream; false when it already was closed.
  bool mark_closed() {
    std::shared_ptr<Stream> stream;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      closed_ = true;
      stream = stream_;
    }
    if (stream) stream->http->close();
    return true;
  }

  static async::Task<void> read_stream(std::shared_ptr<SseClientTransport> self, std::shared_ptr<Stream> s) {
    std::string why;
    try {
      // Delivers the events that `connect` read behind the endpoint; waiting for the next piece
      // first would hold them back.
      self->dispatch(s);
      for (;;) {
        // No time limit, since an idle stream may stay quiet for long. The session detects a dead
        // peer by its unanswered requests and calls `abandon_connection`.
        auto piece = co_await s->http->read_some(std::nullopt);
        if (!piece) {
          why = fmt::format("the event stream broke: {}", piece.error().message);
          break;
        }
        if (piece->empty()) {
          why = "the event stream ended";
          break;
        }
        if (!s->reader.feed(*piece)) {
          why = "the event stream broke: an event-stream line is too long";
          break;
        }
        self->remember(*s);
        self->dispatch(s);
      }
    } catch (const std::exception& e) {
      // Also reached when a message handler throws, which therefore ends the stream.
      why = fmt::format("the event stream broke: {}", e.what());
    }
    s->http->close();
    // Comes before `ended.set()`, so `on_error` has run before the supervisor can wake up and
    // report a restored connection.
    self->stream_ended(s, std::move(why));
    s->ended.set();
  }

  // After each break: wait, open the stream once more. Success is a new connection;
  // failure closes the transport.
  //
  // While it waits for the stream to end it holds the transport (which owns the stream and
  // its event) only weakly: a transport dropped without being closed (its runtime going
  // away first) then takes this frame with it instead of keeping both alive for ever.
  static async::Task<void> supervise(std::weak_ptr<SseClientTransport> weak, std::shared_ptr<Control> control) {
    // The destructor sets `stopped` however the coroutine ends, by return, exception or
    // destruction of its frame; `wait_closed` depends on that.
    struct Done {
      std::shared_ptr<Control> control;
      ~Done() { control->stopped.set(); }
    } done{std::move(control)};
    try {
      for (;;) {
        Event* ended = nullptr;
        {
          auto self = weak.lock();
          if (!self) co_return;
          std::lock_guard lock(self->mutex_);
          // The bare pointer stays valid during the wait because after `start` only this coroutine
          // attaches streams, so `stream_` is not replaced meanwhile.
          ended = &self->stream_->ended;
        }
        co_await ended->wait();
        auto self = weak.lock();
        if (!self || self->closed()) co_return;
        std::string broke;
        std::optional<milliseconds> retry;
        {
          std::lock_guard lock(self->mutex_);
          broke = self->last_break_;
          retry = self->retry_;
        }
        co_await async::sleep(reconnect_wait(self->options_.reconnect_delay, retry));
        if (self->closed()) co_return;
        auto s = co_await self->connect(/*again=*/true);
        if (!s) {
          if (self->closed()) co_return;
          LOG_WARN("Reopening the event stream of {} failed: {}", self->log_url_, s.error());
          // For example "the event stream ended; reconnecting failed: server answered 503 Service
          // Unavailable".
          self->close_self(fmt::format("{}; reconnecting failed: {}", broke, s.error()));
          co_return;
        }
        if (!self->attach(*s)) co_return;
        LOG_INFO("Reopened the event stream of {}", self->log_url_);
        std::uint64_t connection = 0;
        {
          std::lock_guard lock(self->mutex_);
          // Still the number `attach` just gave, since nothing else attaches now; the role passes
          // it back to `send` for its handshake.
          connection = self->connection_;
        }
        if (self->handlers_.on_restored) self->handlers_.on_restored(connection);
      }
    } catch (...) {
      // Cancelled by close(); anything else ends the loop the same way.
    }
  }

  boost::asio::strand<async::Executor> strand_;
  const std::string url_;
  const std::string log_url_;
  const SseClientOptions options_;
  net::HttpClient http_;                     // the transport's own, default settings
  const std::shared_ptr<Control> control_ = std::make_shared<Control>();

  mutable std::mutex mutex_;  // everything below; never held across a co_await
  bool closed_ = false;
  bool supervised_ = false;
  std::uint64_t connection_ = 0;
  // Null until the first `attach`, and kept after the stream has ended, because `supervise` and
  // `wait_closed` need its event. Whether it can be used is told by `stream_alive_`.
  std::shared_ptr<Stream> stream_;
  bool stream_alive_ = false;
  std::string abandoned_;  // why the current stream was abandoned, if it was
  std::string last_break_ = "the event stream is not open";
  std::string last_event_id_;
  std::optional<milliseconds> retry_;
};

}  // namespace

// No stream is opened until `start`. The object has to be owned by a shared_ptr, as its methods
// call `shared_from_this`.
std::shared_ptr<Transport> make_sse_client_transport(async::Executor executor, std::string url,
                                                     SseClientOptions options) {
  return std::make_shared<SseClientTransport>(std::move(executor), std::move(url), options);
}

}  // namespace velkin::mcp::protocol
