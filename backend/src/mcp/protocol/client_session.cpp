#include "mcp/protocol/client_session.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "async/timeout.hpp"
#include "mcp/protocol/detail/event.hpp"
#include "mcp/protocol/endpoint.hpp"
#include "mcp/protocol/jsonrpc.hpp"
#include "net/http_client.hpp"
#include "net/sse.hpp"
#include "net/url.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::mcp::protocol {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Outcome = tl::expected<Json, RequestError>;
using detail::Event;

std::string describe_duration(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::string describe_status(unsigned status) {
  namespace http = boost::beast::http;
  const auto code = http::int_to_status(status);
  if (code == http::status::unknown) return fmt::format("server answered {}", status);
  const auto reason = http::obsolete_reason(code);
  return fmt::format("server answered {} {}", status, std::string_view(reason.data(), reason.size()));
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

RequestError error(RequestError::Kind kind, std::string description) {
  return RequestError{kind, 0, std::move(description)};
}

milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::ceil<milliseconds>(std::max(deadline - Clock::now(), Clock::duration::zero()));
}

struct Pending {
  Event done;
  std::optional<Outcome> outcome;  // under Core::mutex_
};

// One opened event stream. `queue` and `reader` belong to whoever reads the stream: first
// `connect`, then the stream's reading coroutine.
struct Stream {
  explicit Stream(std::unique_ptr<net::ResponseStream> s)
      : http(std::move(s)), reader([this](net::SseEvent e) { queue.push_back(std::move(e)); }) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::unique_ptr<net::ResponseStream> http;  // its close() is thread-safe
  std::deque<net::SseEvent> queue;
  net::SseReader reader;
  std::string endpoint;
  std::uint64_t epoch = 0;
  Event ended;  // set when the reading coroutine is done with the stream
};

// Where and on which stream a message goes.
struct Ticket {
  std::string endpoint;
  std::uint64_t epoch = 0;
};

// The session's shared state. The public handle owns it; so do its coroutines while they
// run (the supervisor, the stream readers, replies), which is why the handle, not the
// core, stops everything when it goes.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(async::Executor executor, std::string url, SessionOptions options)
      : executor_(executor),
        strand_(boost::asio::make_strand(executor)),
        url_(std::move(url)),
        log_url_(utils::redact_url_for_log(url_)),
        options_(std::move(options)),
        http_(executor) {}

  const std::string& url() const { return url_; }

  std::optional<Json> initialize_result() const {
    std::lock_guard lock(mutex_);
    return initialize_result_;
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
      if (!last_event_id_.empty()) request.headers.emplace_back("Last-Event-Id", last_event_id_);
    }
    LOG_DEBUG("Opening the event stream {}", log_url_);
    const auto deadline = Clock::now() + options_.timeout;
    auto opened = co_await http_.open_stream(std::move(request), options_.timeout);
    if (!opened) co_return Failure(opened.error().message);
    auto s = std::make_shared<Stream>(std::move(*opened));
    const unsigned status = s->http->status();
    if (status < 200 || status > 299) {
      s->http->close();
      co_return Failure(describe_status(status));
    }
    const auto type = s->http->header("Content-Type");
    if (!type || !starts_with_nocase(*type, "text/event-stream")) {
      s->http->close();
      co_return Failure(type ? fmt::format("server answered with Content-Type {}, not text/event-stream", *type)
                             : std::string("server answered without a Content-Type"));
    }
    for (;;) {
      while (!s->queue.empty()) {
        auto event = std::move(s->queue.front());
        s->queue.pop_front();
        if (event.type != "endpoint") {
          LOG_DEBUG("Skipped a \"{}\" event before the endpoint from {}", event.type, log_url_);
          continue;
        }
        auto endpoint = resolve_endpoint(url_, event.data);
        if (!endpoint) {
          s->http->close();
          co_return Failure(std::move(endpoint.error()));
        }
        s->endpoint = std::move(*endpoint);
        remember(*s);
        co_return s;
      }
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

  // Makes `s` the session's stream and starts reading it. False once the session is closed.
  bool attach(const std::shared_ptr<Stream>& s) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Closed) {
        s->http->close();
        return false;
      }
      s->epoch = ++epoch_;
      stream_ = s;
      stream_alive_ = true;
    }
    auto done = [](std::exception_ptr) {};
    boost::asio::co_spawn(strand_, read_stream(shared_from_this(), s), std::move(done));
    return true;
  }

  // initialize, then notifications/initialized, on the current stream; the session is
  // ready afterwards.
  async::Task<tl::expected<void, RequestError>> handshake() {
    Ticket ticket;
    {
      std::lock_guard lock(mutex_);
      if (!stream_) co_return tl::unexpected(error(RequestError::Kind::Transport, "no event stream"));
      ticket = Ticket{stream_->endpoint, epoch_};
    }
    const std::optional<Json> params = options_.initialize_params;
    const auto deadline = Clock::now() + options_.timeout;
    auto result = co_await exchange(ticket, "initialize", params, deadline, /*cancel_on_timeout=*/false);
    if (!result) co_return tl::unexpected(std::move(result.error()));
    {
      std::lock_guard lock(mutex_);
      initialize_result_ = std::move(*result);
    }
    auto sent = co_await post(ticket.endpoint, jsonrpc::write_notification("notifications/initialized", std::nullopt),
                              deadline);
    if (!sent) co_return tl::unexpected(std::move(sent.error()));
    std::lock_guard lock(mutex_);
    if (state_ == State::Closed) co_return tl::unexpected(error(RequestError::Kind::Closed, "session closed"));
    if (ticket.epoch != epoch_ || !stream_alive_) {
      co_return tl::unexpected(error(RequestError::Kind::Transport, last_break_));
    }
    state_ = State::Ready;
    ready_.set();
    co_return tl::expected<void, RequestError>{};
  }

  void start_supervisor() {
    auto self = shared_from_this();
    auto done = [keep = self](std::exception_ptr) mutable {
      // Runs inside the supervisor's completion, bound to `signal_`; let the core go later.
      auto strand = keep->strand_;
      boost::asio::post(strand, [k = std::move(keep)] {});
    };
    supervised_ = true;
    boost::asio::co_spawn(strand_, supervise(self), boost::asio::bind_cancellation_slot(signal_.slot(), std::move(done)));
  }

  // Closes the session without waiting: pending requests fail with Closed, the stream is
  // closed, the supervisor is cancelled. Idempotent.
  void stop() {
    std::vector<std::shared_ptr<Pending>> failed;
    std::shared_ptr<Stream> stream;
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Closed) return;
      state_ = State::Closed;
      ready_.set();
      failed = settle_all_locked(error(RequestError::Kind::Closed, "session closed"));
      stream = stream_;
    }
    for (auto& p : failed) p->done.set();
    if (stream) stream->http->close();
    auto self = shared_from_this();
    boost::asio::post(strand_, [self] { self->signal_.emit(boost::asio::cancellation_type::terminal); });
  }

  // Until the supervisor and the current stream's reader have ended.
  async::Task<void> wait_stopped() {
    auto self = shared_from_this();
    std::shared_ptr<Stream> stream;
    {
      std::lock_guard lock(mutex_);
      stream = stream_;
    }
    if (supervised_) co_await stopped_.wait();
    if (stream) co_await stream->ended.wait();
  }

  async::Task<Outcome> request(std::string method, std::optional<Json> params) {
    auto self = shared_from_this();
    const auto deadline = Clock::now() + options_.timeout;
    auto ticket = co_await acquire_ready(deadline);
    if (!ticket) co_return tl::unexpected(std::move(ticket.error()));
    co_return co_await exchange(*ticket, method, params, deadline, /*cancel_on_timeout=*/true);
  }

  async::Task<tl::expected<void, RequestError>> notify(std::string method, std::optional<Json> params) {
    auto self = shared_from_this();
    const auto deadline = Clock::now() + options_.timeout;
    auto ticket = co_await acquire_ready(deadline);
    if (!ticket) co_return tl::unexpected(std::move(ticket.error()));
    co_return co_await post(ticket->endpoint, jsonrpc::write_notification(method, params), deadline);
  }

 private:
  enum class State : std::uint8_t { Connecting, Ready, Closed };

  RequestError timed_out() const {
    return error(RequestError::Kind::Timeout, fmt::format("timed out after {}", describe_duration(options_.timeout)));
  }

  // Waits until the session is ready (or closed), within the request's time.
  async::Task<tl::expected<Ticket, RequestError>> acquire_ready(Clock::time_point deadline) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (state_ == State::Closed) co_return tl::unexpected(error(RequestError::Kind::Closed, "session closed"));
        if (state_ == State::Ready) co_return Ticket{stream_->endpoint, epoch_};
      }
      const auto left = left_until(deadline);
      if (left.count() == 0) co_return tl::unexpected(timed_out());
      auto waited = co_await async::with_timeout(left, ready_.wait());
      if (!waited) co_return tl::unexpected(timed_out());
    }
  }

  // One request on the stream of `ticket`: registered before the POST, since its response
  // may come first.
  async::Task<Outcome> exchange(Ticket ticket, std::string_view method, const std::optional<Json>& params,
                                Clock::time_point deadline, bool cancel_on_timeout) {
    std::int64_t id = 0;
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Closed) co_return tl::unexpected(error(RequestError::Kind::Closed, "session closed"));
      if (ticket.epoch != epoch_ || !stream_alive_) {
        co_return tl::unexpected(error(RequestError::Kind::Transport, last_break_));
      }
      id = next_id_++;
      pending = std::make_shared<Pending>();
      pending_.emplace(id, pending);
    }
    struct Unregister {
      Core* core;
      std::int64_t id;
      ~Unregister() {
        std::lock_guard lock(core->mutex_);
        core->pending_.erase(id);
      }
    } unregister{this, id};

    auto sent = co_await post(ticket.endpoint, jsonrpc::write_request(id, method, params), deadline);
    if (!sent) {
      if (sent.error().kind == RequestError::Kind::Timeout && cancel_on_timeout) send_cancel(ticket, id);
      co_return tl::unexpected(std::move(sent.error()));
    }
    if (const auto left = left_until(deadline); left.count() > 0) {
      co_await async::with_timeout(left, pending->done.wait());
    }
    {
      std::lock_guard lock(mutex_);
      // A response that landed as the time ran out still counts.
      if (pending->outcome) co_return std::move(*pending->outcome);
    }
    if (cancel_on_timeout) send_cancel(ticket, id);
    co_return tl::unexpected(timed_out());
  }

  // POSTs one message; a status outside 2xx fails it.
  async::Task<tl::expected<void, RequestError>> post(std::string endpoint, std::string body, Clock::time_point deadline) {
    net::Request request;
    request.method = "POST";
    request.url = std::move(endpoint);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    const auto left = left_until(deadline);
    if (left.count() == 0) co_return tl::unexpected(timed_out());
    auto response = co_await http_.send(std::move(request), left);
    if (!response) {
      if (response.error().kind == net::HttpError::Kind::Timeout) co_return tl::unexpected(timed_out());
      co_return tl::unexpected(
          error(RequestError::Kind::Transport, fmt::format("could not send the message: {}", response.error().message)));
    }
    if (response->status < 200 || response->status > 299) {
      co_return tl::unexpected(error(RequestError::Kind::Transport, describe_status(response->status)));
    }
    co_return tl::expected<void, RequestError>{};
  }

  // Fire and forget, bounded by the session's time limit: the caller has had its answer.
  void send_cancel(const Ticket& ticket, std::int64_t id) {
    Json params = Json::object();
    params["requestId"] = id;
    params["reason"] = timed_out().description;
    LOG_DEBUG("Request {} to {} timed out; cancelling it", id, log_url_);
    fire(ticket.endpoint, jsonrpc::write_notification("notifications/cancelled", params), "mcp request cancellation");
  }

  void fire(std::string endpoint, std::string body, std::string name) {
    auto task = [](std::shared_ptr<Core> self, std::string endpoint, std::string body) -> async::Task<void> {
      try {
        auto sent = co_await self->post(std::move(endpoint), std::move(body), Clock::now() + self->options_.timeout);
        if (!sent) LOG_DEBUG("Could not send a message to {}: {}", self->log_url_, sent.error().description);
      } catch (const std::exception& e) {
        LOG_DEBUG("Could not send a message to {}: {}", self->log_url_, e.what());
      }
    };
    async::spawn(executor_, task(shared_from_this(), std::move(endpoint), std::move(body)), std::move(name));
  }

  // Marks every unanswered request with `outcome`; the caller sets their events after
  // unlocking.
  std::vector<std::shared_ptr<Pending>> settle_all_locked(const RequestError& outcome) {
    std::vector<std::shared_ptr<Pending>> out;
    for (auto& [id, p] : pending_) {
      if (p->outcome) continue;
      p->outcome = tl::unexpected(outcome);
      out.push_back(p);
    }
    return out;
  }

  void settle(std::int64_t id, Outcome outcome) {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mutex_);
      const auto it = pending_.find(id);
      if (it == pending_.end() || it->second->outcome) {
        LOG_DEBUG("Dropped a response to unknown request id {} from {}", id, log_url_);
        return;
      }
      p = it->second;
      p->outcome = std::move(outcome);
    }
    p->done.set();
  }

  void remember(const Stream& s) {
    std::lock_guard lock(mutex_);
    if (!s.reader.last_event_id().empty()) last_event_id_ = s.reader.last_event_id();
    if (s.reader.retry()) retry_ = *s.reader.retry();
  }

  void dispatch(const std::shared_ptr<Stream>& s) {
    while (!s->queue.empty()) {
      auto event = std::move(s->queue.front());
      s->queue.pop_front();
      if (event.type != "message") {
        LOG_DEBUG("Ignored a \"{}\" event from {}", event.type, log_url_);
        continue;
      }
      for (auto& parsed : jsonrpc::parse(event.data)) handle(s, std::move(parsed));
    }
  }

  void handle(const std::shared_ptr<Stream>& s, jsonrpc::Parsed parsed) {
    if (!parsed) {
      LOG_DEBUG("Dropped an invalid message from {}: {}", log_url_, parsed.error().reason);
      if (parsed.error().response_id) {
        settle(*parsed.error().response_id,
               tl::unexpected(error(RequestError::Kind::Invalid, "invalid response: " + parsed.error().reason)));
      }
      return;
    }
    if (auto* response = std::get_if<jsonrpc::Response>(&*parsed)) {
      const auto id = response->int_id();
      if (!id) {
        LOG_DEBUG("Dropped a response to unknown request id {} from {}", response->id.dump(), log_url_);
        return;
      }
      if (!response->outcome) {
        const auto& e = response->outcome.error();
        settle(*id, tl::unexpected(RequestError{RequestError::Kind::Server, e.code,
                                                fmt::format("server error {}: {}", e.code, e.message)}));
      } else if (!response->outcome->is_object()) {
        settle(*id, tl::unexpected(error(RequestError::Kind::Invalid, "invalid response: the result is not an object")));
      } else {
        settle(*id, std::move(*response->outcome));
      }
      return;
    }
    if (auto* request = std::get_if<jsonrpc::Request>(&*parsed)) {
      // The client offers no capabilities: it only answers pings.
      std::string reply = request->method == "ping"
                              ? jsonrpc::write_result(request->id, Json::object())
                              : jsonrpc::write_error(request->id, {jsonrpc::kMethodNotFound, "Method not found", std::nullopt});
      fire(s->endpoint, std::move(reply), "mcp session reply");
      return;
    }
    LOG_DEBUG("Dropped the notification {} from {}", std::get<jsonrpc::Notification>(*parsed).method, log_url_);
  }

  void stream_ended(const std::shared_ptr<Stream>& s, const std::string& why) {
    std::vector<std::shared_ptr<Pending>> failed;
    bool was_ready = false;
    {
      std::lock_guard lock(mutex_);
      if (s->epoch == epoch_) {
        stream_alive_ = false;
        last_break_ = why;
      }
      if (state_ == State::Ready) {
        state_ = State::Connecting;
        ready_.reset();
        was_ready = true;
      }
      if (state_ != State::Closed) failed = settle_all_locked(error(RequestError::Kind::Transport, why));
    }
    for (auto& p : failed) p->done.set();
    if (was_ready) LOG_WARN("Event stream of {} broke: {}", log_url_, why);
  }

  static async::Task<void> read_stream(std::shared_ptr<Core> self, std::shared_ptr<Stream> s) {
    std::string why;
    try {
      self->dispatch(s);
      for (;;) {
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
      why = fmt::format("the event stream broke: {}", e.what());
    }
    s->http->close();
    self->stream_ended(s, why);
    s->ended.set();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Closed;
  }

  // After each break: wait, open the stream again, take the new endpoint, handshake; until
  // it works or the session is closed.
  static async::Task<void> supervise(std::shared_ptr<Core> self) {
    struct Done {
      Core* core;
      ~Done() { core->stopped_.set(); }
    } done{self.get()};
    try {
      for (;;) {
        std::shared_ptr<Stream> current;
        {
          std::lock_guard lock(self->mutex_);
          current = self->stream_;
        }
        co_await current->ended.wait();
        for (;;) {
          if (self->closed()) co_return;
          milliseconds delay = self->options_.reconnect_delay;
          {
            std::lock_guard lock(self->mutex_);
            if (self->retry_) delay = std::max(delay, *self->retry_);
          }
          co_await async::sleep(delay);
          if (self->closed()) co_return;
          auto s = co_await self->connect(/*again=*/true);
          if (!s) {
            if (self->closed()) co_return;
            LOG_WARN("Reconnecting to {} failed: {}", self->log_url_, s.error());
            continue;
          }
          if (!self->attach(*s)) co_return;
          auto shaken = co_await self->handshake();
          if (shaken) {
            LOG_INFO("Reconnected to {}", self->log_url_);
            break;
          }
          if (self->closed()) co_return;
          LOG_WARN("Reconnecting to {} failed: {}", self->log_url_, shaken.error().description);
          (*s)->http->close();
          co_await (*s)->ended.wait();
        }
      }
    } catch (...) {
      // Cancelled by stop(); anything else ends the loop the same way.
    }
  }

  async::Executor executor_;
  boost::asio::strand<async::Executor> strand_;
  const std::string url_;
  const std::string log_url_;
  const SessionOptions options_;
  net::HttpClient http_;  // the session's own, default settings
  boost::asio::cancellation_signal signal_;  // the supervisor's; emitted on strand_
  bool supervised_ = false;                  // set before the handle exists
  Event ready_;                              // set while Ready or Closed
  Event stopped_;                            // the supervisor ended

  mutable std::mutex mutex_;  // everything below; never held across a co_await
  State state_ = State::Connecting;
  std::uint64_t epoch_ = 0;
  std::shared_ptr<Stream> stream_;
  bool stream_alive_ = false;
  std::string last_break_ = "the event stream ended";
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::optional<Json> initialize_result_;
  std::string last_event_id_;
  std::optional<milliseconds> retry_;
};

class Session final : public ClientSession {
 public:
  explicit Session(std::shared_ptr<Core> core) : ClientSession(core->url()), core_(std::move(core)) {}
  ~Session() override { core_->stop(); }

  std::optional<Json> initialize_result() const override { return core_->initialize_result(); }

  async::Task<tl::expected<Json, RequestError>> request(std::string method, std::optional<Json> params) override {
    auto core = core_;  // the handle may go while the request runs
    co_return co_await core->request(std::move(method), std::move(params));
  }

  async::Task<tl::expected<void, RequestError>> notify(std::string method, std::optional<Json> params) override {
    auto core = core_;
    co_return co_await core->notify(std::move(method), std::move(params));
  }

  async::Task<void> close() override {
    auto core = core_;
    core->stop();
    co_await core->wait_stopped();
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

async::Task<tl::expected<std::shared_ptr<ClientSession>, OpenError>> ClientSession::open(async::Executor executor,
                                                                                         std::string url,
                                                                                         SessionOptions options) {
  using Failure = tl::unexpected<OpenError>;
  if (auto parsed = net::parse_http_url(url); !parsed) {
    co_return Failure(OpenError{OpenError::Stage::Transport, fmt::format("invalid URL: {}", parsed.error())});
  }
  auto core = std::make_shared<Core>(executor, std::move(url), std::move(options));
  // Stops the core unless it reaches a handle: open failed or was cancelled.
  struct StopUnlessKept {
    std::shared_ptr<Core> core;
    ~StopUnlessKept() {
      if (core) core->stop();
    }
  } guard{core};

  auto stream = co_await core->connect(/*again=*/false);
  if (!stream) co_return Failure(OpenError{OpenError::Stage::Transport, std::move(stream.error())});
  if (!core->attach(*stream)) co_return Failure(OpenError{OpenError::Stage::Transport, "session closed"});
  auto shaken = co_await core->handshake();
  if (!shaken) co_return Failure(OpenError{OpenError::Stage::Handshake, std::move(shaken.error().description)});
  core->start_supervisor();
  guard.core.reset();
  co_return std::make_shared<Session>(std::move(core));
}

}  // namespace velkin::mcp::protocol
